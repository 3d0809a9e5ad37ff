#include "app/toggles.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "app/frame_stage.hpp"
#include "core/spatial.hpp"
#include "render/renderer/render_app.hpp"

namespace kelvo {

using kelvo_core::DlssConfig;
using kelvo_core::DlssMode;
using kelvo_core::MaskConfig;
using kelvo_core::MaskRes;
using kelvo_core::SpecConfig;
using kelvo_core::TraversalMode;

ToggleTarget toggle_target(std::string_view name) {
  for (std::string_view spec : {"gbuf_oct", "raster", "meshlet", "shadow_sw", "motion_vec", "hybrid", "render_scale"})
    if (name == spec) return ToggleTarget::Spec;
  if (name == "dlss") return ToggleTarget::Dlss;
  if (name == "shadow_masks" || name == "mask_res") return ToggleTarget::Mask;
  if (name == "time") return ToggleTarget::Time;
  return ToggleTarget::Unknown;
}

void flip_setting(std::string_view name, SpecConfig& spec) {
  if (name == "gbuf_oct") spec.gbuf_oct = !spec.gbuf_oct;
  else if (name == "raster") spec.raster = !spec.raster;
  else if (name == "meshlet") spec.meshlet = !spec.meshlet;
  else if (name == "shadow_sw") spec.shadow_sw = !spec.shadow_sw;
  else if (name == "motion_vec") spec.motion_vec = !spec.motion_vec;
  else if (name == "hybrid")
    spec.traversal = spec.traversal == TraversalMode::Compute ? TraversalMode::Hybrid : TraversalMode::Compute;
  // Only the full scale halves; anything else (0.75 from the environment,
  // a halved scale) returns to full, so repeated flips settle on 1 <-> 0.5.
  else if (name == "render_scale") spec.render_scale = spec.render_scale == 1.0f ? 0.5f : 1.0f;
}

void flip_setting(std::string_view name, DlssConfig& dlss) {
  // Any DLSS mode, ray reconstruction included, switches off; off goes to Quality.
  if (name == "dlss") dlss.dlss_mode = dlss.dlss_mode == DlssMode::Off ? DlssMode::Quality : DlssMode::Off;
}

void flip_setting(std::string_view name, MaskConfig& mask) {
  if (name == "shadow_masks") {
    mask.shadow_masks = !mask.shadow_masks;
  } else if (name == "mask_res") {
    switch (mask.mask_res) {
      case MaskRes::Full: mask.mask_res = MaskRes::Half; break;
      case MaskRes::Half: mask.mask_res = MaskRes::Auto; break;
      case MaskRes::Auto: mask.mask_res = MaskRes::Full; break;
    }
  }
}

std::string hour_text(float hour) {
  // The shortest round-tripping significant digits come from the scientific
  // form; they are then written out positionally, padding with zeros, so a
  // large whole hour prints as 15000000000 and not with its binary tail.
  char buf[64];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, hour, std::chars_format::scientific);
  if (r.ec != std::errc{}) return "?";
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);  // inf, nan
  std::string text;
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.front() == '-') {
    text = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  // The decimal point sits after `point` digits of `digits`.
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    text += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    text += digits + std::string(static_cast<std::size_t>(point - count), '0');
  } else {
    text += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return text;
}

std::string toggle_line(const ToggleFlip& t) {
  switch (toggle_target(t.name)) {
    case ToggleTarget::Unknown:
      return "[toggle_flip] unknown toggle '" + t.name + "'\n";
    case ToggleTarget::Time:
      return "[toggle_flip] frame " + std::to_string(t.at) + ": time_of_day -> " + hour_text(t.time_to) + "\n";
    default:
      return "[toggle_flip] frame " + std::to_string(t.at) + ": flipped '" + t.name + "'\n";
  }
}

