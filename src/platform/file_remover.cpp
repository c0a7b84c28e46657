/*
 * Keeps one process-wide remover behind a mutex and hands out shared ownership, so a swapped-out
 * remover lives until its last holder lets go.
 */
#include "platform/file_remover.hpp"

#include <cerrno>
#include <mutex>

#include <unistd.h>

namespace kavi::platform {

namespace {

class RealRemover final : public FileRemover {
 public:
  std::error_code remove_file(const std::filesystem::path& p) override {
    if (::unlink(p.c_str()) != 0) return {errno, std::generic_category()};
    return {};
  }
  std::error_code remove_tree(const std::filesystem::path& p) override {
    std::error_code ec;
    // A path that does not exist is no error for remove_all, whereas unlink in remove_file reports
    // ENOENT for it.
    std::filesystem::remove_all(p, ec);
    return ec;
  }
};

std::mutex& mu() {
  static std::mutex m;
  return m;
}
// Touch this only with mu() held.
std::shared_ptr<FileRemover>& current() {
  static std::shared_ptr<FileRemover> r = std::make_shared<RealRemover>();
  return r;
}

}  // namespace

std::shared_ptr<FileRemover> file_remover() {
  std::lock_guard lk(mu());
  return current();
}

std::shared_ptr<FileRemover> set_file_remover(std::shared_ptr<FileRemover> r) {
  std::lock_guard lk(mu());
  auto old = current();
  current() = r ? std::move(r) : std::make_shared<RealRemover>();
  return old;
}

}  // namespace kavi::platform
