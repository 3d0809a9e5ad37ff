// Vulkan result names and the error type every fallible wrapper call returns.
#pragma once

#include <vulkan/vulkan.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/fatal.hpp"

namespace gpu {

// "VK_SUCCESS", "VK_ERROR_OUT_OF_DATE_KHR", ... ("VK_RESULT(<n>)" for unknown values).
const char* result_name(VkResult r);

// A failed step: what was being done and the Vulkan result it returned.
struct Error {
  std::string step;                   // e.g. "create device"
  VkResult result = VK_ERROR_UNKNOWN;
  std::string detail;                 // optional extra text
  // "step: VK_ERROR_..." (plus " (detail)" when there is one).
  std::string message() const;
};

// Either a value or an Error. `value_or_fatal()` turns an error into
// kelvo::fatal(step, result name).
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  T* operator->() { return &*value_; }
  const Error& error() const { return error_; }
  T value_or_fatal() && {
    if (!value_) kelvo::fatal(error_.message());
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
  Error error_;
};

// Fatal unless r is VK_SUCCESS: "step: VK_ERROR_...".
inline void check(VkResult r, const char* step) {
  if (r != VK_SUCCESS) kelvo::fatal(step, result_name(r));
}

}  // namespace gpu
