/*
 * Checks that any number of writing holds share one system inhibit request, and that failures
 * reach the caller as command errors. Most tests get a lock from started(), which gives the keeper
 * thread a fake backend and leaves the test a shared Counts. Acquire and release go through the
 * lock, the fake records what reached it, and the test reads the counters straight afterwards
 * without waiting. That works only while both calls return after the backend has been called.
 */
#include <atomic>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/writing_wake_lock/wake_lock.hpp"
#include "lib/state_registry.hpp"
#include "support/ipc_harness.hpp"

using namespace kavi::writing_wake_lock;
using ::testing::MatchesRegex;

namespace {

// Written on the keeper thread and read on the test thread, hence the atomics. Shared ownership
// keeps it readable after the lock and its backend are gone.
struct Counts {
  std::atomic<int> inhibits{0};
  std::atomic<int> uninhibits{0};
  std::atomic<int> refusals_left{0};
  std::atomic<bool> held{false};
  std::atomic<bool> crash_next{false};
};

class FakeInhibit final : public kavi::platform::InhibitBackend {
 public:
  explicit FakeInhibit(std::shared_ptr<Counts> c) : c_(std::move(c)) {}
  kavi::Done inhibit(const kavi::platform::InhibitRequest& r) override {
    EXPECT_EQ(r.reason, "KaviWrite 正在生成小说正文");
    EXPECT_EQ(r.application, "KaviWrite");
    EXPECT_EQ(r.identifier, "com.tarnwick.writer");
    // Linux limits thread names to 16 bytes with the terminator; "kavi-wake-lock" takes 15.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, "kavi-wake-lock") << "requests are made on the keeper thread";
    // exchange clears the flag as it reads it, so one setting crashes one request. Crashes and
    // refusals both leave before the counter, so inhibits counts granted requests only.
    if (c_->crash_next.exchange(false)) throw std::runtime_error("backend crashed");
    if (c_->refusals_left > 0) {
      --c_->refusals_left;
      return kavi::fail("Access denied");
    }
    ++c_->inhibits;
    // exchange returns the previous value, so a true here means the earlier request was not
    // withdrawn first.
    EXPECT_FALSE(c_->held.exchange(true)) << "a second request while one is in force";
    return kavi::done();
  }
  void uninhibit() override {
    ++c_->uninhibits;
    EXPECT_TRUE(c_->held.exchange(false)) << "withdrawn without a request in force";
  }

 private:
  std::shared_ptr<Counts> c_;
};

std::pair<std::shared_ptr<WritingWakeLock>, std::shared_ptr<Counts>> started() {
  auto counts = std::make_shared<Counts>();
  return {start_wake_lock_thread(std::make_unique<FakeInhibit>(counts)), counts};
}

// Catches CommandError alone; any other exception escapes and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const kavi::CommandError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Token, IsAVersionFourUuidInLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = new_wake_lock_token();
    // The fixed 4 is the UUID version, and [89ab] holds the variant bits.
    ASSERT_THAT(t, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_TRUE(seen.insert(t).second);
  }
}

TEST(Keeper, OneRequestForAnyNumberOfHoldersWithdrawnWithTheLast) {
  auto [lock, counts] = started();
  std::string a = acquire_writing_wake_lock(lock);
  std::string b = acquire_writing_wake_lock(lock);
  EXPECT_NE(a, b);
  EXPECT_EQ(counts->inhibits, 1);

  // An unknown token must not count as a release, or the request would end while a and b still
  // hold it.
  release_writing_wake_lock(lock, "never-issued");
  release_writing_wake_lock(lock, a);
  release_writing_wake_lock(lock, a);  // twice: nothing changes
  EXPECT_EQ(counts->uninhibits, 0) << "b still holds";
  release_writing_wake_lock(lock, b);
  EXPECT_EQ(counts->uninhibits, 1);

  release_writing_wake_lock(lock, b);  // with nothing held: no system call
  EXPECT_EQ(counts->uninhibits, 1);

  acquire_writing_wake_lock(lock);
  EXPECT_EQ(counts->inhibits, 2) << "a new hold after the last release asks again";
}

