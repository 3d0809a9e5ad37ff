// Constant arithmetic for values the renderer pastes into GLSL source text
// (SHADOW_BIAS): the text is evaluated on the host and only the resulting
// number reaches the shader, so a user can write what GLSL would accept as a
// constant ("1.0/64.0", "0.1f", "(1 + 2) * 0.01") while no text of theirs is
// ever compiled. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo_render::constant_expr {

// The value of `text` when it is constant arithmetic with a finite 32-bit
// float result: decimal numbers (digits with an optional fraction and
// exponent, an optional "f", "F", "lf" or "LF" suffix), unary and binary
// + - * /, parentheses nested at most kMaxDepth deep, blanks and tabs between
// tokens. Evaluated in double precision, then rounded to float. Nothing for
// anything else: other characters, hexadecimal, a division by zero or a
// result beyond the float range.
std::optional<float> evaluate(std::string_view text);

inline constexpr int kMaxDepth = 32;

// `value` (finite) as GLSL float-literal text: the shortest decimal that
// reads back as the same float, with ".0" added when it would otherwise read
// as an integer ("2.0", "0.02", "1e+11", "-0.5").
std::string float_literal(float value);

}  // namespace kelvo_render::constant_expr
