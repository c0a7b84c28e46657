// The writing wake lock: while any generation holds a token the computer stays awake. One keeper
// thread owns the keep-awake request and the set of tokens; commands talk to it by messages.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "platform/inhibit.hpp"
#include "platform/result.hpp"

namespace kavi::writing_wake_lock {

// Linux keeps thread names to 15 bytes; "kavi-writing-wake-lock" does not fit.
inline constexpr const char* kKeeperThreadName = "kavi-wake-lock";

struct Acquire {
  std::promise<Result<std::string>> reply;  // the token, or the refusal's text
};
struct Release {
  std::string token;
  std::promise<void> reply;
};
using WakeLockRequest = std::variant<Acquire, Release>;

// The keeper's request channel: unbounded, first in first out; closed when the state goes.
class RequestChannel {
 public:
  bool send(WakeLockRequest request);  // false once closed
  std::optional<WakeLockRequest> receive();  // nothing once closed and drained
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WakeLockRequest> queue_;
  bool closed_ = false;
};

// The managed state: the channel's sending end and the keeper thread, or neither when the
// keeper could not be started.
class WritingWakeLock {
 public:
  WritingWakeLock() = default;
  WritingWakeLock(std::shared_ptr<RequestChannel> sender, std::thread keeper);
  // Closes the channel and waits for the keeper, which withdraws a request still in force.
  ~WritingWakeLock();
  WritingWakeLock(const WritingWakeLock&) = delete;
  WritingWakeLock& operator=(const WritingWakeLock&) = delete;

  const std::shared_ptr<RequestChannel>& sender() const { return sender_; }

 private:
  std::shared_ptr<RequestChannel> sender_;
  std::thread keeper_;
};

// Starts the keeper with the system's keep-awake backend (or the given one, for tests). Logs and
// gives an empty state when the thread cannot be started; never fails.
std::shared_ptr<WritingWakeLock> start_wake_lock_thread();
// `spawn` starts the keeper's thread (std::thread by default); it may throw std::system_error.
using ThreadSpawner = std::function<std::thread(std::function<void()>)>;
std::shared_ptr<WritingWakeLock> start_wake_lock_thread(std::unique_ptr<platform::InhibitBackend> backend,
                                                        ThreadSpawner spawn = {});

// The commands' bodies: a new token, or a CommandError with the message.
std::string acquire_writing_wake_lock(const std::shared_ptr<WritingWakeLock>& state);
void release_writing_wake_lock(const std::shared_ptr<WritingWakeLock>& state, const std::string& token);

// A version-4 UUID from the system's random source: 36 lower-case characters, 8-4-4-4-12.
std::string new_wake_lock_token();

}  // namespace kavi::writing_wake_lock
