/*
 * Wraps the NGX run time for two feature kinds. NgxSession holds what both share: target() records
 * the device, preset and target size, and open() stages the libraries, loads the Vulkan loader,
 * and initialises NGX and its capability parameters. release_feature, release_params and close
 * undo those steps in reverse order. DlssSr::create and DlssRr::create each fill one session,
 * query the render size for the preset, and record the feature's creation into a command buffer
 * that is waited on; on failure they return only an error, and the partly built object's
 * destructor tears down what exists. The evaluate methods check every image, move them to GENERAL,
 * record the vendor call and submit it synchronously.
 */
#include "render/dlss/ngx_feature.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "render/dlss/snippets.hpp"
#include "render/renderer/env_vars.hpp"

namespace kelvo_render {

namespace {

// Joins a prefix with the run time's name for the result code.
std::string fmt(const char* prefix, ngx::Result r) { return std::string(prefix) + ngx::result_name(r); }

// A whole decimal number with an optional "+" ("-" too when `allow_minus`).
std::optional<std::int64_t> parse_decimal(std::string_view t, bool allow_minus) {
  // The sign is removed before the length check, so at most 12 digits remain and the value stays
  // below 10^12, far from int64 overflow; a lone "+" or "-" leaves nothing and fails.
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || (allow_minus && t[0] == '-'))) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.size() > 12) return std::nullopt;
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// Unsigned decimal only: "4294967295" parses, while "4294967296" and "-1" give nothing.
std::optional<std::uint32_t> parse_u32(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto v = parse_decimal(*text, false);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// The command buffer NGX records creation work into; submitted alone and
// followed by a wait for the whole device.
std::optional<std::string> run_creation_cb(const std::shared_ptr<gpu::Device>& device,
                                           const std::function<std::optional<std::string>(VkCommandBuffer)>& f) {
  // The callback's error takes priority over a submit error. The buffer is submitted even when the
  // callback failed, and the final wait idles the whole device, not just this submission.
  auto cmd = gpu::CommandBuffer::begin(device);
  if (!cmd) return "alloc cb: " + cmd.error().message();
  std::shared_ptr<gpu::CommandBuffer> cb = std::move(cmd).value();
  std::optional<std::string> error = f(cb->handle());
  if (const VkResult r = gpu::submit_and_wait(cb); r != VK_SUCCESS) {
    if (!error) error = "queue_submit: " + std::string(gpu::result_name(r));
  }
  device->wait_idle();
  return error;
}

// Reads the image's tracked layout at the moment of the call, so the evaluators call it after
// their barriers, when that layout is GENERAL. Only mip 0 and layer 0 of the color aspect are
// described.
ngx::Resource describe(const std::shared_ptr<gpu::Image>& image, bool read_write) {
  ngx::Resource r;
  r.view = image->view();
  r.image = image->handle();
  r.range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  r.format = image->format();
  r.width = image->extent().width;
  r.height = image->extent().height;
  r.layout = image->layout();
  r.read_write = read_write;
  return r;
}

// The layouts the images are tracked in, so that a recording that is not
// submitted can hand them back unchanged.
struct SavedLayouts {
  std::vector<std::pair<gpu::Image*, VkImageLayout>> saved;
  // Null entries are skipped, so an unset guide image is neither saved nor restored.
  explicit SavedLayouts(std::initializer_list<gpu::Image*> images) {
    for (gpu::Image* i : images)
      if (i) saved.emplace_back(i, i->layout());
  }
  // Puts back only the layout the image tracks; no barrier is recorded, which matches a command
  // buffer that was never submitted.
  void restore() const {
    for (const auto& [image, layout] : saved) image->set_layout(layout);
  }
};

}  // namespace

