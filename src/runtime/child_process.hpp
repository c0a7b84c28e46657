// Child processes with pipes. Every child gets its own process group and dies with the program
// (PR_SET_PDEATHSIG), because on Linux nothing else ends a child when its parent goes away.
// Dropping a Child kills its whole group and reaps it; a child killed by a signal reports
// 128 + the signal as its exit code, so a crash never reads as a clean end.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace kavi::runtime {

// One owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_ = -1;
};

// "No such file or directory (os error 2)": how a system error appears inside our messages.
std::string os_error_text(int err);

// A child's environment, built explicitly: nothing reaches the child unless it is in here.
class Environment {
 public:
  Environment() = default;
  // From "KEY=value" entries; a later entry with the same key wins.
  static Environment from_entries(const std::vector<std::string>& entries);

  std::optional<std::string> get(const std::string& key) const;
  void set(const std::string& key, std::string value) { vars_[key] = std::move(value); }
  void remove(const std::string& key) { vars_.erase(key); }
  bool contains(const std::string& key) const { return vars_.count(key) != 0; }
  std::vector<std::string> entries() const;
  const std::map<std::string, std::string>& vars() const { return vars_; }

 private:
  std::map<std::string, std::string> vars_;
};

enum class Stdio { Inherit, Pipe, Null };

struct Command {
  std::string program;            // a path; no search is made
  std::vector<std::string> args;  // without the program itself
  Environment env;
  std::optional<std::string> cwd;
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
};

// The start failed; what() is the system's error text.
class SpawnError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A running (or ended) child. Safe to kill from one thread while another waits.
class Child {
 public:
  // Starts the command. Throws SpawnError when the program cannot be started.
  static std::unique_ptr<Child> spawn(const Command& cmd);

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t id() const { return pid_; }

  // The parent's ends of the pipes asked for; each can be taken once.
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

  // The exit code when the child has ended, without waiting; nothing while it runs or when the
  // question fails.
  std::optional<int> try_wait();
  // Waits for the end; nothing when the wait fails.
  std::optional<int> wait();
  // Waits at most `limit`; nothing when the child still runs (or the wait failed).
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // Kills the child's whole process group. False when it had already been reaped or the
  // signal could not be sent.
  bool kill();
  // The exit code once known.
  std::optional<int> known_exit() const;

 private:
  Child() = default;
  // Records the exit, kills what is left of the group and reaps the child. Called with mu_ held.
  void finish_locked(int code);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  Fd stdin_, stdout_, stderr_;
  mutable std::mutex mu_;
  bool reaped_ = false;
  std::optional<int> code_;
};

// Makes a write to a pipe whose reader has gone fail with EPIPE instead of ending the program.
void ignore_sigpipe();

// 128 + signal for a child killed by a signal, its exit status otherwise.
int exit_code_from_wait_status(int status);

// Waits for the output pipes of a child and its end under one time limit. Used by the short
// "--version" style runs: everything the child prints is collected, up to a ceiling on both
// streams together, so a child that prints without end cannot fill the program's memory.
inline constexpr std::size_t kCapturedOutputCeiling = 4u << 20;  // 4 MiB
struct CapturedRun {
  enum class Outcome { Exited, TimedOut, ReadFailed, TooLarge };
  Outcome outcome = Outcome::Exited;
  std::optional<int> code;  // set for Exited (nothing when the wait failed)
  std::string out;
  std::string err;
  std::string error;  // for ReadFailed
};
// Starts `cmd` with standard output and error piped and waits under `limit`. A child still
// running at the limit, or one whose output passes `ceiling` bytes (TooLarge: what was read is
// dropped), is killed and reaped before the answer. Throws SpawnError.
CapturedRun run_captured(Command cmd, std::chrono::milliseconds limit, std::size_t ceiling = kCapturedOutputCeiling);
// "4 MiB": a byte ceiling as the messages name it.
std::string ceiling_text(std::size_t bytes);

}  // namespace kavi::runtime
