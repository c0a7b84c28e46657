// A writer killed in the middle of an add leaves a readable table holding whole batches only.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace vdb = kavi::vectordb;

namespace {

constexpr std::int32_t kDim = 256;
constexpr std::size_t kBatch = 400;

// Runs only inside the child the test below starts.
TEST(CrashChild, AddsUntilKilled) {
  // An ordinary run of the whole binary has no such variable and skips this endless loop.
  const char* dir = std::getenv("KAVI_VDB_CRASH_DIR");
  if (!dir) GTEST_SKIP() << "only runs as the writer of TableSurvivesAKilledWriter";
  std::mt19937 rng(3);
  auto t = vdb::Connection::connect(dir)->open_table("t");
  for (std::uint32_t i = 0;; ++i) {
    t->add(vdbtest::random_batch(kDim, kBatch, 1000 + i * kBatch, rng));
    // Written only after the first add has returned, so the parent knows that one full batch was
    // committed before it kills.
    if (i == 0) std::ofstream(std::string(dir) + "/.started") << "1";
  }
}

// Starts this same binary as a separate writer process, kills it without warning and reopens the
// table it was writing.
TEST(CrashRecovery, TableSurvivesAKilledWriter) {
  for (int round = 0; round < 3; ++round) {
    vdbtest::TempDir dir;
    std::mt19937 rng(round);
    vdb::Connection::connect(dir.str())->create_table("t", vdbtest::random_batch(kDim, 1, 0, rng));

    std::string filter = "--gtest_filter=CrashChild.AddsUntilKilled";
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.push_back("KAVI_VDB_CRASH_DIR=" + dir.str());
    // Pointers are taken only once env_strings is complete, because a growing vector moves its
    // strings.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(dir.path / ".started") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Waits 30, 100 and 170 ms in the three rounds, so the kill lands at different points of the
    // writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 70 * round));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own";

    auto t = vdb::Connection::connect(dir.str())->open_table("t");
    auto n = t->count_rows();
    EXPECT_GE(n, 1 + kBatch) << "at least the first batch was committed";
    // The table started with one row, so 801 rows pass (800 is two batches), while 1001 would
    // leave 200 rows of a torn batch.
    EXPECT_EQ((n - 1) % kBatch, 0u) << "a batch is there whole or not at all (rows: " << n << ")";
    // Asking for five more than the counted rows would expose rows that the search sees but the
    // count does not.
    auto hits = t->nearest(std::vector<float>(kDim, 0.0f), n + 5);
    EXPECT_EQ(hits.num_rows(), n);
    // And the table still takes writes.
    t->add(vdbtest::random_batch(kDim, 2, 0, rng));
    EXPECT_EQ(t->count_rows(), n + 2);
  }
}

}  // namespace
