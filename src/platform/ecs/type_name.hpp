// Readable type names for fatal messages ("missing resource kelvo_core::Time")
// and for system identities taken from function addresses.
#pragma once

#include <string>
#include <string_view>
#include <typeinfo>

namespace ecs {

std::string demangle(const char* mangled);

template <class T>
std::string type_name() {
  return demangle(typeid(T).name());
}

namespace detail {
// The text between "F = " and the closing bracket of __PRETTY_FUNCTION__,
// e.g. "& kelvo_core::sys_tick" -> "kelvo_core::sys_tick".
std::string function_name_from_pretty(std::string_view pretty);
}  // namespace detail

// The qualified name of a function given as a template argument; template
// instances keep their arguments, so each instance is a distinct name.
template <auto F>
std::string function_name() {
  return detail::function_name_from_pretty(__PRETTY_FUNCTION__);
}

}  // namespace ecs
