// Typed reading of JSON values with the reason texts the front end has always seen
// ("invalid type: string \"x\", expected usize", "missing field `f`", ...). Command
// argument readers and record readers of every area build on these.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavi {

using json = nlohmann::json;

// A value could not be read; `what()` is the reason text alone.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a met value is described in reasons: "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"a\"", "sequence", "map".
std::string found_text(const json& v);
// Shortest decimal text that reads back as the same double, with ".0" for integral values.
std::string shortest_float_text(double d);
// A string as it is quoted in reasons: between double quotes, with backslash escapes.
std::string quoted_text(std::string_view s);

// Values nested deeper than this are refused wherever outside input arrives: copying and writing
// a value recurse once per level, and a few hundred levels are more than any real value needs.
inline constexpr std::size_t kMaxNesting = 256;
// Whether arrays and objects in `v` nest more than `limit` levels (a scalar nests 0, `[1]` 1).
// Walks without recursion, so it is safe on any value.
bool nests_deeper_than(const json& v, std::size_t limit);

[[noreturn]] void fail_invalid_type(const json& v, std::string_view expected);
[[noreturn]] void fail_invalid_value(const json& v, std::string_view expected);
[[noreturn]] void fail_missing_field(std::string_view field);
[[noreturn]] void fail_invalid_length(std::size_t n, std::string_view expected);

// Reader<T>::read(json) gives the value or throws ReadError. Specialise it for records.
template <class T, class Enable = void>
struct Reader;

template <>
struct Reader<std::string> {
  static std::string read(const json& v) {
    if (!v.is_string()) fail_invalid_type(v, "a string");
    return v.get_ref<const std::string&>();
  }
};

template <>
struct Reader<bool> {
  static bool read(const json& v) {
    if (!v.is_boolean()) fail_invalid_type(v, "a boolean");
    return v.get<bool>();
  }
};

template <>
struct Reader<json> {
  static json read(const json& v) { return v; }
};

// Integers: a JSON number without fraction or exponent, within the type's range.
namespace detail {
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else return "u64";
}
}  // namespace detail

template <class T>
T read_integer(const json& v, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) fail_invalid_value(v, expected);
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) fail_invalid_value(v, expected);
      if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        fail_invalid_value(v, expected);
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        fail_invalid_value(v, expected);
    }
    return static_cast<T>(i);
  }
  fail_invalid_type(v, expected);
}

template <class T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T read(const json& v) { return read_integer<T>(v, detail::int_name<T>()); }
};

// `usize`-named counts (topK and the like).
struct Usize {
  std::uint64_t value = 0;
};
template <>
struct Reader<Usize> {
  static Usize read(const json& v) { return Usize{read_integer<std::uint64_t>(v, "usize")}; }
};

template <>
struct Reader<double> {
  static double read(const json& v) {
    if (!v.is_number()) fail_invalid_type(v, "f64");
    return v.get<double>();
  }
};

// Any JSON number to the nearest float, the sign kept; 1e39 becomes infinity.
template <>
struct Reader<float> {
  static float read(const json& v) {
    if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
    if (v.is_number_float()) return static_cast<float>(v.get<double>());
    fail_invalid_type(v, "f32");
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static std::vector<T> read(const json& v) {
    if (!v.is_array()) fail_invalid_type(v, "a sequence");
    std::vector<T> out;
    // Reserve for what the array claims, but never more than 1 MiB up front.
    constexpr std::size_t cap = (1u << 20) / (sizeof(T) ? sizeof(T) : 1);
    out.reserve(v.size() < cap ? v.size() : cap);
    for (const auto& e : v) out.push_back(Reader<T>::read(e));
    return out;
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static std::optional<T> read(const json& v) {
    if (v.is_null()) return std::nullopt;
    return Reader<T>::read(v);
  }
};

template <class V>
struct Reader<std::map<std::string, V>> {
  static std::map<std::string, V> read(const json& v) {
    if (!v.is_object()) fail_invalid_type(v, "a map");
    std::map<std::string, V> out;
    for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), Reader<V>::read(it.value()));
    return out;
  }
};

template <class T>
T read_value(const json& v) {
  return Reader<T>::read(v);
}

}  // namespace kavi
