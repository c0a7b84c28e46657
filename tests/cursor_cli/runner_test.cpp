// The agent runner, the version probe, the workspace trust and the detection, about and update
// commands, against the fake `agent` on a temporary PATH and HOME.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "cli_resolver/cli_resolver.hpp"
#include "commands/cursor_cli/agent_commands.hpp"
#include "commands/cursor_cli/agent_run.hpp"
#include "cursor_cli/cursor_fixture.hpp"

using namespace kavi;
using namespace kavi::cursor_cli;
using namespace kavi::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A wide limit for runs that should end by themselves, so a loaded machine does not turn them into
// time-outs. Tests about time-outs pass their own shorter limit or wait for the probe's five
// seconds.
constexpr auto kRun = std::chrono::milliseconds(20000);

// Runs `print-env` through the real runner and parses the JSON it prints. The test therefore sees
// the environment the child received, not the one set in the test process. The unnamed parameter
// is not read; it makes the caller hold a live fixture, so that `agent` resolves to the fake.
json child_env(FakeCursor&, const std::optional<std::string>& config_dir = std::nullopt) {
  auto r = run_agent_command(kRun, {"print-env"}, config_dir);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return json::parse(r.value().output);
}

}  // namespace

TEST(CursorResolver, FindsAgentOnPathAndNamesItWhenMissing) {
  FakeCursor f;
  auto found = cli_resolver::resolve_agent_program();
  ASSERT_TRUE(found);
  EXPECT_EQ(found.value(), f.bin() + "/agent");

  std::filesystem::remove(f.bin() + "/agent");
  // The successful lookup above may have left its path in the cache, so the cache is cleared after
  // the file is removed. The next call then has to search PATH again.
  cli_resolver::cli_path_cache().clear();
  auto missing = cli_resolver::resolve_agent_program();
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.error(), "`agent` not found on PATH");
  // The other programs are still found as before.
  EXPECT_TRUE(cli_resolver::resolve_claude_program());
  EXPECT_TRUE(cli_resolver::resolve_codex_program());
}

// In the `streams` rows the arguments are the text for standard output, the text for error output
// and the exit code. Each stream is trimmed first and the two are then joined by one newline: "  a
// \n" and "\n b\t" become "a" and "b", giving "a\nb". An empty stream adds no newline, so " warn "
// alone gives "warn".
TEST(CursorRunner, OutputsAndOutcomes) {
  FakeCursor f;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool success;
    std::string output;
  } cases[] = {
      {"both streams joined", {"streams", "a", "b", "0"}, true, "a\nb"},
      {"white space trimmed before joining", {"streams", "  a \n", "\n b\t", "0"}, true, "a\nb"},
      {"only error output", {"streams", "", " warn ", "0"}, true, "warn"},
      {"only standard output", {"streams", "out\n", "", "0"}, true, "out"},
      {"nothing printed", {"streams", "", "", "0"}, true, ""},
      {"non-zero exit is an answer, not a failure", {"streams", "", "boom", "7"}, false, "boom"},
      {"invalid UTF-8 replaced, never rejected", {"print-bytes"}, false, ""},
  };
  for (const auto& c : cases) {
    if (c.args[0] == std::string("print-bytes")) continue;  // covered below with a real byte stream
    auto r = run_agent_command(kRun, c.args, std::nullopt);
    // Two levels of result are kept apart: ok() says the agent was started and ended within the
    // limit, while `success` reflects its exit code. Exit code 7 with "boom" is therefore ok with
    // success false, and the error text is found in `output`.
    ASSERT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error());
    EXPECT_EQ(r.value().success, c.success) << c.what;
    EXPECT_EQ(r.value().output, c.output) << c.what;
    EXPECT_EQ(r.value().program, f.bin() + "/agent") << c.what;
  }
  // Bytes that are not UTF-8 come back as replacement characters.
  auto r = run_agent_command(kRun, {"streams", "ok \xff\xfe", "", "0"}, std::nullopt);
  ASSERT_TRUE(r.ok());
  // Each bad byte becomes its own U+FFFD, which is EF BF BD in UTF-8, so \xff\xfe gives two of
  // them. The blank after "ok" stays because it is no longer at the end of the text.
  EXPECT_EQ(r.value().output, "ok \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(CursorRunner, MissingAgentAndStartFailures) {
  FakeCursor f;
  std::filesystem::remove(f.bin() + "/agent");
  auto r = run_agent_command(kRun, {"about"}, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "`agent` not found on PATH");

  // A file that is found but cannot be executed.
  write_text(f.bin() + "/agent", "#!/nonexistent/interpreter\n", true);
  // The file exists again, so the state left by the failed lookup is dropped. Resolving now
  // succeeds and the failure comes from starting the program, which has its own message.
  cli_resolver::cli_path_cache().clear();
  auto bad = run_agent_command(kRun, {"about", "--format", "json"}, std::nullopt);
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix. Only the part up to the colon is compared, because
  // the reason after it comes from the system.
  EXPECT_EQ(bad.error().rfind("Failed to spawn `agent about --format json`: ", 0), 0u) << bad.error();
}

