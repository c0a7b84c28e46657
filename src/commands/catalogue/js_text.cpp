/*
 * Gives the catalogue's readers JavaScript's notions of white space, line end, trimming and number
 * over UTF-8 bytes, with plain functions that keep no state. The decoder feeds the space test,
 * which skipping and trimming are built on; the line functions compare bytes directly, and the
 * number reader trims first. Offsets are byte offsets, and the views returned point into the
 * caller's text, so that text must outlive them.
 */
#include "commands/catalogue/js_text.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace kavi::catalogue {

// Needs i < s.size(). A stray continuation byte or a sequence cut off by the end gives U+FFFD with
// length 1, so a caller's loop still advances. E2 80 94 gives (2 << 12) | 0x14 = 0x2014.
// Continuation bytes aren't verified, hence the need for valid UTF-8.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  len = n;
  return cp;
}

// Steps back over continuation bytes, to four bytes at most: for 61 E3 80 80 and end 4 it gives 3.
std::size_t length_before(std::string_view s, std::size_t end) {
  if (end == 0) return 0;
  std::size_t k = end - 1;
  while (k > 0 && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  return end - k;
}

bool is_js_space(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool is_line_terminator(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

std::size_t skip_js_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    std::size_t len;
    if (!is_js_space(code_point_at(s, i, len))) break;
    i += len;
  }
  return i;
}

std::string_view js_trim(std::string_view s) {
  std::size_t start = skip_js_space(s, 0);
  std::size_t end = s.size();
  while (end > start) {
    std::size_t len = length_before(s, end);
    std::size_t l2;
    if (!is_js_space(code_point_at(s, end - len, l2))) break;
    end -= len;
  }
  return s.substr(start, end - start);
}

std::size_t next_line_terminator(std::string_view s, std::size_t i) {
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || c == '\r') return i;
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9, so the two bytes after E2 must lie within the
    // text.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
      return i;
  }
  return s.size();
}

// Cutting s at `to` makes a miss return exactly `to`, and keeps a separator that crosses the limit
// from counting.
bool has_line_terminator(std::string_view s, std::size_t from, std::size_t to) {
  return next_line_terminator(s.substr(0, to), from) < to;
}

bool at_line_start(std::string_view s, std::size_t i) {
  if (i == 0) return true;
  unsigned char p = static_cast<unsigned char>(s[i - 1]);
  if (p == '\n' || p == '\r') return true;
  return i >= 3 && static_cast<unsigned char>(s[i - 3]) == 0xE2 && static_cast<unsigned char>(s[i - 2]) == 0x80 &&
         (p == 0xA8 || p == 0xA9);
}

namespace {

bool all_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char ch : s) {
    int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'z' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'Z' ? ch - 'A' + 10 : 99;
    if (d >= base) return false;
  }
  return true;
}

// Decides what strtod may be given, since strtod alone would also take nan, hex or trailing text.
// Digits on one side of the point suffice: 5. and .5 pass, a lone point fails.
bool is_decimal_literal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

double js_number(std::string_view text) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::string_view s = js_trim(text);
  // Blank text is zero, not NaN, as in JavaScript.
  if (s.empty()) return 0.0;
  if (s == "Infinity" || s == "+Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  // A prefix takes no sign: -0x10 falls through to the decimal test and gives NaN, and so does a
  // bare 0x.
  if (s.size() > 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    int base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
    if (base) {
      std::string_view digits = s.substr(2);
      if (!all_digits(digits, base)) return nan;
      if (base == 16) return std::strtod(("0x" + std::string(digits)).c_str(), nullptr);
      double v = 0;
      for (char ch : digits) v = v * base + (ch - '0');
      return v;
    }
  }
  if (!is_decimal_literal(s)) return nan;
  return std::strtod(std::string(s).c_str(), nullptr);
}

// Each end is treated by itself, so "a' gives a, and a lone quote gives an empty view.
std::string_view strip_loose_quotes(std::string_view v) {
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  if (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// Expects c to be at most 0x10FFFF and no surrogate; put in yaml_quoted replaces such values
// before it calls this.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace kavi::catalogue
