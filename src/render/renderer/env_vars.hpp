// Environment variables the renderer reads on its own, at pipeline builds and
// every frame (shader defines, jitter and denoiser switches). A variable
// counts as set only when its value is well-formed UTF-8 text; anything else
// reads as unset. Main thread or any thread that does not change the
// environment at the same time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo_render::env_vars {

// The value when the variable is set to valid text; otherwise nothing.
std::optional<std::string> text(std::string_view name);

// Set to valid text, whatever the text ("0" and "" included).
inline bool presence(std::string_view name) { return text(name).has_value(); }

}  // namespace kelvo_render::env_vars