TEST(CursorRunner, TimeOutAnswersAtTheLimitAndLeavesNoProcess) {
  FakeCursor f;
  f.set("FAKE_CURSOR_TRUST", "hang");
  auto start = std::chrono::steady_clock::now();
  // Long enough for the fake to start its helper even on a loaded machine.
  auto r = run_agent_command(3s, {"--trust", "--workspace", "/w", "-p", "ok"}, std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "`agent --trust --workspace /w -p ok` timed out");
  // The lower bound shows that the run was given its whole limit. The upper one leaves five
  // seconds for killing and collecting the processes on a slow machine, yet still catches a runner
  // that waits for the hanging child.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 8s);
  // The number of pids is asserted before asking whether they are gone, since an empty list would
  // prove nothing. Two are expected because the helper is a process of its own: ending only the
  // agent would leave it behind.
  auto pids = wait_pids(f.pidfile(), 2, 2s);
  ASSERT_EQ(pids.size(), 2u) << "the hanging agent and its helper";
  EXPECT_TRUE(all_gone(pids)) << "a timed-out run must not leave the agent or its helper running";
}

TEST(CursorRunner, ChildEnvironment) {
  FakeCursor f;
  f.set("CURSOR_CONFIG_DIR", "/inherited/config");
  f.set("CURSOR_BRIDGE_CHAT_ONLY_WORKSPACE", "true");
  // One upper-case and one lower-case name are set, since programs read both spellings. The loop
  // below checks three proxy variables in both spellings.
  f.set("HTTPS_PROXY", "http://proxy.invalid:1");
  f.set("http_proxy", "http://proxy.invalid:2");
  f.set("NO_PROXY", "localhost");
  // The blanks around the key are deliberate: the child must see "key-from-env" without them.
  f.set("CURSOR_API_KEY", "  key-from-env ");
  f.set("CURSOR_AUTH_TOKEN", "token-1");

  auto env = child_env(f);
  EXPECT_FALSE(env.contains("CURSOR_CONFIG_DIR")) << "an inherited configuration folder never reaches about/update";
  EXPECT_FALSE(env.contains("CURSOR_BRIDGE_CHAT_ONLY_WORKSPACE"));
  for (const char* k : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    EXPECT_FALSE(env.contains(k)) << k;
  EXPECT_EQ(env.value("CURSOR_API_KEY", ""), "key-from-env");
  EXPECT_EQ(env.value("CURSOR_AUTH_TOKEN", ""), "token-1");
  // This test does not set the variable itself, unlike the key and the token above.
  EXPECT_EQ(env.value("AGENT_CLI_CREDENTIAL_STORE", ""), "file");
  EXPECT_EQ(env.value("HOME", ""), f.home());

  // CURSOR_CONFIG_DIR is still set to /inherited/config here, so the folder given as an argument
  // must replace the inherited one. The blank in its name shows that the value arrives whole.
  auto with_dir = child_env(f, std::string("/my/agent dir"));
  EXPECT_EQ(with_dir.value("CURSOR_CONFIG_DIR", ""), "/my/agent dir");
}

// A failing `--version` still counts as installed, with the path known and the version null. The
// error is then the agent's own message if it printed one, otherwise a sentence with the exit
// code. A successful run always has a version here: it may come from error output, and the `empty`
// scenario answers "agent".
TEST(CursorProbe, VersionRecordCases) {
  FakeCursor f;
  struct Case {
    const char* scenario;
    bool installed;
    std::optional<std::string> version;
    std::optional<std::string> error;
  } cases[] = {
      {"ok", true, "2026.01.15-a1b2", std::nullopt},
      {"empty", true, "agent", std::nullopt},
      {"stderr-only", true, "2026.02.01-e5f6", std::nullopt},
      {"silent-fail", true, std::nullopt, "`agent --version` exited with exit code: 1"},
      {"stderr-fail", true, std::nullopt, "agent: broken install"},
  };
  for (const auto& c : cases) {
    // The fake takes its scenario from the environment on each run, so one fixture serves all rows
    // and no cached path has to be cleared between them.
    f.set("FAKE_CURSOR_VERSION", c.scenario);
    auto p = agent_version_probe();
    EXPECT_EQ(p.installed, c.installed) << c.scenario;
    EXPECT_EQ(p.version, c.version) << c.scenario;
    EXPECT_EQ(p.error, c.error) << c.scenario;
    EXPECT_EQ(p.path, f.bin() + "/agent") << c.scenario;
  }
}

TEST(CursorProbe, MissingAgentAndTheFiveSecondLimit) {
  FakeCursor f;
  std::filesystem::remove(f.bin() + "/agent");
  auto missing = agent_version_probe();
  EXPECT_FALSE(missing.installed);
  // With no agent there is no path to report. The hanging agent below differs: it was found, so it
  // stays installed although its version is unknown.
  EXPECT_EQ(missing.path, std::nullopt);
  EXPECT_EQ(missing.error, "`agent` not found on PATH");

  std::filesystem::create_symlink(fakes_dir() + "/fake-cursor-agent.cjs", f.bin() + "/agent");
  cli_resolver::cli_path_cache().clear();
  f.set("FAKE_CURSOR_VERSION", "hang");
  auto start = std::chrono::steady_clock::now();
  // The probe is called without a limit, so this test really waits out the five seconds. The error
  // names that limit, unlike the plain "timed out" of run_agent_command.
  auto hung = agent_version_probe();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(hung.installed);
  EXPECT_EQ(hung.error, "`agent --version` timed out after 5s");
  EXPECT_EQ(hung.version, std::nullopt);
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(all_gone(read_pids(f.pidfile())));
}

TEST(CursorCommands, DetectAnswersFiveKeysWithModelNull) {
  FakeCursor f;
  auto r = call_raw("cursor_cli_detect", json::object());
  ASSERT_TRUE(r.ok) << r.raw;
  // The raw text is compared, which fixes the key order and requires unknown values to be written
  // as null instead of being left out. The literal is split only to insert the temporary folder.
  EXPECT_EQ(r.raw, R"({"installed":true,"version":"2026.01.15-a1b2","path":")" + f.bin() +
                       R"(/agent","model":null,"error":null})");

  std::filesystem::remove(f.bin() + "/agent");
  cli_resolver::cli_path_cache().clear();
  auto gone = call_raw("cursor_cli_detect", json::object());
  ASSERT_TRUE(gone.ok) << "a missing agent is an answer, never a rejection";
  EXPECT_EQ(gone.raw, R"({"installed":false,"version":null,"path":null,"model":null,"error":"`agent` not found on PATH"})");
}

