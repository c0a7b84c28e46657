#include "shell/graphics_device.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace kavi::shell {

namespace {

// Any entry of `dir` whose name is `prefix` followed by digits only.
bool has_numbered(const std::filesystem::path& dir, std::string_view prefix) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool hardware_gl_possible(const std::string& dev, const char* always_software) {
  // Mesa reads any value but "0" and "false" as asking for software.
  if (always_software && *always_software) {
    std::string_view v = always_software;
    if (v != "0" && v != "false") return false;
  }
  std::filesystem::path root(dev);
  return has_numbered(root / "dri", "renderD") || has_numbered(root, "nvidia");
}

}  // namespace kavi::shell
