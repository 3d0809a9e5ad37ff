/*
 * Turns compiler identifiers into readable names. demangle runs a mangled typeid name through the
 * C++ ABI demangler, and function_name_from_pretty cuts a function name out of a template
 * signature.
 */
#include "platform/ecs/type_name.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace ecs {

std::string demangle(const char* mangled) {
  int status = 0;
  // The demangler returns a malloc'd buffer, so std::free releases it; on any failure the mangled
  // text is returned unchanged.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

namespace detail {

std::string function_name_from_pretty(std::string_view pretty) {
  // g++ writes "... [with auto F = sys_tick]" or "[with auto F = & ns::f<int>]".
  constexpr std::string_view key = "F = ";
  auto start = pretty.find(key);
  if (start == std::string_view::npos) return std::string(pretty);
  start += key.size();
  // With no closing ';' or ']', end is npos and substr keeps the rest of the text.
  auto end = pretty.find_first_of(";]", start);
  std::string_view name = pretty.substr(start, end - start);
  while (!name.empty() && (name.front() == '&' || name.front() == ' ')) name.remove_prefix(1);
  return std::string(name);
}

}  // namespace detail
}  // namespace ecs
