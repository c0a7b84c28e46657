/*
 * Keeps one process-wide listener behind a mutex and hands it the path of a change; whatever the
 * listener throws ends in the log.
 */
#include "files/change_notices.hpp"

#include <memory>
#include <mutex>

#include "platform/log.hpp"

namespace kavi::files {

namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const ChangeListener>& slot() {
  static std::shared_ptr<const ChangeListener> s;
  return s;
}

}  // namespace

void set_change_listener(ChangeListener listener) {
  auto next = listener ? std::make_shared<const ChangeListener>(std::move(listener)) : nullptr;
  std::lock_guard lk(mu());
  slot() = std::move(next);
}

void notice_changed(const std::string& path) noexcept {
  std::shared_ptr<const ChangeListener> l;
  {
    std::lock_guard lk(mu());
    // Copied under the lock and called outside it, so a listener may replace itself without
    // deadlock.
    l = slot();
  }
  if (!l) return;
  try {
    (*l)(path);
  } catch (const std::exception& e) {
    log_line(std::string("[catalogue] 未能记下文件变化: ") + e.what());
  } catch (...) {
    log_line("[catalogue] 未能记下文件变化");
  }
}

}  // namespace kavi::files
