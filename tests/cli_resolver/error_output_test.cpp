// An agent's error output: logged redacted line by line and kept for the caller, up to a ceiling
// past which it is still read (so the agent never blocks) but neither logged nor kept.
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "cli_resolver/agent_process.hpp"

using namespace kavi;

TEST(ErrorOutput, KeptAndLoggedUpToItsCeilingThenOnlyRead) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 4,000 lines of 100 bytes: 400 KB, six times what is kept; the writer must get to its end.
  std::string line(99, 'w');
  line += '\n';
  std::thread writer([fd = fds[1], line] {
    for (int i = 0; i < 4000; ++i)
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    ssize_t n = ::write(fd, "Authorization: Bearer late\n", 27);
    (void)n;
    ::close(fd);
  });
  ::testing::internal::CaptureStderr();
  auto kept = cli_resolver::pump_error_output(runtime::Fd(fds[0]), "agent stderr");
  std::string log = ::testing::internal::GetCapturedStderr();
  writer.join();
  EXPECT_LE(kept.size(), cli_resolver::kErrorOutputKept);
  EXPECT_GT(kept.size(), cli_resolver::kErrorOutputKept - line.size());
  EXPECT_EQ(kept.substr(0, line.size()), line);
  std::size_t logged = 0;
  for (std::size_t at = 0; (at = log.find("[agent stderr] www", at)) != std::string::npos; ++at) ++logged;
  EXPECT_EQ(logged, kept.size() / line.size());
  EXPECT_NE(log.find("[agent stderr] 错误输出超过 64 KiB 上限，其余内容不再记录"), std::string::npos);
  EXPECT_EQ(log.find("late"), std::string::npos);
}
