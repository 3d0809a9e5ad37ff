// Where a system runs in a schedule's order, found by part of its name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The index of the first key containing `part`, or -1.
inline int position_of(const std::vector<std::string>& keys, std::string_view part) {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i].find(part) != std::string::npos) return static_cast<int>(i);
  return -1;
}

}  // namespace test_support
