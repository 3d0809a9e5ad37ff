/*
 * Reads a named environment variable, and treats an unset variable and a value that is not valid
 * UTF-8 alike as absent.
 */
#include "render/renderer/env_vars.hpp"

#include <cstdlib>

#include "core/utf8.hpp"

namespace kelvo_render::env_vars {

std::optional<std::string> text(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (!value) return std::nullopt;
  std::string s(value);
  if (!kelvo_core::valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace kelvo_render::env_vars