namespace common {

std::optional<std::string> check_view(const char* name, const gpu::Image& view, const gpu::Device& device,
                                      std::uint32_t w, std::uint32_t h) {
  // Three checks, in order: the same device, the exact size (a 1920x1080 input to a feature made
  // for 1280x720 fails), and a color-only aspect (a depth or stencil format fails).
  if (view.device().get() != &device)
    return std::string(name) + ": image view is on a different VkDevice than this DLSS feature";
  const VkExtent2D e = view.extent();
  if (e.width != w || e.height != h) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s: %ux%u does not match the %ux%u DLSS was created for", name, e.width,
                  e.height, w, h);
    return std::string(buf);
  }
  const VkImageAspectFlags kinds = VK_IMAGE_ASPECT_COLOR_BIT | VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
  if ((view.aspect() & kinds) != VK_IMAGE_ASPECT_COLOR_BIT) {
    return std::string(name) + ": format VkFormat(" + std::to_string(static_cast<int>(view.format())) +
           ") is not a plain color format (evaluate() hardcodes COLOR-aspect barriers)";
  }
  return std::nullopt;
}

std::optional<std::uint32_t> find_memory_type(const VkPhysicalDeviceMemoryProperties& props, std::uint32_t type_bits,
                                              VkMemoryPropertyFlags required) {
  // Returns the lowest index present in type_bits whose flags include every required bit; the cap
  // at 32 matches the width of type_bits.
  for (std::uint32_t i = 0; i < props.memoryTypeCount && i < 32; ++i) {
    if ((type_bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & required) == required) return i;
  }
  return std::nullopt;
}

std::string fresh_project_id() {
  // Each of four 32-bit draws yields four bytes, emitted low byte first as two hex digits each,
  // for 32 digits with no hyphens.
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 4; ++i) {  // 16 random bytes
    std::uint32_t v = rd();
    for (int k = 0; k < 4; ++k) {
      id += kHex[(v >> 4) & 0xf];
      id += kHex[v & 0xf];
      v >>= 8;
    }
  }
  // Mark it as a random (version 4, variant 1) UUID.
  id[12] = '4';
  // Index 12 is the version digit and index 16 the variant digit. For example, 'e' gives 14 % 4 =
  // 2 and kHex[10] = 'a', so this digit always ends up 8, 9, a or b.
  id[16] = kHex[8 + (id[16] <= '9' ? id[16] - '0' : id[16] - 'a' + 10) % 4];
  return id;
}

}  // namespace common

namespace dlss_env {

// Unset text and "k" both give 11. "default", "f" and "j" map to fixed values, other text is read
// as an unsigned decimal, and anything unparsable falls back to 11.
std::uint32_t sr_preset_hint(const std::optional<std::string>& text) {
  if (!text) return 11;
  if (*text == "default") return 0;
  if (*text == "f") return 6;
  if (*text == "j") return 10;
  if (*text == "k") return 11;
  return parse_u32(text).value_or(11);
}

// Unset or unparsable text gives 5.
std::uint32_t rr_preset_hint(const std::optional<std::string>& text) { return parse_u32(text).value_or(5); }

// A signed decimal within int32 range is used as is; unset, malformed or out-of-range text such as
// "3000000000" gives kFlagHdr | kFlagMvLowRes.
std::int32_t rr_create_flags(const std::optional<std::string>& text) {
  if (!text) return ngx::kFlagHdr | ngx::kFlagMvLowRes;
  const auto v = parse_decimal(*text, true);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return ngx::kFlagHdr | ngx::kFlagMvLowRes;
  return static_cast<std::int32_t>(*v);
}

}  // namespace dlss_env

// ------------------------------------------------------------------ session

void NgxSession::target(std::shared_ptr<ngx::Api> ngx_api, std::shared_ptr<gpu::Device> gpu_device,
                        DlssPreset preset, std::uint32_t w, std::uint32_t h) {
  // Must run before open(), which reads the device and api stored here.
  api = std::move(ngx_api);
  device = std::move(gpu_device);
  quality = preset;
  out_w = w;
  out_h = h;
}

