#include "shell/loopback/memory_return.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using kavi::loopback::MemoryReturn;
using kavi::loopback::ReturnSchedule;
using namespace std::chrono_literals;
using clock_type = ReturnSchedule::clock;

TEST(ReturnSchedule, WaitsForAPauseButNeverLongerThanItsLongestWait) {
  const auto t0 = clock_type::time_point{} + 1h;
  struct Case {
    const char* what;
    std::vector<clock_type::duration> notes;  // after t0
    clock_type::duration due;                 // after t0
  };
  const Case cases[] = {
      {"one large answer: a pause after it", {0ms}, 250ms},
      {"answers close together: a pause after the last", {0ms, 100ms, 200ms}, 450ms},
      {"a steady stream: the longest wait after the first", {0ms, 200ms, 400ms, 600ms, 800ms, 1000ms, 1200ms, 1400ms,
                                                             1600ms, 1800ms, 1900ms},
       2000ms},
  };
  for (const auto& c : cases) {
    ReturnSchedule s(250ms, 2000ms);
    for (auto n : c.notes) s.note(t0 + n);
    ASSERT_TRUE(s.due()) << c.what;
    EXPECT_EQ(*s.due(), t0 + c.due) << c.what;
  }
}

TEST(ReturnSchedule, NothingIsDueBeforeALargeAnswerOrAfterTheReturn) {
  ReturnSchedule s(250ms, 2000ms);
  EXPECT_FALSE(s.due());
  const auto t0 = clock_type::now();
  s.note(t0);
  s.returned();
  EXPECT_FALSE(s.due());
  // The next answer starts a new wait of its own, not one counted from the first.
  s.note(t0 + 5s);
  ASSERT_TRUE(s.due());
  EXPECT_EQ(*s.due(), t0 + 5s + 250ms);
}

// Counts the returns and lets a test wait for the next one.
struct Returns {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void give_back() {
    std::lock_guard lk(mu);
    ++count;
    cv.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return count >= n; });
  }
};

TEST(MemoryReturn, GivesMemoryBackAfterLargeFreesAndAgainAfterTheNextOnes) {
  Returns returns;
  {
    MemoryReturn memory(20ms, 10s, [&] { returns.give_back(); });
    for (int i = 0; i < 5; ++i) memory.freed(MemoryReturn::kLargeBytes);
    ASSERT_TRUE(returns.wait_for(1)) << "no return after large answers";
    memory.freed(3 * MemoryReturn::kLargeBytes);
    ASSERT_TRUE(returns.wait_for(2)) << "no return after a later large answer";
    // One still pending when the server goes away does not hold up its end.
    memory.freed(MemoryReturn::kLargeBytes);
  }
  std::lock_guard lk(returns.mu);
  EXPECT_GE(returns.count, 2);
  EXPECT_LE(returns.count, 3);
}

}  // namespace
