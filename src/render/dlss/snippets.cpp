#include "render/dlss/snippets.hpp"

#include <unistd.h>

#include <array>
#include <system_error>

#include "render/renderer/env_vars.hpp"

#ifndef KELVO_DLSS_SNIPPET_DIR
// The vendor kit's folder of Linux x86-64 release libraries; a build can
// point it elsewhere with -DKELVO_DLSS_SNIPPET_DIR=...
#define KELVO_DLSS_SNIPPET_DIR "/opt/nvidia/ngx-sdk/lib/Linux_x86_64/rel"
#endif

namespace kelvo_render::snippets {

namespace fs = std::filesystem;

std::optional<fs::path> exe_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

fs::path snippet_source_dir() {
  if (std::optional<std::string> dir = env_vars::text("DLSS_SNIPPET_DIR")) return fs::path(*dir);
  return fs::path(KELVO_DLSS_SNIPPET_DIR);
}

bool is_snippet_file(std::string_view name, std::string_view base) {
  return name.size() > base.size() && name.substr(0, base.size()) == base && name[base.size()] == '.';
}

namespace {

// Copies to a hidden temporary name in the destination folder, then renames
// it over `to`: a reader that has the old file mapped keeps its pages.
bool copy_via_rename(const fs::path& from, const fs::path& to, std::error_code& ec) {
  std::string name = ".";
  name.append(to.filename().string());
  name.append(".tmp-");
  name.append(std::to_string(::getpid()));
  const fs::path tmp = to.parent_path() / name;
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return false;
  }
  fs::rename(tmp, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return false;
  }
  return true;
}

}  // namespace

StageOutcome stage_snippets(const fs::path& source, const fs::path& dest, std::FILE* out) {
  std::fprintf(out, "staging DLSS snippets from %s\n", source.string().c_str());
  StageOutcome outcome;
  for (std::string_view base : std::array{kSrBase, kRrBase}) {
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) {
      std::fprintf(out, "  cannot read snippet source dir\n");
      break;
    }
    std::optional<fs::path> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (is_snippet_file(it->path().filename().string(), base)) {
        found = it->path();
        break;
      }
    }
    if (!found) {
      std::fprintf(out, "  %.*s: not found in source dir\n", static_cast<int>(base.size()), base.data());
      continue;
    }
    for (const fs::path& target : {dest / found->filename(), dest / fs::path(std::string(base))}) {
      std::error_code copy_ec;
      if (copy_via_rename(*found, target, copy_ec)) {
        ++outcome.staged;
      } else {
        std::fprintf(out, "  copy %s -> %s failed: %s\n", found->string().c_str(), target.string().c_str(),
                     copy_ec.message().c_str());
      }
    }
  }
  if (outcome.staged == 0) outcome.error = std::string(kNoneStaged);
  return outcome;
}

}  // namespace kelvo_render::snippets
