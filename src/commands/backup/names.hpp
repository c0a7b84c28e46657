// Names compared the way the archive's folder rules compare them: ASCII letters without regard
// to case, everything else byte for byte.
#pragma once

#include <string_view>

namespace kavi::backup {

inline bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace kavi::backup