std::optional<std::string> NgxSession::open(const NgxFolders& folders, const char* params_failure) {
  // Staging comes first, so a staging failure returns before anything is loaded or initialised.
  if (std::optional<std::string> e = snippets::stage_snippets_next_to_exe(folders.libraries)) return e;

  // RTLD_LOCAL keeps the loader's symbols out of the global namespace; the handle stays open until
  // close(), after NGX has shut down.
  loader = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!loader) {
    const char* why = ::dlerror();
    return std::string("load Vulkan loader: ") + (why ? why : "unknown error");
  }
  auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(loader, "vkGetInstanceProcAddr"));
  if (!gipa) return "load Vulkan loader: vkGetInstanceProcAddr missing";
  const VkInstance instance = device->instance()->handle();

  ngx::InitInfo info;
  // A fresh id is made on every open, so each created feature gets its own.
  info.project_id = common::fresh_project_id();
  info.data_path = folders.data.string();
  info.instance = instance;
  info.physical = device->physical();
  info.device = device->handle();
  info.get_instance_proc = gipa;
  // The device-level lookup is fetched through the instance-level one taken from the loader just
  // opened.
  info.get_device_proc = reinterpret_cast<PFN_vkGetDeviceProcAddr>(gipa(instance, "vkGetDeviceProcAddr"));
  if (const ngx::Result r = api->init(info); !ngx::succeeded(r)) return fmt("NGX System::new failed: ", r);
  // Set before the parameter query, so close() shuts NGX down even when that query fails.
  initialised = true;

  if (const ngx::Result r = api->get_capability_parameters(&params); !ngx::succeeded(r) || !params) {
    // Cleared so release_params does not pass a failed result to destroy_parameters.
    params = nullptr;
    // Ray Reconstruction supplies its own message; Super Resolution passes null and gets the
    // result name.
    return params_failure ? std::string(params_failure) : fmt("get_capability_parameters failed: ", r);
  }
  return std::nullopt;
}

void NgxSession::set_preset_hints(const std::string& family, std::uint32_t hint) {
  // Writes the same hint under all five level keys, such as "DLSS.Hint.Render.Preset.Quality", so
  // it applies whichever preset is in use.
  for (const char* level : {"DLAA", "Quality", "Balanced", "Performance", "UltraPerformance"})
    api->set_ui(params, (family + ".Hint.Render.Preset." + level).c_str(), hint);
}

void NgxSession::print_optimal_settings(const char* label) const {
  const std::string_view name = preset_name(quality);
  std::printf("  %soptimal settings [%.*s]: render %ux%u -> target %ux%u\n", label, static_cast<int>(name.size()),
              name.data(), render_w, render_h, out_w, out_h);
  // Flushed so the line appears immediately even when stdout is buffered.
  std::fflush(stdout);
}

void NgxSession::release_feature() {
  // The device is idled first, so no submitted work still uses the feature when it is released.
  if (device) device->wait_idle();
  if (handle) api->release_feature(handle);
  handle = nullptr;
}

void NgxSession::release_params() {
  if (params) api->destroy_parameters(params);
  params = nullptr;
}

void NgxSession::close() {
  // Shutdown only follows a successful init, and the loader is unloaded only after that shutdown.
  if (initialised) api->shutdown(device->handle());
  initialised = false;
  if (loader) ::dlclose(loader);
  loader = nullptr;
}

// --------------------------------------------------------- Super Resolution

