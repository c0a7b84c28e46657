#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/child_process.hpp"
#include "runtime/line_reader.hpp"

using namespace kavi::runtime;
using namespace std::chrono_literals;

namespace {

Command sh(const std::string& script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  c.env.set("PATH", "/usr/bin:/bin");
  return c;
}

// A process that no longer runs: gone, or a zombie waiting for whoever adopted it.
bool gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool becomes_gone(int pid, std::chrono::milliseconds limit = 3s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return gone(pid);
}

std::string read_all(Fd fd) {
  LineReader r(std::move(fd));
  return r.read_rest().line;
}

struct TempFile {
  std::string path = std::filesystem::temp_directory_path() / ("kavi-child-" + std::to_string(::getpid()) + "-" +
                                                                std::to_string(std::rand()));
  ~TempFile() { std::remove(path.c_str()); }
  int pid() const {
    for (int i = 0; i < 300; ++i) {
      std::ifstream f(path);
      int p = 0;
      if (f >> p) return p;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
};

}  // namespace

TEST(ChildProcess, ExitCodesTellCleanEndsFromCrashes) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -SEGV $$", 128 + SIGSEGV},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    auto child = Child::spawn(sh(c.script));
    auto code = child->wait();
    ASSERT_TRUE(code.has_value()) << c.script;
    EXPECT_EQ(*code, c.code) << c.script;
    // Asking again gives the same answer, without a second reap.
    EXPECT_EQ(child->try_wait(), c.code);
  }
}

TEST(ChildProcess, EnvironmentAndWorkingFolderAreExactlyWhatWasGiven) {
  Command c;
  c.program = "/usr/bin/env";
  c.env.set("ONLY", "this");
  c.env.set("SECOND", "a=b");
  c.out = Stdio::Pipe;
  auto child = Child::spawn(c);
  EXPECT_EQ(read_all(child->take_stdout()), "ONLY=this\nSECOND=a=b\n");
  EXPECT_EQ(child->wait(), 0);

  auto dir = std::filesystem::temp_directory_path().string();
  auto pwd = sh("pwd");
  pwd.cwd = dir;
  pwd.out = Stdio::Pipe;
  auto p = Child::spawn(pwd);
  EXPECT_EQ(read_all(p->take_stdout()), std::filesystem::canonical(dir).string() + "\n");
}