TEST(Keeper, ARefusedRequestGivesNoTokenAndTheNextAcquireTriesAgain) {
  auto [lock, counts] = started();
  // The first acquire uses up the refusal (1 to 0) and throws; the second finds 0 and is granted.
  counts->refusals_left = 1;
  EXPECT_EQ(error_of([&] { acquire_writing_wake_lock(lock); }), "无法启用写作防休眠：Access denied");
  EXPECT_EQ(counts->inhibits, 0);
  std::string t = acquire_writing_wake_lock(lock);
  EXPECT_EQ(counts->inhibits, 1);
  release_writing_wake_lock(lock, t);
  EXPECT_EQ(counts->uninhibits, 1);
}

TEST(Keeper, ARequestTheKeeperCannotAnswerReportsNoResultAndTheKeeperGoesOn) {
  auto [lock, counts] = started();
  counts->crash_next = true;
  EXPECT_EQ(error_of([&] { acquire_writing_wake_lock(lock); }), "写作防休眠线程未返回结果");
  // 32 hex digits and 4 hyphens make 36, so a real token came back after the crash.
  EXPECT_EQ(acquire_writing_wake_lock(lock).size(), 36u);
}

TEST(Keeper, DroppingTheStateWithdrawsARequestStillInForceBeforeItReturns) {
  auto [lock, counts] = started();
  acquire_writing_wake_lock(lock);
  acquire_writing_wake_lock(lock);
  // Two holds are open but one request is in force, so one withdrawal is expected. It must finish
  // within reset(), since the counters are read right after.
  lock.reset();
  EXPECT_EQ(counts->uninhibits, 1);
  EXPECT_FALSE(counts->held);
}

TEST(Keeper, WithoutAKeeperBothFailAtOnce) {
  auto none = std::make_shared<WritingWakeLock>();
  EXPECT_EQ(error_of([&] { acquire_writing_wake_lock(none); }), "写作防休眠管理器已关闭");
  EXPECT_EQ(error_of([&] { release_writing_wake_lock(none, "x"); }), "写作防休眠管理器已关闭");

  testing::internal::CaptureStderr();
  // The second argument replaces thread creation and throws what std::thread throws when the
  // system has no threads left.
  auto failed = start_wake_lock_thread(std::make_unique<FakeInhibit>(std::make_shared<Counts>()),
                                       [](std::function<void()>) -> std::thread {
                                         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                                       });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, MatchesRegex("\\[writing-wake-lock\\] 无法启动防休眠线程：.+\n"));
  EXPECT_FALSE(failed->sender());
  EXPECT_EQ(error_of([&] { acquire_writing_wake_lock(failed); }), "写作防休眠管理器已关闭");
}

TEST(Keeper, AClosedChannelRefusesTheSend) {
  auto channel = std::make_shared<RequestChannel>();
  channel->close();
  WritingWakeLock closed(channel, std::thread());
  // The lock lives on the stack, so the deleter does nothing; state is declared later and goes
  // first.
  auto state = std::shared_ptr<WritingWakeLock>(&closed, [](WritingWakeLock*) {});
  EXPECT_EQ(error_of([&] { acquire_writing_wake_lock(state); }), "写作防休眠线程不可用");
}

TEST(Commands, AcquireAndReleaseThroughTheDispatcher) {
  using kavi::testing::call;
  auto counts = std::make_shared<Counts>();
  // The dispatcher is given no lock, so the commands rely on the one registered here.
  kavi::states().manage(start_wake_lock_thread(std::make_unique<FakeInhibit>(counts)));
  auto a = call("acquire_writing_wake_lock");
  ASSERT_TRUE(a.ok) << a.message();
  ASSERT_TRUE(a.value.is_string());
  EXPECT_EQ(a.value.get<std::string>().size(), 36u);
  EXPECT_EQ(counts->inhibits, 1);
  auto r = call("release_writing_wake_lock", {{"token", a.value}});
  ASSERT_TRUE(r.ok) << r.message();
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(counts->uninhibits, 1);
  auto bad = call("release_writing_wake_lock", {{"token", 5}});
  EXPECT_EQ(bad.message(),
            "invalid args `token` for command `release_writing_wake_lock`: invalid type: integer `5`, expected a string");
}

}  // namespace
