#include "platform/opener.hpp"

#include <mutex>

namespace kavi::platform {

namespace {

// Until the program installs the shell's opener there is no file manager to ask.
class NoOpener final : public FileOpener {
 public:
  Done open_path(const std::string&) override { return fail("没有可用的文件管理器"); }
  Done reveal_item(const std::string&) override { return fail("没有可用的文件管理器"); }
};

std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::shared_ptr<FileOpener>& current() {
  static std::shared_ptr<FileOpener> o = std::make_shared<NoOpener>();
  return o;
}

}  // namespace

std::shared_ptr<FileOpener> file_opener() {
  std::lock_guard lk(mu());
  return current();
}

std::shared_ptr<FileOpener> set_file_opener(std::shared_ptr<FileOpener> o) {
  std::lock_guard lk(mu());
  auto old = current();
  current() = o ? std::move(o) : std::make_shared<NoOpener>();
  return old;
}

}  // namespace kavi::platform
