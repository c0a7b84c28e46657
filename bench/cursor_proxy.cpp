// The reuse path of cursor_proxy_ensure, which the page runs before every Cursor request, against
// a cursor_proxy_status call (one health check) in the same run, both on the same running proxy:
// the fake proxy of the end-to-end tests, in a temporary home. Rounds alternate so a busy machine
// slows both alike. Prints the ratio of the medians; the target is at most 2, with no process
// started by the reuse calls. Run from the repository's root.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_kit.hpp"
#include "cli_resolver/cli_resolver.hpp"
#include "commands/cursor_cli/agent_config.hpp"
#include "commands/cursor_cli/proxy.hpp"

namespace fs = std::filesystem;
using namespace kavi::cursor_cli;
using Clock = std::chrono::steady_clock;

int main() {
  std::string fake = fs::absolute("e2e/fakes/fake-cursor-proxy.cjs").string();
  if (!fs::exists(fake)) {
    std::fprintf(stderr, "run from the repository's root (no %s)\n", fake.c_str());
    return 2;
  }
  std::string tmpl = (fs::temp_directory_path() / "kavi-bench-cursor-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  std::string home = ::mkdtemp(buf.data());
  std::string record = home + "/proxy.log";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("CURSOR_API_PROXY_BIN", fake.c_str(), 1);
  ::setenv("FAKE_PROXY_RECORD", record.c_str(), 1);
  ::unsetenv("FAKE_PROXY_MODE");
  kavi::cli_resolver::cli_path_cache().clear();
  auto dirs = cursor_proxy_dirs();
  if (!dirs) {
    std::fprintf(stderr, "%s\n", dirs.error().c_str());
    return 2;
  }
  // The workspace counts as trusted: no agent is needed for the proxy's reuse path.
  std::ofstream(dirs.value().agent + "/.kavi-workspace-trusted").close();

  CursorProxyState state;
  auto first = cursor_proxy_ensure(state, false, std::nullopt);
  if (!first) {
    std::fprintf(stderr, "the proxy did not start: %s\n", first.error().c_str());
    return 2;
  }
  auto starts = [&] {
    std::ifstream in(record);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      if (line.find("\"role\":\"main\"") != std::string::npos) ++n;
    return n;
  };
  int started = starts();

  const int kRounds = kavi::bench::sized(200, 20);
  std::vector<double> reuse, status;
  bool all_ok = true;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    auto r = cursor_proxy_ensure(state, false, std::nullopt);
    auto t1 = Clock::now();
    auto s = cursor_proxy_status(state);
    auto t2 = Clock::now();
    all_ok = all_ok && r.ok() && s.healthy;
    reuse.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    status.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  stop_cursor_proxy_child(state);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double ratio = median(reuse) / median(status);
  int extra = starts() - started;
  std::printf("cursor_proxy_ensure (reuse) median %.0f us, cursor_proxy_status median %.0f us, ratio %.2f (target <= 2), "
              "processes started by reuse: %d\n",
              median(reuse), median(status), ratio, extra);
  kavi::bench::figure("cursor proxy reuse", ratio, "cursor_proxy_status (one health check)", "<= 2");
  std::error_code ec;
  fs::remove_all(home, ec);
  // A slow round is a figure; a failed call or a process started by reuse is a fault.
  if (!all_ok) std::fprintf(stderr, "a reuse or status call failed\n");
  if (extra != 0) std::fprintf(stderr, "the reuse path started %d processes\n", extra);
  return all_ok && extra == 0 ? 0 : 1;
}