void sys_toggle_flip(ecs::Sys& s) {
  const ToggleFlip& t = s.res<ToggleFlip>();
  if (t.name.empty() || s.res<FrameCounter>().frames + 1 != t.at) return;

  const ToggleTarget target = toggle_target(t.name);
  if (target == ToggleTarget::Time) {
    s.res_mut<TimeOfDay>()->hour = t.time_to;
  } else if (target != ToggleTarget::Unknown) {
    auto renderer = s.world.get_resource_mut<kelvo_render::RenderApp>();
    // Without a render world there is no setting to flip, so nothing to report.
    if (!renderer) return;
    // config_mut marks only the touched record, which the render schedule of
    // this same frame then applies.
    kelvo_render::RenderApp& app = renderer->bypass_change_detection();
    if (target == ToggleTarget::Spec) flip_setting(t.name, app.config_mut<SpecConfig>());
    if (target == ToggleTarget::Dlss) flip_setting(t.name, app.config_mut<DlssConfig>());
    if (target == ToggleTarget::Mask) flip_setting(t.name, app.config_mut<MaskConfig>());
  }
  std::cerr << toggle_line(t) << std::flush;
}

void animate_camera(const CamAnim& anim, kelvo_core::Camera& cam, glm::vec3& pos) {
  const float yaw = cam.yaw + anim.yaw_deg * kCamAnimDegToRad;
  // After countless huge steps the yaw would overflow and every later basis
  // would be NaN; stop turning instead.
  if (std::isfinite(yaw)) cam.yaw = yaw;
  cam.pitch = std::clamp(cam.pitch + anim.pitch_deg * kCamAnimDegToRad, -kCamAnimMaxPitch, kCamAnimMaxPitch);
  const glm::vec3 next = pos + cam.basis().right * anim.sideways;
  if (std::isfinite(next.x) && std::isfinite(next.y) && std::isfinite(next.z)) pos = next;
}

void cam_anim_step(ecs::Sys& s, const std::optional<CamAnim>& anim) {
  if (!anim) return;
  ecs::Single one = s.query<kelvo_core::Position, kelvo_core::Camera>().single();
  if (!one) return;  // none or several cameras: nothing to animate
  ecs::World& w = s.world;
  kelvo_core::Camera cam = *w.get<kelvo_core::Camera>(one.entity);
  kelvo_core::Position pos = *w.get<kelvo_core::Position>(one.entity);
  animate_camera(*anim, cam, pos.value);
  w.get_mut<kelvo_core::Position>(one.entity).set_if_neq(pos);
  w.get_mut<kelvo_core::Camera>(one.entity).set_if_neq(cam);
}

void sys_cam_anim(ecs::Sys& s) {
  // Read on first use, then fixed for the process: later changes to the
  // variable must not change a run that is already animating.
  static const std::optional<CamAnim> anim = env::cam_anim();
  cam_anim_step(s, anim);
}

namespace env {

namespace {
void config_line(const std::string& line) { std::cerr << "[config] " << line << '\n'; }
}  // namespace

ToggleFlip toggle_flip(const Lookup& lookup) {
  ToggleFlip t;
  t.at = env_or<std::uint64_t>("TOGGLE_FLIP_AT", 20, lookup);
  t.name = var("TOGGLE_FLIP", lookup).value_or("");
  const float hour = env_or<float>("TIME_FLIP", 2.0f, lookup);
  if (std::isfinite(hour)) {
    t.time_to = hour;
  } else {
    config_line("TIME_FLIP=" + var("TIME_FLIP", lookup).value_or("") + " is not a finite hour; using 2");
  }
  return t;
}

CamAnim parse_cam_anim(std::string_view text) {
  float steps[3] = {0.0f, 0.0f, 0.0f};
  std::size_t start = 0;
  for (int i = 0; i < 3 && start <= text.size(); ++i) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item =
        trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    const float v = parse_whole<float>(item).value_or(0.0f);
    if (std::isfinite(v)) {
      steps[i] = v;
    } else {
      config_line("CAM_ANIM item '" + std::string(item) + "' is not a finite step; using 0");
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return CamAnim{steps[0], steps[1], steps[2]};
}

std::optional<CamAnim> cam_anim(const Lookup& lookup) {
  const std::optional<std::string> text = var("CAM_ANIM", lookup);
  if (!text) return std::nullopt;
  return parse_cam_anim(*text);
}

}  // namespace env

}  // namespace kelvo
