#include "lib/resource_dir.hpp"

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "platform/log.hpp"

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
  // An executable copied on its own finds no built-in documents: said once, naming the folder it
  // looked in, rather than as one failure per document later.
  if (!fs::is_directory(dir / "skills", ec)) {
    log_line(fmt::format("[resources] 找不到内置资料文件夹：{}（内置技能与角色光环文档不可用；请从安装目录或构建目录启动程序）",
                         (dir / "skills").string()));
  }
  return dir.string();
}

}  // namespace kavi
