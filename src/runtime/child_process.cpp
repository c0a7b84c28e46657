/*
 * Starts, watches and ends child processes. Child::spawn prepares arguments, environment and
 * pipes, has the Spawner thread fork, and learns through a close-on-exec report pipe whether exec
 * worked. The wait methods first peek at the exit without reaping; finish_locked then kills the
 * rest of the group and reaps the leader, in that order, so the group id still belongs to this
 * child when it is signalled. mu_ guards reaped_ and code_, and no signal is sent once reaped_ is
 * set. run_captured builds on this to collect output under a deadline.
 */
#include "runtime/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kavi::runtime {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed before the new one is taken over; the self-assignment check
    // above keeps an Fd from closing its own.
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Environment Environment::from_entries(const std::vector<std::string>& entries) {
  Environment e;
  for (const auto& s : entries) {
    auto eq = s.find('=');
    // An entry without "=" or with an empty name cannot be passed on faithfully.
    if (eq == std::string::npos || eq == 0) continue;
    // Splits at the first "=", so "A=b=c" becomes the key "A" with the value "b=c".
    e.vars_[s.substr(0, eq)] = s.substr(eq + 1);
  }
  return e;
}

std::optional<std::string> Environment::get(const std::string& key) const {
  auto it = vars_.find(key);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

int exit_code_from_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

namespace {

// PR_SET_PDEATHSIG fires when the *thread* that forked ends, not the process. Every fork
// therefore happens on this one thread, which lives as long as the program.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // leaked: children may be started during exit
    return *s;
  }
  // Runs f on the spawner thread and blocks until its result is there; an exception from f is
  // rethrown here by get(). A job must not call run() itself: the only thread that could serve the
  // inner call would be waiting for it.
  template <class F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    {
      std::lock_guard lk(mu_);
      // The queued job refers to the local task, which works because get() below holds this frame
      // until the result is set.
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return fut.get();
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock, so other threads can queue jobs while a fork is under way.
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

void ignore_sigpipe() {
  // The static initialiser runs once, however many threads call. The setting holds for the whole
  // process; child_side puts the default back for children.
  static const bool done = [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
    return true;
  }();
  (void)done;
}

namespace {

struct Pipe {
  Fd read, write;
};

Pipe make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps these ends out of other children. A stray copy of a write end would hold back
  // end-of-file from the reader.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(os_error_text(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

struct Forked {
  pid_t pid = -1;
  int err = 0;
};

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void child_side(pid_t parent, int report_fd, const int (&fds)[3], const char* cwd, const char* program,
                             char* const* argv, char* const* envp) {
  // Handlers are reset by exec, ignored signals and the mask are not: give the child a clean slate.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    ::sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  auto fail = [&](int e) {
    // The errno value travels to spawn() through the report pipe, which reads it as a failed
    // start.
    ssize_t w = ::write(report_fd, &e, sizeof e);
    (void)w;
    ::_exit(127);
  };
  if (::setpgid(0, 0) != 0) fail(errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // Checked after prctl, because a parent that ended before the death signal was armed would not
  // trigger it.
  if (::getppid() != parent) ::_exit(127);  // the program ended before we got here
  for (int target = 0; target < 3; ++target) {
    int fd = fds[target];
    if (fd < 0) continue;
    if (fd == target) {
      // dup2 onto the same number does nothing and would leave close-on-exec set, so the stream
      // would vanish at exec. In the other branch the duplicate starts without the flag.
      int fl = ::fcntl(fd, F_GETFD);
      if (fl < 0 || ::fcntl(fd, F_SETFD, fl & ~FD_CLOEXEC) < 0) fail(errno);
    } else if (::dup2(fd, target) < 0) {
      fail(errno);
    }
  }
  if (cwd && ::chdir(cwd) != 0) fail(errno);
  ::execve(program, argv, envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

std::unique_ptr<Child> Child::spawn(const Command& cmd) {
  ignore_sigpipe();

  // Everything the child side needs is prepared here, before the fork.
  std::vector<std::string> arg_store;
  arg_store.push_back(cmd.program);
  for (const auto& a : cmd.args) arg_store.push_back(a);
  // Pointers are taken only after arg_store is complete: a later push_back could move the strings
  // and leave them dangling. The final null ends the list for execve.
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_store = cmd.env.entries();
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd_store = cmd.cwd.value_or("");
  // An absent cwd keeps the program's directory. One that is set but empty reaches chdir and makes
  // the start fail.
  const char* cwd = cmd.cwd ? cwd_store.c_str() : nullptr;

  std::unique_ptr<Child> child(new Child());
  Fd null_fd;
  auto need_null = cmd.in == Stdio::Null || cmd.out == Stdio::Null || cmd.err == Stdio::Null;
  if (need_null) {
    null_fd = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) throw SpawnError(os_error_text(errno));
  }
  int child_fds[3] = {-1, -1, -1};
  Fd child_ends[3];
  // Leaves -1 for an inherited stream, which child_side skips. For a pipe, the child reads from
  // its stdin and writes to the other two, so the ends are handed out the opposite way for target
  // 0.
  auto setup = [&](Stdio s, int target, Fd& parent_end) {
    if (s == Stdio::Null) {
      child_fds[target] = null_fd.get();
    } else if (s == Stdio::Pipe) {
      Pipe p = make_pipe();
      if (target == 0) {
        child_ends[target] = std::move(p.read);
        parent_end = std::move(p.write);
      } else {
        child_ends[target] = std::move(p.write);
        parent_end = std::move(p.read);
      }
      child_fds[target] = child_ends[target].get();
    }
  };
  setup(cmd.in, 0, child->stdin_);
  setup(cmd.out, 1, child->stdout_);
  setup(cmd.err, 2, child->stderr_);
  Pipe report = make_pipe();

  const char* program = arg_store[0].c_str();
  char* const* argv_p = argv.data();
  char* const* envp_p = envp.data();
  int report_w = report.write.get();
  pid_t parent = ::getpid();

  Forked forked = Spawner::instance().run([&]() -> Forked {
    pid_t pid = ::fork();
    if (pid < 0) return Forked{-1, errno};
    if (pid == 0) child_side(parent, report_w, child_fds, cwd, program, argv_p, envp_p);
    // Also from this side, so a kill right after the start already reaches the group.
    ::setpgid(pid, pid);
    return Forked{pid, 0};
  });
  if (forked.pid < 0) throw SpawnError(os_error_text(forked.err));

  // The parent must drop its copies of the child's ends, or its reads from stdout and stderr would
  // not reach end-of-file. The same holds for the report pipe: the read below would block forever
  // after a successful exec.
  for (auto& e : child_ends) e.reset();
  report.write.reset();
  child->pid_ = forked.pid;
  // The child has not been reaped yet, so the pid still names it. If the call fails, pidfd_ is -1
  // and wait_for falls back to short sleeps.
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, forked.pid, 0));

  int child_errno = 0;
  ssize_t n;
  do {
    // A successful exec closes the write end and gives 0 bytes; a failed step in the child gives a
    // whole int.
    n = ::read(report.read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    // exec failed: the child has already exited; reap it and report why.
    int status = 0;
    while (::waitpid(forked.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Set before the throw, as the throw destroys child and its destructor would otherwise signal
    // and wait for a pid that is gone.
    child->reaped_ = true;
    child->code_ = exit_code_from_wait_status(status);
    throw SpawnError(os_error_text(child_errno));
  }
  return child;
}

Child::~Child() {
  {
    std::lock_guard lk(mu_);
    // Skipped once reaped, because the system may have given the pid to another process by then.
    if (!reaped_ && pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid_, &status, 0);
      } while (r < 0 && errno == EINTR);
      reaped_ = true;
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

void Child::finish_locked(int code) {
  if (reaped_) return;
  // The leader is still a zombie, so its process-group id cannot have been reused yet.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  code_ = code;
}

namespace {
// Peeks at the child's end without reaping it. 1: ended (code set), 0: running, -1: failed.
int peek_exit(pid_t pid, int flags, int& code) {
  siginfo_t info{};
  int r;
  do {
    // WNOWAIT leaves the zombie in place, which keeps the pid reserved until finish_locked reaps
    // it.
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | flags);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  // With WNOHANG, waitid also succeeds when nothing has ended; si_pid then stays 0.
  if (info.si_pid == 0) return 0;
  if (info.si_code == CLD_EXITED)
    code = info.si_status;
  else
    code = 128 + info.si_status;
  return 1;
}
}  // namespace

std::optional<int> Child::try_wait() {
  std::lock_guard lk(mu_);
  if (reaped_) return code_;
  int code = 0;
  if (peek_exit(pid_, WNOHANG, code) != 1) return std::nullopt;
  finish_locked(code);
  return code_;
}

std::optional<int> Child::wait() {
  {
    std::lock_guard lk(mu_);
    if (reaped_) return code_;
  }
  int code = 0;
  // Blocks without the lock, so kill() stays possible meanwhile.
  int r = peek_exit(pid_, 0, code);
  std::lock_guard lk(mu_);
  // Another thread may have reaped the child during the unlocked wait. Its recorded code counts
  // then, even if this peek failed because the child was gone.
  if (reaped_) return code_;
  if (r != 1) return std::nullopt;
  finish_locked(code);
  return code_;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto c = try_wait()) return c;
    {
      std::lock_guard lk(mu_);
      if (reaped_) return code_;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (pidfd_ >= 0) {
      // The cast cuts 0.4 ms down to 0, so 1 is added to keep the loop from spinning just before
      // the deadline. The pidfd becomes readable when the child ends; the cap makes the loop look
      // again at least about once a second.
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left + 1, 5)));
    }
  }
}

bool Child::kill() {
  std::lock_guard lk(mu_);
  if (reaped_) return false;
  // Only sends the signal. The child stays unreaped until a wait method or the destructor collects
  // it.
  bool group = ::kill(-pid_, SIGKILL) == 0;
  bool leader = ::kill(pid_, SIGKILL) == 0;
  return group || leader;
}

std::optional<int> Child::known_exit() const {
  std::lock_guard lk(mu_);
  // Does not ask the system: an ended child stays unknown here until a wait method has recorded
  // its code.
  return code_;
}

std::string ceiling_text(std::size_t bytes) {
  // Units are used only for exact multiples: 4194304 gives "4 MiB" and 2048 gives "2 KiB", but
  // 1536 stays in bytes.
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} 字节", bytes);
}

CapturedRun run_captured(Command cmd, std::chrono::milliseconds limit, std::size_t ceiling) {
  cmd.out = Stdio::Pipe;
  cmd.err = Stdio::Pipe;
  // Taken before the spawn, so the time to start the child counts against the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto child = Child::spawn(cmd);
  Fd out = child->take_stdout();
  Fd err = child->take_stderr();
  CapturedRun run;
  char buf[8192];
  // Both pipes are drained together, since a child blocked on a full stderr would not finish its
  // stdout. The loop ends when both reach end-of-file, which also needs any descendant holding
  // them to close them.
  while (out || err) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      run.outcome = CapturedRun::Outcome::TimedOut;
      return run;  // dropping the child kills and reaps it
    }
    pollfd fds[2];
    int n = 0;
    Fd* owners[2];
    if (out) {
      fds[n] = {out.get(), POLLIN, 0};
      owners[n++] = &out;
    }
    if (err) {
      fds[n] = {err.get(), POLLIN, 0};
      owners[n++] = &err;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      run.outcome = CapturedRun::Outcome::ReadFailed;
      run.error = os_error_text(errno);
      return run;
    }
    for (int i = 0; i < n; ++i) {
      // A hang-up sets revents too, so the read below sees the 0 bytes that close this stream.
      if (!fds[i].revents) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        run.outcome = CapturedRun::Outcome::ReadFailed;
        run.error = os_error_text(errno);
        return run;
      }
      if (got == 0) {
        owners[i]->reset();
        continue;
      }
      (owners[i] == &out ? run.out : run.err).append(buf, static_cast<std::size_t>(got));
      if (run.out.size() + run.err.size() > ceiling) {
        run = CapturedRun{};
        run.outcome = CapturedRun::Outcome::TooLarge;
        return run;  // dropping the child kills and reaps it
      }
    }
  }
  auto now = std::chrono::steady_clock::now();
  auto left = now >= deadline ? std::chrono::milliseconds(0)
                              : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  // Closed pipes do not prove that the child has ended. With no time left, wait_for still checks
  // once before giving up.
  auto code = child->wait_for(left);
  if (!code) {
    run.outcome = CapturedRun::Outcome::TimedOut;
    return run;
  }
  run.code = code;
  return run;
}

}  // namespace kavi::runtime