TEST(CursorCommands, AboutCases) {
  FakeCursor f;
  std::string path = f.bin() + "/agent";
  struct Case {
    const char* scenario;
    // The members are in the order installed, version, latest status, latest version, path, error.
    // When no version can be read, the path is empty too and the printed text becomes the error:
    // "{}" is quoted as it is, and two objects are quoted whole because together they are not one
    // JSON document. Empty output leaves nothing to quote, so a fixed sentence is used. A failing
    // run with a readable object keeps its values and reports the output as error as well.
    CursorAboutResult want;
  } cases[] = {
      {"ok", {true, "2026.01.15", "update_available", "2026.02.01", path, std::nullopt}},
      {"empty-object", {true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "{}"}},
      {"failing-with-object",
       {true, "2026.01.15", "update_available", "2026.02.01", path,
        R"({"cliVersion":"2026.01.15","latestStatus":"update_available","latestVersion":"2026.02.01"})"}},
      {"two-objects", {true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "{\"cliVersion\":\"1\"}\n{\"cliVersion\":\"2\"}"}},
      {"empty", {true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "`agent about --format json` returned no version"}},
  };
  for (const auto& c : cases) {
    f.set("FAKE_CURSOR_ABOUT", c.scenario);
    auto got = cursor_cli_about();
    // Both records go through the same writer, so one comparison covers all members and a mismatch
    // is shown as readable JSON.
    EXPECT_EQ(cursor_cli_about_json(got).dump(), cursor_cli_about_json(c.want).dump()) << c.scenario;
  }
  // The agent ran with the about arguments and without the bridge's configuration folder.
  EXPECT_EQ(f.runs().back(), (std::vector<std::string>{"about", "--format", "json"}));

  std::filesystem::remove(path);
  cli_resolver::cli_path_cache().clear();
  auto r = call_raw("cursor_cli_about", json::object());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.raw, R"({"installed":false,"version":null,"latest_status":null,"latest_version":null,"path":null,"error":"`agent` not found on PATH"})");
}

