/*
 * Words the reasons given when a JSON value cannot be read and throws them as ReadError.
 * fail_invalid_type and fail_invalid_value describe the value through found_text, which leaves
 * strings to quoted_text and floats to shortest_float_text. nests_deeper_than stands apart and
 * measures depth with a stack of its own.
 */
#include "lib/json_read.hpp"

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>
#include <fmt/format.h>

namespace kavi {

std::string shortest_float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double,
  // which fits well within 64 characters.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  auto e = s.find('e');
  if (e != std::string::npos) {
    // "1e+39" reads as "1e39"; the exponent keeps only a minus sign.
    std::string mant = s.substr(0, e);
    // For 1e-07 the mantissa is "1" and the exponent "-07": the minus goes to `sign`, the leading
    // zero is dropped, and the result is "1e-7". The loop leaves at least one digit.
    std::string exp = s.substr(e + 1);
    std::string sign;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      if (exp[0] == '-') sign = "-";
      exp.erase(0, 1);
    }
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + sign + exp;
  }
  // 5 becomes "5.0" and negative zero "-0.0". Texts with an exponent have already returned, so
  // they never gain a ".0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string found_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    // Read as unsigned, because values above the int64 maximum would come out negative through the
    // signed case.
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", shortest_float_text(v.get<double>()));
    case json::value_t::string: return "string " + quoted_text(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: return "unit value";
  }
  return "unit value";
}

bool nests_deeper_than(const json& v, std::size_t limit) {
  // Each entry pairs a value with the number of containers around it. With limit 1, `[[1]]` passes
  // at the outer array (0 + 1) and returns true at the inner one (1 + 1).
  std::vector<std::pair<const json*, std::size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    // Copied out before the pop, since the entry is gone after it and the pushes below may move
    // the vector's storage.
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    // The container itself counts as a level even when empty, so `[]` exceeds a limit of 0.
    if (depth + 1 > limit) return true;
    if (node->is_array()) {
      for (const auto& e : *node) todo.emplace_back(&e, depth + 1);
    } else {
      for (auto it = node->begin(); it != node->end(); ++it) todo.emplace_back(&it.value(), depth + 1);
    }
  }
  return false;
}

void fail_invalid_type(const json& v, std::string_view expected) {
  throw ReadError(fmt::format("invalid type: {}, expected {}", found_text(v), expected));
}

void fail_invalid_value(const json& v, std::string_view expected) {
  throw ReadError(fmt::format("invalid value: {}, expected {}", found_text(v), expected));
}

void fail_missing_field(std::string_view field) { throw ReadError(fmt::format("missing field `{}`", field)); }

void fail_invalid_length(std::size_t n, std::string_view expected) {
  throw ReadError(fmt::format("invalid length {}, expected {}", n, expected));
}

}  // namespace kavi