TEST(ChildProcess, StartFailuresCarryTheSystemText) {
  Command c;
  c.program = "/nonexistent/agent";
  try {
    Child::spawn(c);
    FAIL() << "started a missing program";
  } catch (const SpawnError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
  auto bad_cwd = sh("true");
  bad_cwd.cwd = "/nonexistent/folder";
  EXPECT_THROW(Child::spawn(bad_cwd), SpawnError);
}

TEST(ChildProcess, RunsInItsOwnGroupAndDroppingKillsTheWholeGroup) {
  TempFile grandchild;
  auto c = sh("sleep 60 & echo $! > " + grandchild.path + "; echo ready; wait");
  c.out = Stdio::Pipe;
  auto child = Child::spawn(c);
  LineReader out(child->take_stdout());
  ASSERT_EQ(out.next(std::chrono::steady_clock::now() + 5s).line, "ready");
  int leader = child->id();
  EXPECT_EQ(::getpgid(leader), leader);
  int sleeper = grandchild.pid();
  ASSERT_GT(sleeper, 0);
  EXPECT_EQ(::getpgid(sleeper), leader);
  child.reset();
  EXPECT_TRUE(gone(leader));
  EXPECT_TRUE(becomes_gone(sleeper)) << "a process the child started outlived the dropped handle";
}

TEST(ChildProcess, KillEndsARunningChildWithASignalCode) {
  auto child = Child::spawn(sh("exec sleep 60"));
  EXPECT_FALSE(child->try_wait().has_value());
  EXPECT_FALSE(child->wait_for(50ms).has_value());
  EXPECT_TRUE(child->kill());
  EXPECT_EQ(child->wait(), 128 + SIGKILL);
  EXPECT_FALSE(child->kill()) << "a reaped child cannot be killed again";
}

TEST(ChildProcess, WaitForReturnsOnceTheChildEnds) {
  auto child = Child::spawn(sh("sleep 0.2; exit 4"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(child->wait_for(10s), 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(CapturedRun, CollectsBothStreamsAndTheCode) {
  auto run = run_captured(sh("printf 'out\\n'; printf 'err' >&2; exit 2"), 5s);
  EXPECT_EQ(run.outcome, CapturedRun::Outcome::Exited);
  EXPECT_EQ(run.out, "out\n");
  EXPECT_EQ(run.err, "err");
  EXPECT_EQ(run.code, 2);
}

TEST(CapturedRun, AChildPastItsLimitIsKilledAndReaped) {
  // Holding the pipes open or merely not exiting: both must end at the limit.
  for (const char* tail : {"exec sleep 60", "exec sleep 60 >/dev/null 2>&1"}) {
    TempFile pidfile;
    auto start = std::chrono::steady_clock::now();
    auto run = run_captured(sh("echo $$ > " + pidfile.path + "; " + tail), 400ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.outcome, CapturedRun::Outcome::TimedOut) << tail;
    EXPECT_LT(took, 3s) << tail;
    int pid = pidfile.pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone(pid)) << tail << ": the timed-out child was left running";
  }
}

TEST(CapturedRun, EndlessOutputEndsAtTheCeilingWithTheChildGone) {
  // One line without end, and short lines without end, on either stream.
  for (const char* printer : {"cat /dev/zero", "yes", "yes >&2"}) {
    TempFile pidfile;
    auto start = std::chrono::steady_clock::now();
    auto run = run_captured(sh("echo $$ > " + pidfile.path + "; exec " + printer), 20s, 1u << 20);
    EXPECT_EQ(run.outcome, CapturedRun::Outcome::TooLarge) << printer;
    EXPECT_TRUE(run.out.empty() && run.err.empty()) << printer;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << printer;
    int pid = pidfile.pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(becomes_gone(pid)) << printer << ": the child was left printing";
  }
  // Exactly at the ceiling is still an answer.
  auto at = run_captured(sh("head -c 1024 /dev/zero"), 5s, 1024);
  EXPECT_EQ(at.outcome, CapturedRun::Outcome::Exited);
  EXPECT_EQ(at.out.size(), 1024u);
  EXPECT_EQ(ceiling_text(4u << 20), "4 MiB");
  EXPECT_EQ(ceiling_text(64u << 10), "64 KiB");
}

namespace {
struct PipePair {
  Fd r, w;
  PipePair() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = Fd(fds[0]);
    w = Fd(fds[1]);
  }
  void put(const std::string& s) { ASSERT_EQ(::write(w.get(), s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};
}  // namespace

TEST(LineReader, StripsLineEndsAndKeepsTheLastLineWithoutOne) {
  PipePair p;
  p.put("a\r\nb\n\n\rc\r\nlast");
  p.w.reset();
  LineReader r(std::move(p.r), 3);  // a tiny buffer: lines span several reads
  std::vector<std::string> lines;
  for (;;) {
    auto x = r.next();
    if (x.status != LineReader::Status::Line) {
      EXPECT_EQ(x.status, LineReader::Status::End);
      break;
    }
    lines.push_back(x.line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "\rc", "last"}));
}

TEST(LineReader, ADeadlineKeepsThePartialLineForTheNextCall) {
  PipePair p;
  LineReader r(std::move(p.r));
  p.put("par");
  auto first = r.next(std::chrono::steady_clock::now() + 100ms);
  EXPECT_EQ(first.status, LineReader::Status::TimedOut);
  p.put("tial\n");
  auto second = r.next(std::chrono::steady_clock::now() + 2s);
  EXPECT_EQ(second.status, LineReader::Status::Line);
  EXPECT_EQ(second.line, "partial");
}

TEST(PipeWriter, AClosedReaderGivesAnErrorNotASignal) {
  PipePair p;
  p.r.reset();
  PipeWriter w(std::move(p.w));
  auto written = w.write_all("hello");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

TEST(LineReader, CeilingsOnOneLineAndOnTheWholeStream) {
  ignore_sigpipe();
  struct Case {
    const char* what;
    std::string input;
    LineLimits limits;
    std::vector<std::string> lines;  // delivered before the failure
    std::string error;               // "" = the stream ends normally
  } cases[] = {
      {"lines within the line ceiling", "12345678\nabc\n", {8, 0}, {"12345678", "abc"}, ""},
      {"a line past it", "ok\n123456789", {8, 0}, {"ok"}, "一行输出超过 8 字节 上限"},
      {"past it without a line end at all", std::string(100, 'x'), {8, 0}, {}, "一行输出超过 8 字节 上限"},
      {"many short lines past the stream ceiling", std::string(2000, '\n'), {8, 1024}, {}, "输出超过 1 KiB 上限"},
      {"the whole stream at its ceiling", std::string(1024, '\n'), {8, 1024}, {}, ""},
  };
  for (const auto& c : cases) {
    PipePair p;
    std::thread writer([&] {
      std::size_t sent = 0;
      while (sent < c.input.size()) {
        auto n = ::write(p.w.get(), c.input.data() + sent, c.input.size() - sent);
        if (n <= 0) break;  // the reader stopped: the writer sees a closed pipe
        sent += static_cast<std::size_t>(n);
      }
      p.w.reset();
    });
    LineReader r(std::move(p.r), 16, c.limits);
    std::vector<std::string> lines;
    LineReader::Result x;
    for (;;) {
      x = r.next();
      if (x.status != LineReader::Status::Line) break;
      if (!x.line.empty()) lines.push_back(x.line);
    }
    writer.join();
    EXPECT_EQ(lines, c.lines) << c.what;
    if (c.error.empty()) {
      EXPECT_EQ(x.status, LineReader::Status::End) << c.what << ": " << x.error;
    } else {
      EXPECT_EQ(x.status, LineReader::Status::Failed) << c.what;
      EXPECT_TRUE(x.over_limit) << c.what;
      EXPECT_EQ(x.error, c.error) << c.what;
      EXPECT_EQ(r.next().status, LineReader::Status::End) << c.what << ": a reader past its ceiling reads no more";
    }
  }
}
