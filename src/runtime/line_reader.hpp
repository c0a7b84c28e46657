// Line-by-line reading of a child's output and whole writes to its input.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "runtime/child_process.hpp"

namespace kavi::runtime {

using Deadline = std::chrono::steady_clock::time_point;

// Lines end at "\n"; a "\r" right before it is removed too. A last line without a line end is
// delivered; an empty line is delivered as an empty string.
//
// What a child writes is bounded: a line longer than `max_line` bytes (one line without end), or
// more than `max_total` bytes over the reader's life (lines without end) when one is set, fails
// the read with `over_limit` and stops reading, so the writer then meets a closed pipe.
inline constexpr std::size_t kLineCeiling = 16u << 20;  // 16 MiB
struct LineLimits {
  std::size_t max_line = kLineCeiling;
  std::size_t max_total = 0;  // 0: no ceiling on the whole stream
};

class LineReader {
 public:
  enum class Status { Line, End, Failed, TimedOut };
  struct Result {
    Status status = Status::End;
    std::string line;   // for Line
    std::string error;  // for Failed
    bool over_limit = false;  // Failed because a ceiling was passed
  };

  explicit LineReader(Fd fd, std::size_t buffer = 8192, LineLimits limits = {})
      : fd_(std::move(fd)), buf_size_(buffer), limits_(limits) {}

  // The next line; with a deadline, TimedOut once it passes (the partial line is kept for the
  // next call).
  Result next(std::optional<Deadline> deadline = std::nullopt);
  // Everything up to the end of the stream.
  Result read_rest();
  // Stops reading: the writer side then sees a closed pipe instead of blocking on a full one.
  void close() { fd_.reset(); }

 private:
  // Reads one chunk into pending_; false at the end or on failure (status set).
  bool fill(std::optional<Deadline> deadline, Result& r);
  // Fails `r` for a passed ceiling and stops reading.
  void over(Result& r, std::string why);

  Fd fd_;
  std::size_t buf_size_;
  LineLimits limits_;
  std::size_t total_ = 0;
  std::string pending_;
  std::size_t scan_from_ = 0;
  bool ended_ = false;
};

// Whole writes to a pipe, one writer at a time.
class PipeWriter {
 public:
  explicit PipeWriter(Fd fd) : fd_(std::move(fd)) { ignore_sigpipe(); }
  // A failure carries the system error text.
  Done write_all(std::string_view bytes);
  // Waits for a write in progress, then closes.
  void close();

 private:
  std::mutex mu_;
  Fd fd_;
};

}  // namespace kavi::runtime
