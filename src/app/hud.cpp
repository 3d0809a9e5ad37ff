/*
 * Builds the settings panel drawn over the rendered image, together with the plain helpers behind
 * it. sys_hud reads the frame statistics, resolution, light count and device capabilities from
 * RenderApp, copies seven settings records, runs one GUI frame of hud that edits the copies and
 * the TimeOfDay hour, then writes the records back. hud lays out the readouts and widgets and
 * greys each one through the enable predicates. Because a predicate is evaluated after the widgets
 * that precede it, an edit made in this frame already greys or frees the widgets that follow it.
 */
#include "app/hud.hpp"

#include <cmath>
#include <cstdio>

#include <imgui.h>

#include "app/lighting.hpp"
#include "core/time.hpp"
#include "render/renderer/render_app.hpp"
#include "runtime/gui.hpp"

namespace kelvo::hud {

using namespace kelvo_core;

namespace {

// Formats into a 128-byte stack buffer. snprintf cuts longer output and terminates it, so the
// result holds at most 127 characters.
template <class... A>
std::string format(const char* fmt, A... args) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// A row of selectable labels, optionally after a plain label. The row's own
// ID scope keeps labels that repeat in other rows ("off", "DLAA", ...) from
// sharing a widget identity, so a click reaches only the row it lands on.
template <class T, std::size_t N, class Enabled>
void choice_row(const char* id, const char* heading, T& field, const std::array<Choice<T>, N>& choices,
                Enabled enabled) {
  ImGui::PushID(id);
  if (heading) ImGui::TextUnformatted(heading);
  // With a heading, every label, the first included, follows it on the heading's line through
  // SameLine. Without one, the first label starts a new line.
  bool first = heading == nullptr;
  for (const Choice<T>& c : choices) {
    if (!first) ImGui::SameLine();
    first = false;
    // Evaluated for each choice, so one label can be greyed while the rest of the row stays
    // clickable.
    const bool on = enabled(c.value);
    ImGui::BeginDisabled(!on);
    // Sized to the text: a zero width would stretch each label over the row.
    if (ImGui::Selectable(c.label, field == c.value, 0, ImGui::CalcTextSize(c.label))) field = c.value;
    ImGui::EndDisabled();
  }
  ImGui::PopID();
}

}  // namespace

// For example, frame_ms 20 gives 50. A frame_ms of zero or below falls back to fps, which also
// avoids dividing by zero.
float panel_fps(float fps, float frame_ms) { return frame_ms > 0.0f ? 1000.0f / frame_ms : fps; }

std::array<Readout, 5> readouts(float fps, float frame_ms, std::uint32_t width, std::uint32_t height,
                                std::int32_t lights) {
  // Multiplied in double so that large sizes cannot wrap in 32 bits. For example, 1920x1080 gives
  // 2073600 rays, shown as "2.07 M/f".
  const double rays = static_cast<double>(width) * static_cast<double>(height);
  // %-10s left-justifies in 10 columns, so "FPS" is followed by seven spaces. A key of 10 or more
  // characters is not cut.
  auto key = [](const char* k) { return format("%-10s", k); };
  return {{
      {key("FPS"), format("%.0f", static_cast<double>(fps))},
      {key("frame"), format("%.2f ms", static_cast<double>(frame_ms))},
      {key("res"), format("%ux%u", static_cast<unsigned>(width), static_cast<unsigned>(height))},
      {key("lights"), format("%d", static_cast<int>(lights))},
      {key("prim rays"), format("%.2f M/f", rays / 1'000'000.0)},
  }};
}

std::string time_of_day_label(float hour) {
  // The slider keeps the hour in [0, 24], but the start-up value comes from
  // the environment; a value an integer cannot hold gets no clock reading
  // rather than an undefined conversion.
  if (!std::isfinite(hour) || std::fabs(hour) > 1.0e6f) return "time of day (--:--)";
  // For example, 6.5 gives "06:30". Minutes are truncated, not rounded, so 6.999 gives "06:59".
  const float whole = std::trunc(hour);
  const int hours = static_cast<int>(whole);
  const int minutes = static_cast<int>((hour - whole) * 60.0f);
  return format("time of day (%02d:%02d)", hours, minutes);
}

// Only the DLSS-RR denoiser depends on a capability; every other denoiser choice is always
// enabled.
bool choice_enabled(Denoiser choice, DeviceCaps caps) { return choice != Denoiser::Dlss || caps.dlss; }
bool choice_enabled(TraversalMode choice, DeviceCaps caps) {
  // Compute traversal is always available; hybrid needs the ray_query capability.
  return choice != TraversalMode::Hybrid || caps.ray_query;
}
bool denoise_iters_enabled(Denoiser denoiser) { return denoiser == Denoiser::Atrous || denoiser == Denoiser::Svgf; }
bool svgf_group_enabled(Denoiser denoiser) { return denoiser == Denoiser::Svgf; }
bool meshlet_enabled(const SpecConfig& spec, DeviceCaps caps) { return spec.raster && caps.mesh_shader; }
bool mask_res_enabled(const MaskConfig& mask) { return mask.shadow_masks; }
bool dlss_rows_enabled(DeviceCaps caps) { return caps.dlss; }
// Any DLSS or DLSS-RR mode greys the render scale slider; only dlss_mode Off frees it.
bool render_scale_enabled(const DlssConfig& dlss) { return dlss.dlss_mode == DlssMode::Off; }

void hud(ImGuiContext* ctx, float fps, float frame_ms, std::uint32_t width, std::uint32_t height, std::int32_t lights,
         DenoiseConfig& denoise, ShadeConfig& shade, PhotonConfig& photon, ExposureConfig& exposure, SpecConfig& spec,
         DlssConfig& dlss, MaskConfig& mask, DeviceCaps caps, float& sun_tod) {
  // Set before any other ImGui call, since ImGui functions act on the global current context.
  ImGui::SetCurrentContext(ctx);
  ImGui::Begin("KELVO");

  for (const Readout& r : readouts(fps, frame_ms, width, height, lights)) {
    ImGui::TextUnformatted(r.key.c_str());
    ImGui::SameLine();
    ImGui::TextUnformatted(r.value.c_str());
  }

  ImGui::Separator();
  ImGui::SliderInt("gloss refl rays", &shade.refl_samples, 0, 8);

  ImGui::Separator();
  choice_row("denoiser", "denoiser", denoise.denoiser, kDenoiserChoices,
             [&](Denoiser d) { return choice_enabled(d, caps); });
  // ImGui's disabled state nests cumulatively. SVGF frees both groups, à-trous frees only the
  // iteration slider, and off or DLSS-RR greys both.
  ImGui::BeginDisabled(!denoise_iters_enabled(denoise.denoiser));
  ImGui::SliderInt("denoise iters", &denoise.denoise_iters, 0, 6);
  ImGui::BeginDisabled(!svgf_group_enabled(denoise.denoiser));
  ImGui::Checkbox("adaptive (A-SVGF)", &denoise.adaptive);
  ImGui::SliderFloat("sigma L", &denoise.sigma_l, 0.5f, 16.0f);
  ImGui::SliderFloat("temporal alpha", &denoise.svgf_alpha, 0.02f, 1.0f);
  ImGui::SliderInt("max history", &denoise.hist_max, 1, 128);
  ImGui::EndDisabled();
  ImGui::EndDisabled();

  ImGui::Separator();
  // The text changes as the hour moves; the part after "###" fixes the
  // widget's identity so a drag is not dropped when the minutes change.
  const std::string tod_label = time_of_day_label(sun_tod) + "###time of day";
  ImGui::SliderFloat(tod_label.c_str(), &sun_tod, 0.0f, 24.0f);

  ImGui::Separator();
  ImGui::SliderFloat("caustics", &photon.caustic_strength, 0.0f, 256.0f);
  ImGui::SliderFloat("caustic accum α", &photon.photon_alpha, 0.01f, 1.0f);

  ImGui::Separator();
  ImGui::TextUnformatted("exposure");
  ImGui::SliderFloat("EV compensation", &exposure.ev, -8.0f, 8.0f);
  ImGui::Checkbox("auto exposure", &exposure.auto_exposure);

  ImGui::Separator();
  ImGui::TextUnformatted("features (live rebuild)");
  choice_row("traversal", "traversal", spec.traversal, kTraversalChoices,
             [&](TraversalMode t) { return choice_enabled(t, caps); });
  ImGui::Checkbox("raster primary vis", &spec.raster);
  ImGui::BeginDisabled(!meshlet_enabled(spec, caps));
  ImGui::Checkbox("meshlet front-end", &spec.meshlet);
  ImGui::EndDisabled();
  ImGui::Checkbox("octahedral G-buffer", &spec.gbuf_oct);
  ImGui::Checkbox("software shadows", &spec.shadow_sw);
  ImGui::Checkbox("motion-vector reproject", &spec.motion_vec);
  ImGui::Checkbox("shadow masks", &mask.shadow_masks);
  // Read after the shadow masks checkbox, so toggling it greys or frees the resolution row in the
  // same frame.
  const bool mask_res_on = mask_res_enabled(mask);
  choice_row("mask res", "mask res", mask.mask_res, kMaskResChoices, [&](MaskRes) { return mask_res_on; });

  ImGui::Separator();
  const bool dlss_on = dlss_rows_enabled(caps);
  // Both rows use an always-true predicate and are greyed as a block when the device lacks DLSS.
  // Since both rows write dlss_mode, at most one label across the two rows is highlighted.
  ImGui::BeginDisabled(!dlss_on);
  choice_row("DLSS", "DLSS", dlss.dlss_mode, kDlssChoices, [](DlssMode) { return true; });
  choice_row("DLSS-RR", "DLSS-RR", dlss.dlss_mode, kDlssRrChoices, [](DlssMode) { return true; });
  ImGui::EndDisabled();
  // Reads dlss after the two rows, so choosing a DLSS mode greys the slider in the same frame.
  ImGui::BeginDisabled(!render_scale_enabled(dlss));
  ImGui::SliderFloat("render scale", &spec.render_scale, 0.25f, 1.0f);
  ImGui::EndDisabled();

  ImGui::Separator();
  ImGui::TextUnformatted("Esc: release mouse · click: look");

  ImGui::End();
}

void sys_hud(ecs::Sys& s) {
  ecs::World& world = s.world;
  const Time& time = world.resource<Time>();
  kelvo_render::RenderApp& render = world.resource_mut<kelvo_render::RenderApp>().bypass_change_detection();
  const DeviceCaps caps = render.caps();
  const auto [width, height] = render.resolution();
  const std::int32_t lights = render.num_lights();

  DenoiseConfig denoise = render.config<DenoiseConfig>();
  ShadeConfig shade = render.config<ShadeConfig>();
  PhotonConfig photon = render.config<PhotonConfig>();
  ExposureConfig exposure = render.config<ExposureConfig>();
  SpecConfig spec = render.config<SpecConfig>();
  DlssConfig dlss = render.config<DlssConfig>();
  MaskConfig mask = render.config<MaskConfig>();

  // Unlike the seven records, the hour is edited through a reference straight into the TimeOfDay
  // resource.
  float& hour = world.resource_mut<TimeOfDay>().write().hour;

  kelvo_runtime::Gui& gui = world.resource_mut<kelvo_runtime::Gui>().bypass_change_detection();
  // Without an overlay, hud is not run and the copies keep the values they were read with.
  if (gui.overlay) {
    gui.overlay->run_frame([&] {
      hud(ImGui::GetCurrentContext(), panel_fps(time.fps, time.frame_ms), time.frame_ms, width, height, lights,
          denoise, shade, photon, exposure, spec, dlss, mask, caps, hour);
    });
  }

  // Written back on every run, overlay or not. An unedited record is assigned its own value.
  render.config_mut<DenoiseConfig>() = denoise;
  render.config_mut<ShadeConfig>() = shade;
  render.config_mut<PhotonConfig>() = photon;
  render.config_mut<ExposureConfig>() = exposure;
  render.config_mut<SpecConfig>() = spec;
  render.config_mut<DlssConfig>() = dlss;
  render.config_mut<MaskConfig>() = mask;
}

}  // namespace kelvo::hud
