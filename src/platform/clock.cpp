/*
 * Holds one process-wide clock behind a mutex: clock() hands out shared ownership and set_clock()
 * swaps the pointer, so a replaced clock lives on while a caller still holds it.
 */
#include "platform/clock.hpp"

#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace kavi::platform {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

std::mutex& mu() {
  static std::mutex m;
  return m;
}
// Touch this only with mu() held; the static is built on first use.
std::shared_ptr<Clock>& current() {
  static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

}  // namespace

std::shared_ptr<Clock> clock() {
  std::lock_guard lk(mu());
  return current();
}

std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c) {
  std::lock_guard lk(mu());
  auto old = current();
  current() = c ? std::move(c) : std::make_shared<SystemClock>();
  return old;
}

std::string local_date_text(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 124, 0 and 5 give 2024-01-05.
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace kavi::platform
