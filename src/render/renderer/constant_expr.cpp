#include "render/renderer/constant_expr.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace kelvo_render::constant_expr {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Recursive descent over expr := term (('+' | '-') term)*,
// term := factor (('*' | '/') factor)*, factor := ('+' | '-') factor |
// '(' expr ')' | number. Every step returns nothing on the first error.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<double> whole() {
    const std::optional<double> v = expr(0);
    skip_blanks();
    if (!v || i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  bool take(char c) {
    skip_blanks();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  std::optional<double> expr(int depth) {
    std::optional<double> v = term(depth);
    while (v) {
      if (take('+')) {
        const std::optional<double> r = term(depth);
        v = r ? std::optional<double>(*v + *r) : std::nullopt;
      } else if (take('-')) {
        const std::optional<double> r = term(depth);
        v = r ? std::optional<double>(*v - *r) : std::nullopt;
      } else {
        break;
      }
    }
    return v;
  }

  std::optional<double> term(int depth) {
    std::optional<double> v = factor(depth);
    while (v) {
      if (take('*')) {
        const std::optional<double> r = factor(depth);
        v = r ? std::optional<double>(*v * *r) : std::nullopt;
      } else if (take('/')) {
        const std::optional<double> r = factor(depth);
        v = r && *r != 0.0 ? std::optional<double>(*v / *r) : std::nullopt;
      } else {
        break;
      }
    }
    return v;
  }

  std::optional<double> factor(int depth) {
    // Signs and parentheses both nest, so both count against the depth.
    if (depth >= kMaxDepth) return std::nullopt;
    if (take('+')) return factor(depth + 1);
    if (take('-')) {
      const std::optional<double> v = factor(depth + 1);
      return v ? std::optional<double>(-*v) : std::nullopt;
    }
    if (take('(')) {
      const std::optional<double> v = expr(depth + 1);
      if (!v || !take(')')) return std::nullopt;
      return v;
    }
    return number();
  }

  std::optional<double> number() {
    skip_blanks();
    const std::size_t begin = i_;
    // The decimal magnitude (position of the first non-zero digit), to tell
    // an overflow from an underflow when the value is beyond a double.
    long long magnitude = 0;
    bool nonzero = false;
    std::size_t digits = 0;
    for (; i_ < s_.size() && is_digit(s_[i_]); ++i_, ++digits) {
      if (nonzero) ++magnitude;
      nonzero = nonzero || s_[i_] != '0';
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      for (++i_; i_ < s_.size() && is_digit(s_[i_]); ++i_, ++digits) {
        if (!nonzero) --magnitude;
        nonzero = nonzero || s_[i_] != '0';
      }
    }
    if (digits == 0) return std::nullopt;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      const bool negative = i_ < s_.size() && s_[i_] == '-';
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      const std::size_t exp_begin = i_;
      long long exponent = 0;
      for (; i_ < s_.size() && is_digit(s_[i_]); ++i_) {
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (s_[i_] - '0');  // saturates
      }
      if (i_ == exp_begin) return std::nullopt;
      magnitude += negative ? -exponent : exponent;
    }
    const std::size_t end = i_;
    if (s_.substr(i_, 2) == "lf" || s_.substr(i_, 2) == "LF") {
      i_ += 2;
    } else if (i_ < s_.size() && (s_[i_] == 'f' || s_[i_] == 'F')) {
      ++i_;
    }
    // A digit or letter right after the number (an "x" of hexadecimal, a
    // second suffix) is not part of any token we know.
    if (i_ < s_.size() && (is_digit(s_[i_]) || std::isalpha(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.'))
      return std::nullopt;
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(s_.data() + begin, s_.data() + end, value, std::chars_format::general);
    if (ptr != s_.data() + end) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
      // Tiny magnitudes underflow to zero; huge ones are beyond any float.
      value = magnitude < 0 ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc{}) {
      return std::nullopt;
    }
    return value;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<float> evaluate(std::string_view text) {
  const std::optional<double> v = Parser(text).whole();
  if (!v || !std::isfinite(*v)) return std::nullopt;
  const auto f = static_cast<float>(*v);
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

std::string float_literal(float value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, ec == std::errc{} ? end : buf);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

}  // namespace kelvo_render::constant_expr