Made<DlssSr> DlssSr::create(std::shared_ptr<ngx::Api> api, std::shared_ptr<gpu::Device> device,
                            std::uint32_t target_w, std::uint32_t target_h, DlssPreset quality,
                            const NgxFolders& folders) {
  Made<DlssSr> out;
  // The constructor is private, so create uses new; the unique_ptr owns the object from this line
  // on.
  std::unique_ptr<DlssSr> f(new DlssSr());
  NgxSession& s = f->s_;
  s.target(std::move(api), std::move(device), quality, target_w, target_h);
  // Every early return below goes through here and leaves out.feature empty.
  auto fail = [&](std::string e) {
    out.error = std::move(e);
    return std::move(out);  // f's destructor releases what was made
  };

  if (auto e = s.open(folders, nullptr)) return fail(*e);

  // DLSS_PRESET is read on every creation, so a resize or mode change picks up a new value.
  const std::uint32_t hint = dlss_env::sr_preset_hint(env_vars::text("DLSS_PRESET"));
  s.set_preset_hints("DLSS", hint);

  ngx::OptimalSettings opt;
  const ngx::PerfQuality pq = preset_ngx(quality);
  if (const ngx::Result r = s.api->get_optimal_settings(s.params, target_w, target_h, pq, &opt);
      !ngx::succeeded(r))
    return fail(fmt("get_optimal_settings failed: ", r));
  // A success code with a zero render size is reported as an unsupported quality level, named by
  // its vendor value.
  if (opt.render_w == 0 || opt.render_h == 0)
    return fail(std::string("get_optimal_settings failed: The requested quality level isn't supported: ") +
                ngx::perf_quality_name(pq));
  s.render_w = opt.render_w;
  s.render_h = opt.render_h;
  s.print_optimal_settings("");

  ngx::SrCreateParams create;
  create.in_width = s.render_w;
  create.in_height = s.render_h;
  create.target_width = target_w;
  create.target_height = target_h;
  create.perf_quality = pq;
  // Super Resolution always uses these fixed flags; Ray Reconstruction reads its flags from
  // RR_FLAGS.
  create.create_flags = ngx::kFlagMvLowRes | ngx::kFlagDepthInverted;
  create.enable_output_subrects = false;
  if (auto e = run_creation_cb(s.device, [&](VkCommandBuffer cmd) -> std::optional<std::string> {
        // A success code with a null handle still counts as failure, and the handle is cleared so
        // the destructor does not release it.
        const ngx::Result r = s.api->create_dlss(cmd, 1, 1, &s.handle, s.params, create);
        if (!ngx::succeeded(r) || !s.handle) {
          s.handle = nullptr;
          return fmt("create_super_sampling_feature failed: ", r);
        }
        return std::nullopt;
      }))
    return fail(*e);

  out.feature = std::move(f);
  return out;
}

// Teardown runs in reverse of creation: the feature, then the parameters, then the NGX shutdown
// and loader unload.
DlssSr::~DlssSr() {
  s_.release_feature();
  s_.release_params();
  s_.close();
}

