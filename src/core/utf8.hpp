// Whether bytes are well-formed UTF-8. Environment values count as set only
// when they are valid text, so the application's and the renderer's readers
// share this test.
#pragma once

#include <string_view>

namespace kelvo_core {

// No overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes);

}  // namespace kelvo_core
