/*
 * Keeps the system awake while at least one holder of a token is writing. Commands put requests
 * into a channel and block on a future; a single keeper thread takes them in order, talks to the
 * inhibit backend and answers. The token set and the in-force flag live on that thread alone and
 * need no lock. Destroying the state closes the channel, lets the keeper finish what is queued and
 * joins it.
 */
#include "commands/writing_wake_lock/wake_lock.hpp"

#include <array>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <pthread.h>
#include <sys/random.h>

#include "lib/command_table.hpp"
#include "lib/state_registry.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/log.hpp"

namespace kavi::writing_wake_lock {

namespace {

const platform::InhibitRequest kRequest{"KaviWrite 正在生成小说正文", "KaviWrite", platform::kAppIdentifier};

// Callers share one inhibition: if A and B acquire, the backend is asked once; releasing A keeps
// it, releasing B ends it.
void handle(WakeLockRequest& request, platform::InhibitBackend& backend, std::set<std::string>& holders,
            bool& in_force) {
  if (auto* acquire = std::get_if<Acquire>(&request)) {
    if (!in_force) {
      if (auto inhibited = backend.inhibit(kRequest); !inhibited) {
        // in_force stays false, so the next acquire asks the backend again.
        acquire->reply.set_value(fail(fmt::format("无法启用写作防休眠：{}", inhibited.error())));
        return;
      }
      in_force = true;
    }
    std::string token = new_wake_lock_token();
    holders.insert(token);
    acquire->reply.set_value(std::move(token));
  } else {
    auto& release = std::get<Release>(request);
    // erase returns 0 for an unknown or already released token. Such a release is still answered
    // as done but cannot end an inhibition others rely on.
    if (holders.erase(release.token) > 0 && holders.empty() && in_force) {
      backend.uninhibit();
      in_force = false;
    }
    release.reply.set_value();
  }
}

void keeper_loop(RequestChannel& channel, platform::InhibitBackend& backend) {
  pthread_setname_np(pthread_self(), kKeeperThreadName);
  std::set<std::string> holders;
  bool in_force = false;
  while (auto request = channel.receive()) {
    try {
      handle(*request, backend, holders, in_force);
    } catch (...) {
      // The request is dropped unanswered: its command reports that no result came.
    }
  }
  // Tokens may still be held when the channel closes, so the inhibition is ended here.
  if (in_force) {
    try {
      backend.uninhibit();
    } catch (...) {
      // Nothing is left to tell: the state is going away.
    }
  }
}

std::shared_ptr<RequestChannel> sender_of(const std::shared_ptr<WritingWakeLock>& state) {
  // A state whose thread could not be started has no sender and ends here as well.
  if (!state || !state->sender()) throw CommandError("写作防休眠管理器已关闭");
  return state->sender();
}

std::shared_ptr<WritingWakeLock> managed_state() {
  if (auto s = states().get<WritingWakeLock>()) return s;
  return states().manage(std::make_shared<WritingWakeLock>());
}

}  // namespace

bool RequestChannel::send(WakeLockRequest request) {
  {
    std::lock_guard lk(mu_);
    // Checked under the same lock that guards the push, so a request accepted here is one that
    // receive will still hand out.
    if (closed_) return false;
    queue_.push_back(std::move(request));
  }
  cv_.notify_one();
  return true;
}

std::optional<WakeLockRequest> RequestChannel::receive() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
  // Reached with an empty queue only after close; requests queued before it are delivered first.
  if (queue_.empty()) return std::nullopt;
  WakeLockRequest r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

void RequestChannel::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

WritingWakeLock::WritingWakeLock(std::shared_ptr<RequestChannel> sender, std::thread keeper)
    : sender_(std::move(sender)), keeper_(std::move(keeper)) {}

WritingWakeLock::~WritingWakeLock() {
  // Must precede the join: the keeper waits in receive until the channel closes, and the join
  // would not return.
  if (sender_) sender_->close();
  if (keeper_.joinable()) keeper_.join();
}

std::string new_wake_lock_token() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues until all 16 are filled.
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  // Keeps the low four bits and sets the high ones: AB becomes 4B. The next line keeps six bits,
  // so FF becomes BF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC variant
  std::string out;
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

std::shared_ptr<WritingWakeLock> start_wake_lock_thread() {
  return start_wake_lock_thread(platform::make_system_inhibit_backend());
}

std::shared_ptr<WritingWakeLock> start_wake_lock_thread(std::unique_ptr<platform::InhibitBackend> backend,
                                                        ThreadSpawner spawn) {
  auto channel = std::make_shared<RequestChannel>();
  // Only the keeper uses the backend; the shared handle just lets the body be copied.
  std::shared_ptr<platform::InhibitBackend> owned(std::move(backend));
  std::function<void()> body = [channel, owned] { keeper_loop(*channel, *owned); };
  try {
    std::thread keeper = spawn ? spawn(std::move(body)) : std::thread(std::move(body));
    return std::make_shared<WritingWakeLock>(channel, std::move(keeper));
  } catch (const std::exception& e) {
    log_line(fmt::format("[writing-wake-lock] 无法启动防休眠线程：{}", e.what()));
    // The caller still gets a state, only one without a sender, so a failed thread start surfaces
    // later as an error of the commands.
    return std::make_shared<WritingWakeLock>();
  }
}

std::string acquire_writing_wake_lock(const std::shared_ptr<WritingWakeLock>& state) {
  auto sender = sender_of(state);
  Acquire request;
  // The future has to be taken before the request, and the promise in it, is moved into the
  // channel.
  auto answer = request.reply.get_future();
  if (!sender->send(std::move(request))) throw CommandError("写作防休眠线程不可用");
  std::optional<Result<std::string>> result;
  try {
    // Blocks until the keeper answers. If it drops the request, the destroyed promise raises
    // future_error here, while a backend refusal arrives as an error inside the result.
    result.emplace(answer.get());
  } catch (const std::future_error&) {
    throw CommandError("写作防休眠线程未返回结果");
  }
  if (!*result) throw CommandError(result->error());
  return std::move(result->value());
}

void release_writing_wake_lock(const std::shared_ptr<WritingWakeLock>& state, const std::string& token) {
  auto sender = sender_of(state);
  Release request{token, {}};
  auto answer = request.reply.get_future();
  if (!sender->send(std::move(request))) throw CommandError("写作防休眠线程不可用");
  try {
    answer.get();
  } catch (const std::future_error&) {
    throw CommandError("写作防休眠线程未返回结果");
  }
}

// Both commands look up the managed state on each call, so they use whatever state is registered
// at that moment.
KAVI_COMMANDS(writing_wake_lock_commands) {
  return {
      command("acquire_writing_wake_lock", Mode::A, unguarded(), {},
              [](const Ctx&) { return acquire_writing_wake_lock(managed_state()); }),
      command("release_writing_wake_lock", Mode::A, unguarded(), {"token"},
              [](const Ctx&, std::string token) { release_writing_wake_lock(managed_state(), token); }),
  };
}

}  // namespace kavi::writing_wake_lock