std::optional<std::string> DlssSr::evaluate(const std::shared_ptr<gpu::Image>& color,
                                            const std::shared_ptr<gpu::Image>& depth,
                                            const std::shared_ptr<gpu::Image>& motion,
                                            const std::shared_ptr<gpu::Image>& output, float jitter_x,
                                            float jitter_y, bool reset) {
  const gpu::Device& dev = *s_.device;
  // Inputs must be at the render size queried at creation, and the output at the target size; any
  // mismatch returns before recording.
  if (auto e = common::check_view("input_color", *color, dev, s_.render_w, s_.render_h)) return e;
  if (auto e = common::check_view("depth", *depth, dev, s_.render_w, s_.render_h)) return e;
  if (auto e = common::check_view("motion", *motion, dev, s_.render_w, s_.render_h)) return e;
  if (auto e = common::check_view("output", *output, dev, s_.out_w, s_.out_h)) return e;

  auto begun = gpu::CommandBuffer::begin(s_.device);
  if (!begun) return "alloc cb: " + begun.error().message();
  std::shared_ptr<gpu::CommandBuffer> cmd = std::move(begun).value();
  // The snapshot is taken before any layout is changed, so restore() can return to the layouts the
  // caller handed in.
  const SavedLayouts saved{color.get(), depth.get(), motion.get(), output.get()};

  // The output's earlier content is not kept.
  output->set_layout(VK_IMAGE_LAYOUT_UNDEFINED);
  cmd->barrier({{color.get(), VK_IMAGE_LAYOUT_GENERAL},
                {depth.get(), VK_IMAGE_LAYOUT_GENERAL},
                {motion.get(), VK_IMAGE_LAYOUT_GENERAL},
                {output.get(), VK_IMAGE_LAYOUT_GENERAL}});
  ngx::SrEvalParams eval;
  eval.color = describe(color, false);
  eval.output = describe(output, true);
  eval.depth = describe(depth, false);
  eval.motion = describe(motion, false);
  eval.jitter_x = jitter_x;
  eval.jitter_y = jitter_y;
  eval.reset = reset;
  eval.render_subrect = {s_.render_w, s_.render_h};
  // On a vendor error nothing is submitted, so the tracked layouts are put back.
  if (const ngx::Result r = s_.api->evaluate_dlss(cmd->handle(), s_.handle, s_.params, eval); !ngx::succeeded(r)) {
    // Never submitted: the images stay in the layouts they had.
    saved.restore();
    return fmt("DLSS evaluate: ", r);
  }
  // Only the color image leaves GENERAL, moving to TRANSFER_SRC_OPTIMAL; the other images stay in
  // GENERAL.
  cmd->barrier({{color.get(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL}});
  // submit_and_wait returns only after the GPU has finished, so the output is complete when this
  // method returns.
  if (const VkResult r = gpu::submit_and_wait(cmd); r != VK_SUCCESS)
    return "submit: " + std::string(gpu::result_name(r));
  return std::nullopt;
}

// ------------------------------------------------------ Ray Reconstruction

Made<DlssRr> DlssRr::create(std::shared_ptr<ngx::Api> api, std::shared_ptr<gpu::Device> device,
                            std::uint32_t target_w, std::uint32_t target_h, DlssPreset quality,
                            const NgxFolders& folders) {
  Made<DlssRr> out;
  std::unique_ptr<DlssRr> f(new DlssRr());
  NgxSession& s = f->s_;
  s.target(std::move(api), std::move(device), quality, target_w, target_h);
  auto fail = [&](std::string e) {
    out.error = std::move(e);
    return std::move(out);
  };

  // The capability-parameter failure gets this fixed message instead of the result name.
  if (auto e = s.open(folders, "NVSDK_NGX_VULKAN_GetCapabilityParameters failed")) return fail(*e);

  const std::uint32_t hint = dlss_env::rr_preset_hint(env_vars::text("DLSS_PRESET"));
  s.set_preset_hints("RayReconstruction", hint);

  ngx::OptimalSettings opt;
  const ngx::PerfQuality pq = preset_ngx(quality);
  const ngx::Result opt_r = s.api->get_optimal_settings(s.params, target_w, target_h, pq, &opt);
  // Vendor failure and a zero render size give the same message here.
  if (!ngx::succeeded(opt_r) || opt.render_w == 0 || opt.render_h == 0)
    return fail("HELPERS_NGX_DLSS_GET_OPTIMAL_SETTINGS (RR) failed");
  s.render_w = opt.render_w;
  s.render_h = opt.render_h;
  s.print_optimal_settings("RR ");

  ngx::RrCreateParams create;
  create.denoise_mode = 1;
  // RR_ROUGH=unpacked selects 0 and anything else, unset included, selects 1; RR_DEPTH=hw selects
  // 1, otherwise 0.
  create.roughness_mode = env_vars::text("RR_ROUGH") == std::optional<std::string>("unpacked") ? 0 : 1;
  create.use_hw_depth = env_vars::text("RR_DEPTH") == std::optional<std::string>("hw") ? 1 : 0;
  create.in_width = s.render_w;
  create.in_height = s.render_h;
  create.target_width = target_w;
  create.target_height = target_h;
  create.perf_quality = pq;
  create.create_flags = dlss_env::rr_create_flags(env_vars::text("RR_FLAGS"));
  create.enable_output_subrects = false;
  ngx::Result create_r = ngx::Result::Success;
  if (auto e = run_creation_cb(s.device, [&](VkCommandBuffer cmd) -> std::optional<std::string> {
        // The result is only stored here and checked after submission, so the creation command
        // buffer is always submitted and waited on before failure is handled.
        create_r = s.api->create_dlssd(s.device->handle(), cmd, 1, 1, &s.handle, s.params, create);
        return std::nullopt;
      }))
    return fail(*e);
  if (!ngx::succeeded(create_r) || !s.handle) {
    const bool null_handle = s.handle == nullptr;
    s.handle = nullptr;
    std::int32_t init_result = 0;
    // FeatureInitResult is read only for the message, and prints as 0 when the read itself fails.
    if (!ngx::succeeded(s.api->get_i(s.params, "SuperSampling.FeatureInitResult", &init_result))) init_result = 0;
    char buf[200];
    std::snprintf(buf, sizeof buf, "HELPERS_NGX_VULKAN_CREATE_DLSSD_EXT1 failed: %s (handle_null=%s, FeatureInitResult=0x%x)",
                  ngx::result_name(create_r), null_handle ? "true" : "false", static_cast<unsigned>(init_result));
    return fail(buf);
  }

  // The exposure texture and its 4-byte upload buffer exist for every Ray
  // Reconstruction feature, whether or not the exposure input is used.
  auto image = gpu::Image::create(s.device, {VK_FORMAT_R32_SFLOAT,
                                             {1, 1},
                                             VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                                             gpu::MemoryUsage::Device});
  if (!image) return fail("create exposure image: " + image.error().message());
  f->exposure_image_ = std::move(image).value();
  // The exposure is written by the host right before each evaluation's
  // submit; coherent memory makes that write visible to the upscaler without
  // a flush, so it can never read an older value.
  constexpr VkMemoryPropertyFlags kCoherentUpload =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  // Checked first, so a device without such memory gets this message instead of a buffer-creation
  // error; ~0u lets any memory type match.
  if (!common::find_memory_type(s.device->memory_properties(), ~0u, kCoherentUpload))
    return fail("no host-visible|coherent memory type for exposure staging");
  gpu::MemoryFlags coherent = gpu::memory_flags(gpu::MemoryUsage::Upload);
  // The coherent and host-visible bits are added to what Upload usage already requires.
  coherent.required |= kCoherentUpload;
  auto staging = gpu::Buffer::create(
      s.device, {sizeof(float), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, gpu::MemoryUsage::Upload, coherent});
  if (!staging) return fail("create exposure staging buffer: " + staging.error().message());
  f->exposure_staging_ = gpu::Subbuffer<float>(std::move(staging).value());
  // An empty mapping would make every later exposure write fail, so creation is refused here.
  if (f->exposure_staging_.mapped().empty()) return fail("map exposure staging memory: not mapped");
  // Moves the fresh exposure image to GENERAL once, so the first evaluation and any restore start
  // from a known layout.
  if (auto r = gpu::run_one_time(s.device, [&](gpu::CommandBuffer& c) {
        c.barrier({{f->exposure_image_.get(), VK_IMAGE_LAYOUT_GENERAL}});
      });
      !r)
    return fail("reset pool after exposure init: " + r.error().message());
  // Waited on so creation finishes with the device idle.
  s.device->wait_idle();

  out.feature = std::move(f);
  return out;
}

DlssRr::~DlssRr() {
  s_.release_feature();
  // The exposure buffer and image are dropped after the feature is released and before the
  // parameters and the NGX shutdown.
  exposure_staging_ = {};
  exposure_image_.reset();
  // The capability parameters are the run time's allocation: returned here
  // too, or every re-creation would leak one block.
  s_.release_params();
  s_.close();
}

std::optional<std::string> DlssRr::evaluate(const RrGuides& g, float jitter_x, float jitter_y, bool reset,
                                            std::optional<float> exposure_scale) {
  const gpu::Device& dev = *s_.device;
  // All six guides are checked against the render size and the output against the target size,
  // before anything is recorded.
  const std::uint32_t rw = s_.render_w, rh = s_.render_h;
  if (auto e = common::check_view("color", *g.color, dev, rw, rh)) return e;
  if (auto e = common::check_view("depth", *g.depth, dev, rw, rh)) return e;
  if (auto e = common::check_view("motion", *g.motion, dev, rw, rh)) return e;
  if (auto e = common::check_view("normal", *g.normal, dev, rw, rh)) return e;
  if (auto e = common::check_view("albedo", *g.albedo, dev, rw, rh)) return e;
  if (auto e = common::check_view("spec", *g.spec, dev, rw, rh)) return e;
  if (auto e = common::check_view("output", *g.output, dev, s_.out_w, s_.out_h)) return e;

  auto begun = gpu::CommandBuffer::begin(s_.device);
  if (!begun) return "alloc cb: " + begun.error().message();
  std::shared_ptr<gpu::CommandBuffer> cmd = std::move(begun).value();
  // The exposure image is included, so a failed vendor call also undoes the barrier recorded for
  // it.
  const SavedLayouts saved{g.color.get(),  g.depth.get(), g.motion.get(), g.normal.get(),
                           g.albedo.get(), g.spec.get(),  g.output.get(), exposure_image_.get()};

  if (exposure_scale) {
    // The value reaches the staging memory before the copy is recorded; the copy and the barrier
    // run in this evaluation's submission, ahead of the vendor call.
    if (!exposure_staging_.write(std::span<const float>(&*exposure_scale, 1)))
      return std::string("write exposure staging memory");
    cmd->copy_buffer_to_image(exposure_staging_.bytes(), exposure_image_);
    cmd->barrier({{exposure_image_.get(), VK_IMAGE_LAYOUT_GENERAL}});
  }
  g.output->set_layout(VK_IMAGE_LAYOUT_UNDEFINED);
  cmd->barrier({{g.color.get(), VK_IMAGE_LAYOUT_GENERAL},
                {g.depth.get(), VK_IMAGE_LAYOUT_GENERAL},
                {g.motion.get(), VK_IMAGE_LAYOUT_GENERAL},
                {g.normal.get(), VK_IMAGE_LAYOUT_GENERAL},
                {g.albedo.get(), VK_IMAGE_LAYOUT_GENERAL},
                {g.spec.get(), VK_IMAGE_LAYOUT_GENERAL},
                {g.output.get(), VK_IMAGE_LAYOUT_GENERAL}});

  ngx::RrEvalParams eval;
  eval.diffuse_albedo = describe(g.albedo, false);
  eval.specular_albedo = describe(g.spec, false);
  eval.normals = describe(g.normal, false);
  eval.color = describe(g.color, false);
  eval.output = describe(g.output, true);
  eval.depth = describe(g.depth, false);
  eval.motion = describe(g.motion, false);
  eval.jitter_x = jitter_x;
  eval.jitter_y = jitter_y;
  eval.render_subrect = {rw, rh};
  eval.reset = reset;
  // The scale field stays 1 either way: the value travels only in the texture, and only when an
  // exposure was given.
  eval.exposure_scale = 1.0f;
  if (exposure_scale) {
    eval.exposure = describe(exposure_image_, false);
    // The format is set explicitly to R32_SFLOAT on the exposure description after describe()
    // fills it.
    eval.exposure->format = VK_FORMAT_R32_SFLOAT;
  }
  if (!ngx::succeeded(s_.api->evaluate_dlssd(cmd->handle(), s_.handle, s_.params, eval))) {
    saved.restore();
    return "HELPERS_NGX_VULKAN_EVALUATE_DLSSD_EXT failed";
  }
  // A second barrier on the output after the vendor call orders its writes before anything that
  // uses the image after this submission.
  cmd->barrier({{g.output.get(), VK_IMAGE_LAYOUT_GENERAL}});
  if (const VkResult r = gpu::submit_and_wait(cmd); r != VK_SUCCESS)
    return "submit: " + std::string(gpu::result_name(r));
  return std::nullopt;
}

}  // namespace kelvo_render
