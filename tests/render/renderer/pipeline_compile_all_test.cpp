// Every pipeline key the program can reach compiles. The keys come from the
// pipeline specifications themselves, for the default settings, for every
// value of every setting that changes a define (one at a time), for every
// pair of the feature switches and for all of them at once, so a body that
// calls a missing function, or a define that breaks the text, fails here
// rather than in a user's window when the setting is flipped. Compiler only:
// no device, no dispatch. Sources that preprocess to the same text are
// compiled once, on a few test threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/gpu/spirv_reflect.hpp"
#include "render/renderer/glsl_pieces.hpp"
#include "render/renderer/pipeline_key.hpp"
#include "render/renderer/pipeline_specs.hpp"
#include "render/renderer/shader_compile.hpp"

using namespace kelvo_render;

namespace {

const char* const kSpecVars[] = {"NO_JITTER", "TRACE_PARITY", "SHADOW_BIAS", "SHADOW_DEBUG", "GUIDE_DEBUG"};

// Everything the key texts depend on.
struct Settings {
  kelvo_core::SpecConfig spec;
  bool gi_prefilter = false;
  bool shadow_masks = false;
  bool dlss_on = false;
  bool dlss_rr = false;
  std::map<std::string, std::string> env;
};

struct Variation {
  std::string name;
  std::function<void(Settings&)> apply;
};

// The on/off switches; every pair of them is built as well.
std::vector<Variation> feature_switches() {
  return {
      {"shadow_sw", [](Settings& s) { s.spec.shadow_sw = true; }},
      {"gbuf_oct", [](Settings& s) { s.spec.gbuf_oct = true; }},
      {"motion_vec", [](Settings& s) { s.spec.motion_vec = true; }},
      {"raster", [](Settings& s) { s.spec.raster = true; }},
      {"meshlet", [](Settings& s) { s.spec.raster = s.spec.meshlet = true; }},
      {"no_skip", [](Settings& s) { s.spec.no_skip = true; }},
      {"taa_noclamp", [](Settings& s) { s.spec.taa_noclamp = true; }},
      {"traversal hybrid", [](Settings& s) { s.spec.traversal = kelvo_core::TraversalMode::Hybrid; }},
      {"gi_prefilter", [](Settings& s) { s.gi_prefilter = true; }},
      {"shadow_masks", [](Settings& s) { s.shadow_masks = true; }},
      {"dlss", [](Settings& s) { s.dlss_on = true; }},
      {"dlss rr", [](Settings& s) { s.dlss_on = s.dlss_rr = true; }},
      {"NO_JITTER", [](Settings& s) { s.env["NO_JITTER"] = "1"; }},
      {"TRACE_PARITY", [](Settings& s) { s.env["TRACE_PARITY"] = "1"; }},
      {"SHADOW_DEBUG", [](Settings& s) { s.env["SHADOW_DEBUG"] = "1"; }},
  };
}

// Every value a GLSL piece compares GUIDE_DEBUG with, found in the pieces
// themselves so that a new debug view is covered without touching this list.
std::set<int> guide_debug_values() {
  std::set<int> values;
  const std::regex cmp(R"(GUIDE_DEBUG\s*==\s*(-?\d+))");
  for (const shaders::Piece& p : shaders::pieces()) {
    const std::string text(p.text);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), cmp); it != std::sregex_iterator(); ++it)
      values.insert(std::stoi((*it)[1].str()));
  }
  return values;
}

// The settings with a value rather than a switch: every value that selects
// different text, and values that must fall back.
std::vector<Variation> valued_settings() {
  std::vector<Variation> out;
  for (float alpha : {1.0f, 0.05f, 0.0f, std::numeric_limits<float>::quiet_NaN()})
    out.push_back({"taa_alpha " + std::to_string(alpha), [alpha](Settings& s) { s.spec.taa_alpha = alpha; }});
  for (const char* bias : {"0.5", "-1e-3", "2", "not a number"})
    out.push_back({std::string("SHADOW_BIAS ") + bias, [bias](Settings& s) { s.env["SHADOW_BIAS"] = bias; }});
  std::set<int> guide = guide_debug_values();
  guide.insert(0);
  guide.insert(*guide.rbegin() + 1);
  for (int v : guide) {
    out.push_back({"GUIDE_DEBUG " + std::to_string(v), [v](Settings& s) { s.env["GUIDE_DEBUG"] = std::to_string(v); }});
    // The debug views read other guides with a ray-reconstruction feature.
    out.push_back({"GUIDE_DEBUG " + std::to_string(v) + " + dlss rr", [v](Settings& s) {
                     s.env["GUIDE_DEBUG"] = std::to_string(v);
                     s.dlss_on = s.dlss_rr = true;
                   }});
  }
  out.push_back({"GUIDE_DEBUG junk", [](Settings& s) { s.env["GUIDE_DEBUG"] = "junk"; }});
  return out;
}

// Default, singles, pairs of switches, all switches.
std::vector<std::pair<std::string, Settings>> reachable_settings() {
  std::vector<std::pair<std::string, Settings>> out;
  out.emplace_back("defaults", Settings{});
  const std::vector<Variation> sw = feature_switches();
  for (const Variation& v : sw) {
    Settings s;
    v.apply(s);
    out.emplace_back(v.name, s);
  }
  for (const Variation& v : valued_settings()) {
    Settings s;
    v.apply(s);
    out.emplace_back(v.name, s);
  }
  for (std::size_t i = 0; i < sw.size(); ++i) {
    for (std::size_t j = i + 1; j < sw.size(); ++j) {
      Settings s;
      sw[i].apply(s);
      sw[j].apply(s);
      out.emplace_back(sw[i].name + " + " + sw[j].name, s);
    }
  }
  Settings all;
  for (const Variation& v : sw) v.apply(all);
  out.emplace_back("every switch", all);
  return out;
}