TEST(CursorCommands, AboutAtItsLimitLeavesNoProcess) {
  FakeCursor f;
  f.set("FAKE_CURSOR_ABOUT", "hang");
  AgentCommandLimits limits;
  limits.about = 800ms;
  auto r = cursor_cli_about(limits);
  // A time-out here answers installed false, whereas agent_version_probe keeps installed true for
  // a hanging agent. Callers must not treat the two alike.
  EXPECT_FALSE(r.installed);
  EXPECT_EQ(r.error, "`agent about --format json` timed out");
  EXPECT_TRUE(all_gone(wait_pids(f.pidfile(), 1)));
}

TEST(CursorCommands, UpdateResults) {
  FakeCursor f;
  f.set("FAKE_CURSOR_UPDATED_FLAG", f.agents.dir.sub("updated"));
  // The expected version is "2026.03.01-new" while the update prints only "2026.03.01". The
  // version in the answer therefore comes from asking the agent, not from reading the update's
  // output.
  f.set("FAKE_CURSOR_VERSION", "updated");
  auto ok = call_raw("cursor_cli_update", json::object());
  ASSERT_TRUE(ok.ok) << ok.raw;
  EXPECT_EQ(ok.raw, R"({"ok":true,"version":"2026.03.01-new","output":"Updated to 2026.03.01","error":null})");

  // A failed update still reports the installed version. As this one prints nothing, the error is
  // a fixed sentence; the next case prints a message, which then serves as both output and error.
  f.set("FAKE_CURSOR_UPDATE", "fail-silent");
  auto silent = cursor_cli_update();
  EXPECT_EQ(cursor_cli_update_json(silent).dump(),
            R"({"ok":false,"version":"2026.03.01-new","output":"","error":"`agent update` failed"})");

  f.set("FAKE_CURSOR_UPDATE", "fail");
  auto failed = cursor_cli_update();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.output, "update server unreachable");
  EXPECT_EQ(failed.error, "update server unreachable");

  std::filesystem::remove(f.bin() + "/agent");
  cli_resolver::cli_path_cache().clear();
  auto missing = cursor_cli_update();
  EXPECT_EQ(cursor_cli_update_json(missing).dump(),
            R"({"ok":false,"version":null,"output":"","error":"`agent` not found on PATH"})");
}

TEST(CursorCommands, TwoUpdatesAtOnceRunOneAgent) {
  FakeCursor f;
  f.set("FAKE_CURSOR_UPDATE", "slow");
  auto a = std::async(std::launch::async, [] { return cursor_cli_update(); });
  // Waiting for the pid proves that the first update is under way before the second one starts.
  // Without it either thread could take the guard first, and the expected answers could be
  // swapped.
  ASSERT_EQ(wait_pids(f.pidfile(), 1).size(), 1u);
  auto b = std::async(std::launch::async, [] { return cursor_cli_update(); });
  // The second call is refused, not queued, so it must not run the agent once the first has ended.
  // The count of runs below checks this.
  auto second = b.get();
  auto first = a.get();
  EXPECT_EQ(cursor_cli_update_json(second).dump(),
            R"({"ok":false,"version":null,"output":"","error":"cursor-agent update is already running"})");
  EXPECT_TRUE(first.ok);
  // Only runs whose sole argument is `update` are counted, because the fixture's record also holds
  // other agent runs, such as one asking for the version.
  int updates = 0;
  for (auto& run : f.runs())
    if (run == std::vector<std::string>{"update"}) ++updates;
  EXPECT_EQ(updates, 1);
  // Once the first one is over, the next update runs again.
  f.set("FAKE_CURSOR_UPDATE", "ok");
  EXPECT_TRUE(cursor_cli_update().ok);
}

