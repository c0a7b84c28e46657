#include "lib/resource_dir.hpp"

#include <filesystem>
#include <mutex>

namespace kavi {

namespace {
std::mutex mu;
std::optional<std::string> value;
}  // namespace

void set_resource_dir(const std::string& dir) {
  std::lock_guard lk(mu);
  if (!value) value = dir;
}

std::optional<std::string> resource_dir() {
  std::lock_guard lk(mu);
  return value;
}

std::optional<std::string> resolve_resource_dir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  fs::path dir = exe.parent_path();
  if (dir.filename() == "bin") {
    fs::path share = dir.parent_path() / "share" / "kavi-writer";
    if (fs::is_directory(share, ec)) return share.string();
  }
  return dir.string();
}

}  // namespace kavi