// Sets the variables the specs read for the duration of one key listing.
class ScopedSpecEnv {
 public:
  explicit ScopedSpecEnv(const std::map<std::string, std::string>& env) {
    for (const char* v : kSpecVars) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
      unsetenv(v);
    }
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedSpecEnv() {
    for (const char* v : kSpecVars) {
      unsetenv(v);
      if (auto it = saved_.find(v); it != saved_.end()) setenv(v, it->second.c_str(), 1);
    }
  }

 private:
  std::map<std::string, std::string> saved_;
};

struct Job {
  std::string source;
  std::string origin;  // the first settings and key that produced it
  std::string text;    // after preprocessing
  std::string error;
};

std::string key_name(const PipelineKey& k, std::size_t index) {
  return "key " + std::to_string(index) + " (body " + std::to_string(static_cast<int>(k.body)) + ")";
}

// Runs fn(i) for i in [0, n) on a few threads, each with its own compiler.
void parallel_for(std::size_t n, const std::function<void(pipelines::Compiler&, std::size_t)>& fn) {
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      pipelines::Compiler compiler = pipelines::make_compiler();
      for (std::size_t i = next++; i < n; i = next++) fn(compiler, i);
      pipelines::drop_compiler(std::move(compiler));
    });
  }
  for (std::thread& t : pool) t.join();
}

shaderc::CompileOptions options() {
  shaderc::CompileOptions o;
  o.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_2);
  return o;
}

// Two declarations of one binding that disagree on its type or count.
std::string binding_conflicts(const gpu::ShaderReflection& r) {
  std::string out;
  for (std::size_t i = 1; i < r.bindings.size(); ++i) {
    const gpu::ReflectedBinding& a = r.bindings[i - 1];
    const gpu::ReflectedBinding& b = r.bindings[i];
    if (a.set == b.set && a.binding == b.binding)
      out += "binding " + std::to_string(a.binding) + " is declared twice with different types; ";
  }
  return out;
}

}  // namespace

TEST(PipelineCompileAll, EveryReachableKeyCompiles) {
  const auto t0 = std::chrono::steady_clock::now();

  // Unique sources, in first-seen order.
  std::vector<Job> jobs;
  std::map<std::string, std::size_t> by_source;
  std::size_t listed = 0;
  const auto settings = reachable_settings();
  for (const auto& [name, s] : settings) {
    std::vector<PipelineKey> keys;
    {
      ScopedSpecEnv env(s.env);
      keys = pipelines::pipeline_keys(s.spec, s.gi_prefilter, s.shadow_masks, s.dlss_on, s.dlss_rr);
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ++listed;
      std::string src = keys[i].source();
      if (by_source.emplace(src, jobs.size()).second)
        jobs.push_back(Job{std::move(src), name + ": " + key_name(keys[i], i), {}, {}});
    }
  }

  // Preprocessing settles every define; identical results compile alike.
  parallel_for(jobs.size(), [&](pipelines::Compiler& c, std::size_t i) {
    const auto r = c.get().PreprocessGlsl(jobs[i].source, shaderc_compute_shader, "pass.comp", options());
    if (r.GetCompilationStatus() != shaderc_compilation_status_success)
      jobs[i].error = r.GetErrorMessage();
    else
      jobs[i].text.assign(r.cbegin(), r.cend());
  });
  std::vector<std::size_t> unique;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!jobs[i].error.empty() || seen.insert(jobs[i].text).second) unique.push_back(i);
  }

  parallel_for(unique.size(), [&](pipelines::Compiler& c, std::size_t u) {
    Job& job = jobs[unique[u]];
    if (!job.error.empty()) return;
    const auto r = c.get().CompileGlslToSpv(job.source, shaderc_compute_shader, "pass.comp", "main", options());
    if (r.GetCompilationStatus() != shaderc_compilation_status_success) {
      job.error = r.GetErrorMessage();
      return;
    }
    const std::vector<std::uint32_t> words(r.cbegin(), r.cend());
    std::string why;
    const std::optional<gpu::ShaderReflection> refl = gpu::reflect_spirv(words, &why);
    if (!refl) {
      job.error = "unreadable SPIR-V: " + why;
      return;
    }
    job.error = binding_conflicts(*refl);
  });

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("[compile-all] %zu settings, %zu keys listed, %zu distinct sources, %zu compiled, %.1f s\n",
              settings.size(), listed, jobs.size(), unique.size(), seconds);
  for (const Job& job : jobs) {
    if (job.error.empty()) continue;
    // The first lines of the diagnostic are the ones that name the fault.
    std::string head = job.error.substr(0, 800);
    ADD_FAILURE() << job.origin << "\n" << head;
  }
}

// A body that calls a function nobody defines must fail here, not pass: the
// check itself is sound.
TEST(PipelineCompileAll, AMissingFunctionIsReported) {
  pipelines::Compiler c = pipelines::make_compiler();
  const PipelineKey key(PassBody::Shade, "#define D_SMASK\n");
  const std::string src = assemble(key.defines, includes(key.body), "void main() { vec3 s; nowhere(s); }\n");
  const auto r = c.get().CompileGlslToSpv(src, shaderc_compute_shader, "pass.comp", "main", options());
  EXPECT_NE(r.GetCompilationStatus(), shaderc_compilation_status_success);
  EXPECT_NE(r.GetErrorMessage().find("nowhere"), std::string::npos);
  pipelines::drop_compiler(std::move(c));
}
