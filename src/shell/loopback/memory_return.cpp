/*
 * Worker threads report freed bytes, and one background thread decides when to trim the heap.
 * Reports of a megabyte or more go into a schedule guarded by the mutex. The thread sleeps until
 * the schedule's due time, re-reading it after each wake.
 */
#include "shell/loopback/memory_return.hpp"

#include <malloc.h>

#include <algorithm>

namespace kavi::loopback {

void tune_allocator() {
  // Setting the thresholds also stops the allocator from raising them by itself.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  ::mallopt(M_ARENA_MAX, 8);
}

void ReturnSchedule::note(clock::time_point now) {
  if (!first_) first_ = now;
  last_ = now;
}

std::optional<ReturnSchedule::clock::time_point> ReturnSchedule::due() const {
  if (!first_) return std::nullopt;
  // With the default 250 ms and 2000 ms, notes at 0 and 100 give 350; if they continue until 1900,
  // the cap gives 2000, not 2150.
  return std::min(*last_ + quiet_, *first_ + longest_);
}

void ReturnSchedule::returned() {
  first_.reset();
  last_.reset();
}

MemoryReturn::MemoryReturn(std::chrono::milliseconds quiet, std::chrono::milliseconds longest,
                           std::function<void()> give_back)
    : schedule_(quiet, longest), give_back_(std::move(give_back)) {
  if (!give_back_) give_back_ = [] { ::malloc_trim(0); };
  thread_ = std::thread([this] { run(); });
}

MemoryReturn::~MemoryReturn() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void MemoryReturn::freed(std::size_t bytes) {
  if (bytes < kLargeBytes) return;
  bool first;
  {
    std::lock_guard lk(mu_);
    first = !schedule_.due();
    schedule_.note(ReturnSchedule::clock::now());
  }
  // A later note only moves the time forward, which the waiting thread finds when it wakes.
  if (first) cv_.notify_all();
}

void MemoryReturn::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopping_) return;
    auto due = schedule_.due();
    if (!due) {
      cv_.wait(lk);
      continue;
    }
    if (ReturnSchedule::clock::now() < *due) {
      cv_.wait_until(lk, *due);
      continue;
    }
    // Cleared before unlocking, so a note arriving during the trim opens a new period instead of
    // being erased.
    schedule_.returned();
    lk.unlock();
    give_back_();
    lk.lock();
  }
}

}  // namespace kavi::loopback
