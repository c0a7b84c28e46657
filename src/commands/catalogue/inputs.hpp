// The catalogue commands' arguments beyond plain strings: `since`, a version the page got from
// an earlier answer or event.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "lib/command_table.hpp"
#include "lib/json_read.hpp"

namespace kavi::catalogue {

struct Since {
  std::uint64_t value = 0;
};

}  // namespace kavi::catalogue

namespace kavi {

// A page number holding an integer from 0 up (versions fit a double exactly).
template <>
struct Reader<catalogue::Since> {
  static catalogue::Since read(const json& v) {
    if (v.is_number_unsigned()) return {v.get<std::uint64_t>()};
    if (v.is_number_float()) {
      double d = v.get<double>();
      if (std::isfinite(d) && d >= 0 && std::floor(d) == d && d < 18446744073709551616.0)
        return {static_cast<std::uint64_t>(d)};
    }
    throw ReadError("版本号应为不小于 0 的整数");
  }
};

template <>
struct TsType<catalogue::Since> {
  static std::string name() { return "number"; }
};

}  // namespace kavi
