/*
 * Cuts a child's output into lines and writes whole blocks to its input. next() searches the
 * buffered bytes for a newline and calls fill() for another chunk only when there is none, so
 * bytes after a line wait in pending_ for the next call. Once a ceiling is passed, over() drops
 * the buffer and closes the descriptor, and later next() calls answer End. PipeWriter serialises
 * writes and closing with its mutex.
 */
#include "runtime/line_reader.hpp"

#include "platform/fd_io.hpp"

#include <cerrno>

#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

namespace kavi::runtime {

bool LineReader::fill(std::optional<Deadline> deadline, Result& r) {
  if (!fd_) {
    r.status = Status::End;
    return false;
  }
  if (deadline) {
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now >= *deadline) {
        r.status = Status::TimedOut;
        return false;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count() + 1;
      pollfd p{fd_.get(), POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        r.status = Status::Failed;
        r.error = os_error_text(errno);
        return false;
      }
      // A poll that ran out returns 0 and goes round again, where the deadline check answers
      // TimedOut. pending_ is untouched, so a partial line survives.
      if (n > 0) break;
    }
  }
  std::size_t old = pending_.size();
  pending_.resize(old + buf_size_);
  ssize_t got;
  do {
    got = ::read(fd_.get(), pending_.data() + old, buf_size_);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // Saved first, because the calls before its use could change errno.
    int e = errno;
    pending_.resize(old);
    r.status = Status::Failed;
    r.error = os_error_text(e);
    return false;
  }
  pending_.resize(old + static_cast<std::size_t>(got));
  // End of stream still returns true, so that next() can deliver a last line without a newline
  // before it answers End.
  if (got == 0) ended_ = true;
  total_ += static_cast<std::size_t>(got);
  if (limits_.max_total && total_ > limits_.max_total) {
    over(r, fmt::format("输出超过 {} 上限", ceiling_text(limits_.max_total)));
    return false;
  }
  return true;
}

void LineReader::over(Result& r, std::string why) {
  r.status = Status::Failed;
  r.error = std::move(why);
  r.over_limit = true;
  pending_.clear();
  pending_.shrink_to_fit();
  scan_from_ = 0;
  ended_ = true;
  fd_.reset();
}

LineReader::Result LineReader::next(std::optional<Deadline> deadline) {
  Result r;
  for (;;) {
    auto nl = pending_.find('\n', scan_from_);
    if (nl != std::string::npos) {
      r.status = Status::Line;
      r.line.assign(pending_, 0, nl);
      if (!r.line.empty() && r.line.back() == '\r') r.line.pop_back();
      pending_.erase(0, nl + 1);
      scan_from_ = 0;
      return r;
    }
    // The bytes so far hold no newline, so the next search starts after them instead of scanning a
    // long line again for each chunk.
    scan_from_ = pending_.size();
    if (pending_.size() > limits_.max_line) {
      over(r, fmt::format("一行输出超过 {} 上限", ceiling_text(limits_.max_line)));
      return r;
    }
    if (ended_) {
      if (pending_.empty()) {
        r.status = Status::End;
        return r;
      }
      r.status = Status::Line;
      r.line = std::move(pending_);
      pending_.clear();
      scan_from_ = 0;
      return r;
    }
    if (!fill(deadline, r)) return r;
  }
}

// Returns the remaining bytes as one string with newlines kept, starting with whatever next() left
// buffered. Here max_line bounds that whole string. The status is Line even when nothing remained.
LineReader::Result LineReader::read_rest() {
  Result r;
  while (!ended_) {
    if (!fill(std::nullopt, r)) {
      if (r.status == Status::End) break;
      return r;
    }
    if (pending_.size() > limits_.max_line) {
      over(r, fmt::format("输出超过 {} 上限", ceiling_text(limits_.max_line)));
      return r;
    }
  }
  r.status = Status::Line;
  r.line = std::move(pending_);
  pending_.clear();
  scan_from_ = 0;
  return r;
}

Done PipeWriter::write_all(std::string_view bytes) {
  std::lock_guard lk(mu_);
  // After close() a write reports the same error text as a pipe whose reader has gone.
  if (!fd_) return fail(os_error_text(EPIPE));
  if (auto ec = platform::write_fd_all(fd_.get(), bytes)) return fail(os_error_text(ec.value()));
  return done();
}

void PipeWriter::close() {
  std::lock_guard lk(mu_);
  fd_.reset();
}

}  // namespace kavi::runtime
