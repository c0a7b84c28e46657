// Names compared the way the archive's folder rules compare them: ASCII letters without regard
// to case, everything else byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kavi::backup {

inline bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A text for a message, with any NUL shown as "\0".
inline std::string display_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\0')
      out += "\\0";
    else
      out.push_back(c);
  }
  return out;
}

// A project's id names one folder of the archive ("projects/{id}/"): one plain name, not empty,
// not "." or "..", without "/", "\\" or NUL. Nothing, or why not.
inline std::optional<std::string> project_id_refusal(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return fmt::format("项目标识 \"{}\" 不是一个单独的名称（不能为空、不能是 . 或 ..，也不能含有 /、\\ 或空字符）",
                       display_text(id));
  return std::nullopt;
}

// A folder or file the backup commands read or write is named by an absolute path without NUL: a
// relative one would depend on the program's working folder. Nothing, or why not.
inline std::optional<std::string> absolute_path_refusal(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fmt::format("路径 \"{}\" 含有空字符", display_text(path));
  if (path.empty() || path.front() != '/') return fmt::format("路径 \"{}\" 不是绝对路径", path);
  return std::nullopt;
}

}  // namespace kavi::backup