TEST(CursorCommands, AHangingUpdateKeepsTheGuardUntilItsChildIsGone) {
  FakeCursor f;
  f.set("FAKE_CURSOR_UPDATE", "hang");
  AgentCommandLimits limits;
  limits.update = 3s;
  // The lambda refers to `limits`, which is declared before `a`. A future from std::async waits in
  // its destructor, so the reference stays valid even when the assertion below leaves the test
  // early.
  auto a = std::async(std::launch::async, [&] { return cursor_cli_update(limits); });
  auto pids = wait_pids(f.pidfile(), 2);
  ASSERT_EQ(pids.size(), 2u);
  // This call comes while the first child is still hanging, so it meets the guard and returns its
  // refusal without starting an agent.
  EXPECT_EQ(cursor_cli_update().error, "cursor-agent update is already running");
  auto first = a.get();
  EXPECT_EQ(first.error, "`agent update` timed out");
  // By the time the guard is free again, nothing of the update runs any more: the group has had
  // its kill, and a killed helper only needs the kernel's moment to finish dying on a busy machine.
  EXPECT_TRUE(all_gone(pids, std::chrono::seconds(1)));
  f.set("FAKE_CURSOR_UPDATE", "ok");
  EXPECT_TRUE(cursor_cli_update().ok);
}

TEST(CursorTrust, MarkerRunsAndLogLines) {
  FakeCursor f;
  std::string agent = f.agents.dir.sub("agent-dir");
  // A name outside ASCII shows that the workspace path reaches both the agent's arguments and the
  // log line unchanged.
  std::string ws = f.agents.dir.sub("工作区");
  std::filesystem::create_directories(agent);
  std::string marker = agent + "/.kavi-workspace-trusted";

  StderrCapture failed_log;
  f.set("FAKE_CURSOR_TRUST", "fail");
  trust_workspace_once(agent, ws);
  auto logged = failed_log.text();
  EXPECT_NE(logged.find("[cursor-cli] `agent --trust -p` failed for " + ws + ": "), std::string::npos) << logged;
  EXPECT_EQ(logged.find("sk-live-trust-secret"), std::string::npos) << "the agent's credential must not reach the log";
  EXPECT_NE(logged.find("workspace could not be trusted"), std::string::npos);
  // A failed attempt leaves no marker, so the next call tries again. That is what the second call
  // below relies on.
  EXPECT_FALSE(std::filesystem::exists(marker));

  f.set("FAKE_CURSOR_TRUST", "ok");
  trust_workspace_once(agent, ws);
  EXPECT_TRUE(std::filesystem::is_regular_file(marker));
  // The marker carries no content; its existence alone records the trust.
  EXPECT_EQ(std::filesystem::file_size(marker), 0u);
  auto trust_runs = f.runs();
  ASSERT_FALSE(trust_runs.empty());
  EXPECT_EQ(trust_runs.back(), (std::vector<std::string>{"--trust", "--workspace", ws, "--mode", "ask", "--output-format",
                                                          "text", "-p", "ok"}));
  auto before = f.runs().size();
  trust_workspace_once(agent, ws);
  EXPECT_EQ(f.runs().size(), before) << "a trusted workspace runs no agent";

  // The marker has to go first, as it would end the call before any lookup. With the agent gone
  // too, the log must say "skipped" instead of "failed".
  std::filesystem::remove(marker);
  std::filesystem::remove(f.bin() + "/agent");
  cli_resolver::cli_path_cache().clear();
  StderrCapture skipped_log;
  trust_workspace_once(agent, ws);
  EXPECT_NE(skipped_log.text().find("[cursor-cli] workspace trust skipped: `agent` not found on PATH"), std::string::npos)
      << skipped_log.text();
}
