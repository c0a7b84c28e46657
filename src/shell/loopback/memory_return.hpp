// Gives the memory of large answers and request bodies back to the system once they are sent.
//
// The allocator keeps what a thread freed in that thread's arena: a session of large answers
// built on the blocking pool's threads (a novel's whole tree, a batch of pages) left kavi-serve
// hundreds of MiB above where it started, for good. After a large answer the allocator is asked
// to return its free pages (malloc_trim), on a thread of its own and only once the answers have
// paused, so no call waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kavi::loopback {

// Sets the allocator up for a program whose answers are often megabytes, before its threads start:
// blocks of 256 KiB and more are mapped apart and unmapped when freed, a heap gives back what is
// free above 1 MiB at its end, and the threads share at most eight heaps. By default each thread
// of the blocking pool had a heap of its own and kept up to twice the largest answer it ever
// freed at its end (the threshold grows with what is freed), which no trim returns.
void tune_allocator();

// When the memory is given back: once large answers have paused for `quiet`, and at the latest
// `longest` after the first one not yet followed by a return, so a steady stream of them does not
// hold it off for good.
class ReturnSchedule {
 public:
  using clock = std::chrono::steady_clock;
  ReturnSchedule(clock::duration quiet, clock::duration longest) : quiet_(quiet), longest_(longest) {}

  void note(clock::time_point now);
  // When the next return is due; nothing when no large answer is waiting for one.
  std::optional<clock::time_point> due() const;
  void returned();

 private:
  clock::duration quiet_, longest_;
  std::optional<clock::time_point> first_, last_;
};

class MemoryReturn {
 public:
  // What an answer or body must hold to be worth a return.
  static constexpr std::size_t kLargeBytes = 1u << 20;

  // `give_back` is the allocator's return (malloc_trim by default).
  explicit MemoryReturn(std::chrono::milliseconds quiet = std::chrono::milliseconds(250),
                        std::chrono::milliseconds longest = std::chrono::milliseconds(2000),
                        std::function<void()> give_back = {});
  ~MemoryReturn();
  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;

  // `bytes` were freed (an answer sent, a body served); small amounts are not worth a return.
  void freed(std::size_t bytes);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  ReturnSchedule schedule_;
  std::function<void()> give_back_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kavi::loopback
