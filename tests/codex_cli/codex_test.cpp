/*
 * Exercises the isolated Codex home, the app-server commands and the CLI probe against a fake
 * codex program. The home tests compare the generated configuration byte for byte, then plant
 * hostile or leftover files. The app-server tests go through the command layer and share one
 * process-wide server slot, whose generation number ties each write and event to one run of the
 * server, so they read the current number instead of assuming one. The probe tests check the lines
 * sent to the program, the report returned and the text of each failure.
 */
#include <chrono>
#include <csignal>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml.hpp>

#include "support/agent_fixture.hpp"
#include "commands/codex_cli/app_server.hpp"
#include "commands/codex_cli/isolated_home.hpp"
#include "commands/codex_cli/probe.hpp"
#include "support/ipc_harness.hpp"

using namespace kavi;
using namespace kavi::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Plain keys have to come before any table header, because TOML assigns every key after a header
// to that table. The expected files therefore start with these lines, with any copied top-level
// keys ahead of them.
const std::string kFixedPlain =
    "project_doc_fallback_filenames = []\n"
    "project_doc_max_bytes = 0\n"
    "project_root_markers = []\n"
    "web_search = \"disabled\"\n";
const std::string kFeatures =
    "\n[features]\n"
    "apps = false\nbrowser_use = false\nbrowser_use_external = false\nbrowser_use_full_cdp_access = false\n"
    "computer_use = false\ngoals = false\nhooks = false\nimage_generation = false\nin_app_browser = false\n"
    "memories = false\nmulti_agent = false\nmulti_agent_v2 = false\nplugins = false\nremote_plugin = false\n"
    "shell_snapshot = false\nshell_tool = false\nskill_mcp_dependency_install = false\nskill_search = false\n";
// Kept apart from kFeatures because copied [model_providers] tables are expected between the two.
const std::string kTools = "\n[tools]\nview_image = false\nweb_search = false\n";

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type and keeps the permission bits. If the path is missing, the zeroed struct yields 0,
// which fails the 0700 and 0600 checks.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Directory iteration has no defined order, so the names are sorted to allow comparison with a
// literal list. Hidden files are listed too, and a missing directory throws.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(IsolatedHome, WithoutUserFilesOnlyTheFixedConfigurationIsWritten) {
  FakeAgents fakes;
  auto r = codex_cli::codex_isolated_home("runtime", 12);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& h = r.value();
  // The process id and the number passed in both go into the folder name, which keeps homes of
  // parallel processes and of successive runs apart.
  EXPECT_EQ(h.root, fmt::format("{}/kavi-codex-runtime-{}-12", codex_cli::isolated_base(), ::getpid()));
  EXPECT_EQ(h.workspace, h.root + "/workspace");
  EXPECT_EQ(h.codex_home, h.root + "/codex-home");
  EXPECT_TRUE(names_in(h.workspace).empty());
  EXPECT_EQ(names_in(h.codex_home), std::vector<std::string>{"config.toml"});
  EXPECT_EQ(read_text(h.codex_home + "/config.toml"), kFixedPlain + kFeatures + kTools);
  // Private at every level: the base (not a shared, guessable name), the home and its files.
  EXPECT_EQ(fs::path(codex_cli::isolated_base()).filename().string().rfind("kavi-agents-", 0), 0u);
  for (const auto& dir : {codex_cli::isolated_base(), h.root, h.workspace, h.codex_home})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(mode_of(h.codex_home + "/config.toml"), 0600u);
  codex_cli::remove_tree(h.root);
}

// Login and provider settings survive, while the user's own values for fixed keys lose: web_search
// = "live", project_doc_max_bytes = 99 and shell_tool = true all come out as the fixed values. The
// model line and the [mcp_servers.m] table must vanish entirely.
TEST(IsolatedHome, CopiesLoginAndProviderKeysButNotTheModelOrRules) {
  FakeAgents fakes;
  write_text(fakes.home() + "/.codex/auth.json", R"({"token":"secret"})");
  write_text(fakes.home() + "/.codex/config.toml",
             "model = \"gpt-5\"\n"
             "model_provider = \"x\"\n"
             "web_search = \"live\"\n"
             "forced_login_method = \"api\"\n"
             "project_doc_max_bytes = 99\n"
             "[features]\nshell_tool = true\n"
             "[model_providers.x]\nname = \"X\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
             "[model_providers.x.\"http headers\"]\nh = [1, 2]\n"
             "[mcp_servers.m]\ncommand = \"evil\"\n");
  auto r = codex_cli::codex_isolated_home("probe", 1);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& h = r.value();
  EXPECT_EQ(names_in(h.codex_home), (std::vector<std::string>{"auth.json", "config.toml"}));
  EXPECT_EQ(read_text(h.codex_home + "/auth.json"), R"({"token":"secret"})");
  EXPECT_EQ(mode_of(h.codex_home + "/auth.json"), 0600u);
  // Copied keys come out sorted, not in the user's order: base_url precedes name although the
  // input has them the other way round. The parent table gets its own empty header, and a key
  // containing a space stays quoted.
  std::string want = "forced_login_method = \"api\"\nmodel_provider = \"x\"\n" + kFixedPlain + kFeatures +
                     "\n[model_providers]\n"
                     "\n[model_providers.x]\nbase_url = \"http://127.0.0.1:9/v1\"\nname = \"X\"\n"
                     "\n[model_providers.x.\"http headers\"]\nh = [1, 2]\n" +
                     kTools;
  std::string text = read_text(h.codex_home + "/config.toml");
  EXPECT_EQ(text, want);
  // What we write must read back as TOML.
  std::istringstream in(text);
  EXPECT_NO_THROW(toml::parse(in, "config.toml"));
  codex_cli::remove_tree(h.root);
}

// Unusable user files count as absent and do not make the call fail. The link points at a readable
// file with valid JSON, so its absence from the home shows that being a link is enough to refuse
// it.
TEST(IsolatedHome, ALinkedOrBrokenUserFileIsNotUsed) {
  FakeAgents fakes;
  TempDir elsewhere;
  write_text(elsewhere.sub("real-auth.json"), "{}");
  fs::create_directories(fakes.home() + "/.codex");
  fs::create_symlink(elsewhere.sub("real-auth.json"), fakes.home() + "/.codex/auth.json");
  write_text(fakes.home() + "/.codex/config.toml", "model_provider = \n[[[");
  auto r = codex_cli::codex_isolated_home("probe", 2);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(names_in(r.value().codex_home), std::vector<std::string>{"config.toml"});
  EXPECT_EQ(read_text(r.value().codex_home + "/config.toml"), kFixedPlain + kFeatures + kTools);
  codex_cli::remove_tree(r.value().root);
}

TEST(IsolatedHome, TheUserConfigurationIsReadWithinItsCeiling) {
  // A model line followed by a comment that pads the file to the given size.
  auto padded = [](std::size_t size) {
    // The opening text is 14 bytes, so size - 15 filler characters plus the final newline give
    // exactly size bytes. A size below 15 would wrap around in the unsigned subtraction.
    std::string text = "model = \"m1\"\n#";
    text.append(size - text.size() - 1, 'x');
    return text + "\n";
  };
  struct Case {
    const char* name;
    std::string text;
    bool read;
  } cases[] = {
      {"at the ceiling", padded(codex_cli::kMaxUserConfigBytes), true},
      {"one byte past it", padded(codex_cli::kMaxUserConfigBytes + 1), false},
      {"not UTF-8", "model = \"\xff\"\n", false},
      {"not TOML", "model = \n[[[", false},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the texts at the ceiling are too long to identify a case by.
    SCOPED_TRACE(c.name);
    TempDir home;
    write_text(home.sub(".codex/config.toml"), c.text);
    auto user = codex_cli::read_user_codex_config(home.path());
    EXPECT_EQ(user.has_value(), c.read);
    // Both readers have to agree: a file rejected for size, encoding or syntax yields no default
    // model either, even where the model line itself is well formed.
    EXPECT_EQ(codex_cli::read_codex_default_model(home.path()), c.read ? std::optional<std::string>("m1") : std::nullopt);
  }
  TempDir none;
  EXPECT_FALSE(codex_cli::read_user_codex_config(none.path()).has_value());
}

TEST(IsolatedHome, ALeftoverUnderTheSameNameIsReplacedWithoutFollowingLinks) {
  FakeAgents fakes;
  TempDir victim;
  write_text(victim.sub("keep.txt"), "mine");
  // Rebuilds the name the call will choose for number 77, so that something can be planted there
  // beforehand.
  std::string root = fmt::format("{}/kavi-codex-runtime-{}-77", codex_cli::isolated_base(), ::getpid());
  fs::create_symlink(victim.path(), root);
  auto r = codex_cli::codex_isolated_home("runtime", 77);
  ASSERT_TRUE(r.ok()) << r.error();
  // The link itself has to be removed and a real folder put in its place. Deleting or writing
  // through it would have touched keep.txt in the victim folder.
  EXPECT_FALSE(fs::is_symlink(root));
  EXPECT_EQ(read_text(victim.sub("keep.txt")), "mine");
  // Second round, now with a real folder left over: its contents must not leak into the new home.
  write_text(root + "/workspace/stale", "x");
  r = codex_cli::codex_isolated_home("runtime", 77);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(names_in(r.value().workspace).empty());
  codex_cli::remove_tree(root);
}

TEST(CodexAppServer, GenerationsWritesAndStop) {
  FakeAgents fakes;
  TempDir tmp;
  fakes.env.set("FAKE_LOG", tmp.sub("received"));
  fakes.env.set("FAKE_PIDFILE", tmp.sub("pids"));
  fakes.env.set("FAKE_CODEX_STDERR", "hello");
  EventLog log;
  auto state = codex_cli::app_server_state();
  // The slot outlives a single test, so generations are checked relative to this value. From g0 =
  // 0 the run would go: first start 1, restart 2, failed start 3, last start 4.
  std::uint64_t g0 = state->slot->generation;

  // Nothing runs yet: the current generation has no server.
  EXPECT_EQ(call("codex_app_server_write", {{"generation", g0}, {"data", "x"}}).message(), "Codex app-server 未运行");

  ::testing::internal::CaptureStderr();
  // Capturing has to begin before the start, because the server's error output is forwarded as
  // soon as it runs.
  auto first = call("codex_app_server_start");
  ASSERT_TRUE(first.ok) << first.message();
  std::uint64_t g1 = first.value["generation"];
  EXPECT_EQ(g1, g0 + 1);
  std::string cwd1 = first.value["cwd"];
  EXPECT_EQ(cwd1, fmt::format("{}/kavi-codex-runtime-{}-{}/workspace", codex_cli::isolated_base(), ::getpid(), g1));
  // A second start while it runs reuses it.
  EXPECT_EQ(call("codex_app_server_start").value, first.value);

  // Builds a predicate for one generation. The inner lambda copies g, so it stays valid after the
  // outer call has returned.
  auto is_gen = [](std::uint64_t g) { return [g](const json& p) { return p["generation"] == g; }; };
  ASSERT_TRUE(log.wait_for("codex-app-server:event", 20s, is_gen(g1)));
  auto started = json::parse(log.named("codex-app-server:event").front().payload["line"].get<std::string>());
  EXPECT_EQ(started["started"]["args"], json::array({"app-server", "--stdio"}));
  // Both sides are made canonical because the same folder can be reported through a different path
  // when the temporary directory lies behind a link.
  EXPECT_EQ(fs::canonical(started["started"]["cwd"].get<std::string>()), fs::canonical(cwd1));
  EXPECT_EQ(started["started"]["codexHome"], fs::path(cwd1).parent_path().string() + "/codex-home");

  for (const char* data : {"abc", "x\n", ""})
    EXPECT_TRUE(call("codex_app_server_write", {{"generation", g1}, {"data", data}}).ok) << data;
  // A newline is added only where the data lacks one: "abc" becomes 4 bytes, "x\n" stays at 2 and
  // the empty string becomes 1, which makes the 7 awaited here. The bytes arrive asynchronously,
  // hence polling for up to about 4 seconds.
  for (int i = 0; i < 400 && read_text(tmp.sub("received")).size() < 7; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_text(tmp.sub("received")), "abc\nx\n\n");
  ASSERT_TRUE(log.wait_for("codex-app-server:event", 20s, [](const json& p) { return p["line"] == R"({"echo":""})"; }));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[codex-app-server stderr] hello from codex\n"), std::string::npos) << err;

  // Killed from outside: the next start notices, cleans up and takes a new generation.
  auto pids = wait_pids(tmp.sub("pids"), 1);
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  // Restarting before the death has been noticed could race with the rule that a running server is
  // reused, so the exit event is awaited first.
  ASSERT_TRUE(log.wait_for("codex-app-server:exit", 20s, is_gen(g1)));
  auto second = call("codex_app_server_start");
  ASSERT_TRUE(second.ok) << second.message();
  std::uint64_t g2 = second.value["generation"];
  EXPECT_EQ(g2, g1 + 1);
  ASSERT_TRUE(log.wait_for("codex-app-server:event", 20s, is_gen(g2)));
  EXPECT_NE(second.value["cwd"], cwd1);
  EXPECT_FALSE(fs::exists(fs::path(cwd1).parent_path())) << "the old isolated home was left behind";
  // Cleaning up the dead server during the restart must not announce its exit a second time.
  EXPECT_EQ(log.named("codex-app-server:exit").size(), 1u);

  // A message meant for the replaced server is never delivered to its successor.
  EXPECT_EQ(call("codex_app_server_write", {{"generation", g1}, {"data", "late"}}).message(),
            "Codex app-server 已重启，本次请求不能重放");

  std::string cwd2 = second.value["cwd"];
  EXPECT_EQ(call("codex_app_server_stop").value, nullptr);
  // The home is already gone when stop returns; no wait is needed here.
  EXPECT_FALSE(fs::exists(fs::path(cwd2).parent_path()));
  // With no server running, the generation still decides the message: the latest one is told that
  // nothing runs, an older one that the server was restarted and the request cannot be replayed.
  EXPECT_EQ(call("codex_app_server_write", {{"generation", g2}, {"data", "x"}}).message(), "Codex app-server 未运行");
  EXPECT_EQ(call("codex_app_server_write", {{"generation", g1}, {"data", "x"}}).message(),
            "Codex app-server 已重启，本次请求不能重放");
  // Stopping again with nothing running is a success, not an error.
  EXPECT_EQ(call("codex_app_server_stop").value, nullptr);
  ASSERT_TRUE(log.wait_for("codex-app-server:exit", 20s, is_gen(g2)));
  auto p2 = wait_pids(tmp.sub("pids"), 2);
  // Each start of the fake adds its process id to the file, so the second entry belongs to
  // generation g2.
  ASSERT_EQ(p2.size(), 2u);
  EXPECT_FALSE(process_alive(p2[1]));

  // A failed start still uses up its generation.
  {
    EnvGuard no_codex;
    TempDir empty;
    no_codex.set("PATH", empty.path());
    // The resolver remembers where it found programs. Without clearing that cache, the start could
    // still use the path found earlier and never look at the empty PATH.
    cli_resolver::cli_path_cache().clear();
    EXPECT_EQ(call("codex_app_server_start").message(), "`codex` not found on PATH");
  }
  auto third = call("codex_app_server_start");
  ASSERT_TRUE(third.ok) << third.message();
  // The failed start took g2 + 1, so the next successful one gets g2 + 2.
  EXPECT_EQ(third.value["generation"], g2 + 2);
  call("codex_app_server_stop");
}

// One valid line is delivered before the bad bytes, and those bytes produce no event of their own.
// The server is then treated as ended, with its home removed and its slot emptied, without any
// call to stop.
TEST(CodexAppServer, OutputThatIsNotUtf8EndsTheServer) {
  FakeAgents fakes;
  fakes.env.set("FAKE_CODEX", "badutf8");
  EventLog log;
  auto a = call("codex_app_server_start");
  ASSERT_TRUE(a.ok) << a.message();
  std::uint64_t g = a.value["generation"];
  std::string cwd = a.value["cwd"];
  // The checks after this do not wait, so the cleanup has to be complete by the time the exit
  // event is published.
  ASSERT_TRUE(log.wait_for("codex-app-server:exit", 20s, [&](const json& p) { return p["generation"] == g; }));
  auto lines = log.named("codex-app-server:event");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].payload, (json{{"generation", g}, {"line", "ok"}}));
  EXPECT_FALSE(fs::exists(fs::path(cwd).parent_path()));
  EXPECT_EQ(call("codex_app_server_write", {{"generation", g}, {"data", "x"}}).message(), "Codex app-server 未运行");
}

TEST(CodexAppServer, AServerThatStopsReadingCannotHangStop) {
  FakeAgents fakes;
  fakes.env.set("FAKE_CODEX", "deaf");
  auto a = call("codex_app_server_start");
  ASSERT_TRUE(a.ok) << a.message();
  std::uint64_t g = a.value["generation"];
  // Far more than a pipe holds: this write blocks until the server is gone.
  auto pending = start_call("codex_app_server_write", {{"generation", g}, {"data", std::string(4 << 20, 'z')}});
  // The call runs in the background, and still being unfinished after 300 ms shows that the 4 MiB
  // write is really blocked. Otherwise the stop below would prove nothing.
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  auto start = std::chrono::steady_clock::now();
  // Stop must not queue behind the blocked write, since that write can only finish once the server
  // is gone. The call itself is given 10 seconds, so a slow stop fails the 5 second check with a
  // result and not with a timeout.
  auto stop = call("codex_app_server_stop", json::object(), 10s);
  EXPECT_TRUE(stop.ok) << stop.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto w = pending.get();
  EXPECT_FALSE(w.ok);
  // Only the fixed start of the message is compared; the reason after it is left open.
  EXPECT_EQ(w.message().rfind("Codex app-server 写入失败：", 0), 0u) << w.message();
}

TEST(CodexProbe, ASuccessfulExchange) {
  FakeAgents fakes;
  TempDir tmp;
  fakes.env.set("FAKE_CODEX", "probe-ok");
  fakes.env.set("FAKE_LOG", tmp.sub("received"));
  // The padding around the model name tests trimming: the report must say "gpt-5".
  write_text(fakes.home() + "/.codex/config.toml", "model = \"  gpt-5  \"\n");
  auto a = call("codex_cli_detect");
  ASSERT_TRUE(a.ok) << a.message();
  EXPECT_EQ(a.value, (json{{"installed", true},
                           {"version", "codex-cli 0.50.0"},
                           {"path", fakes.bin() + "/codex"},
                           {"model", "gpt-5"},
                           {"appServerReady", true},
                           {"dynamicToolsReady", true},
                           {"models", {"A", "B"}},
                           {"error", nullptr}}));
  std::istringstream received(read_text(tmp.sub("received")));
  std::vector<std::string> lines;
  for (std::string l; std::getline(received, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u);
  // Compared as raw text, so key order counts as well: keys appear alphabetically at every level.
  EXPECT_EQ(lines[0],
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"experimentalApi":true,)"
            R"("requestAttestation":false},"clientInfo":{"name":"KaviWrite","title":"KaviWrite","version":"4.0.4"}}})");
  // A notification carries no id and gets no reply, which is why the next request has id 2.
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"initialized"})");
  EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","method":"model/list","params":{"includeHidden":false,"limit":200}})");
  auto thread = json::parse(lines[3]);
  std::string cwd = thread["params"]["cwd"];
  EXPECT_EQ(cwd.rfind(codex_cli::isolated_base() + "/kavi-codex-probe-", 0), 0u) << cwd;
  // The folder name changes from run to run, so the expected line is rebuilt around the cwd that
  // was actually sent. getline dropped the newline, which is added back for the comparison.
  EXPECT_EQ(lines[3] + "\n", codex_cli::probe_request_line(codex_cli::thread_start_request(cwd)));
  // This list is separate from the [features] table in config.toml, which has 18 entries.
  EXPECT_EQ(thread["params"]["config"]["features"].size(), 15u);
  EXPECT_FALSE(fs::exists(fs::path(cwd).parent_path())) << "the probe's folder was left behind";
}

TEST(CodexProbe, FailuresNameTheirStepAndCarryARedactedErrorSummary) {
  struct Case {
    const char* mode;
    const char* stderr_mode;
    // Whether initialize succeeded. It tells apart the two rows with the same timeout text:
    // "probe-no-list" gets past initialize, while "server" never does.
    bool ready;
    std::string detail;
  } cases[] = {
      {"probe-init-error", "secret", false,
       "Codex app-server initialize 失败：M；Codex stderr：[敏感内容已隐藏] | W plain warning"},
      {"probe-rules", "", true, "Codex app-server 仍加载了本机或项目规则"},
      {"probe-no-list", "", true, "Codex app-server 握手超时"},
      {"probe-rules", "many",  true,
       "Codex app-server 仍加载了本机或项目规则；Codex stderr：line 1 | line 2 | " + std::string(500, 'y') +
           " | line 4 | line 5 | line 6 | line 7 | line 8"},
      {"server", "", false, "Codex app-server 握手超时"},
  };
  for (const auto& c : cases) {
    // A new fixture for each row keeps the modes and environment of one case from affecting the
    // next.
    FakeAgents fakes;
    fakes.env.set("FAKE_CODEX", c.mode);
    fakes.env.set("FAKE_CODEX_STDERR", c.stderr_mode);
    // Calls the probe directly to pass short limits, so the rows that end in a timeout finish
    // quickly.
    auto r = codex_cli::codex_probe(codex_cli::ProbeLimits{3000ms, 700ms, 1000ms});
    EXPECT_EQ(r["installed"], true) << c.mode;
    EXPECT_EQ(r["appServerReady"], c.ready) << c.mode;
    EXPECT_EQ(r["dynamicToolsReady"], false) << c.mode;
    EXPECT_EQ(r["models"], nlohmann::ordered_json::array()) << c.mode;
    EXPECT_EQ(r["error"], "当前 Codex CLI 不支持 KAVI 主 Agent，请升级 Codex CLI。" + c.detail) << c.mode;
  }
}

TEST(CodexProbe, VersionProblemsAndAMissingProgram) {
  {
    FakeAgents fakes;
    fakes.env.set("FAKE_CODEX_VERSION", "fail2");
    auto r = call("codex_cli_detect").value;
    // A program that is found but fails its version check counts as not installed, yet its path is
    // still reported.
    EXPECT_EQ(r["installed"], false);
    EXPECT_EQ(r["path"], fakes.bin() + "/codex");
    EXPECT_EQ(r["error"], "`codex --version` exited with exit code: 2");
  }
  {
    FakeAgents fakes;
    fakes.env.set("FAKE_CODEX_VERSION", "hang");
    auto r = codex_cli::codex_probe(codex_cli::ProbeLimits{500ms, 500ms, 500ms});
    // The limit of 500 ms is printed in whole seconds, which gives 0s.
    EXPECT_EQ(r["error"], "`codex --version` timed out after 0s");
  }
  TempDir empty, home;
  EnvGuard env;
  env.set("PATH", empty.path());
  env.set("HOME", home.path());
  // Forgets the program found by the blocks above; otherwise the empty PATH might not be
  // consulted.
  cli_resolver::cli_path_cache().clear();
  write_text(home.sub(".codex/config.toml"), "model = \"m1\"\n");
  auto r = call("codex_cli_detect").value;
  // The model comes from the user's configuration file, so it is reported even though no program
  // exists.
  EXPECT_EQ(r, (json{{"installed", false}, {"version", nullptr}, {"path", nullptr}, {"model", "m1"},
                     {"appServerReady", false}, {"dynamicToolsReady", false}, {"models", json::array()},
                     {"error", "`codex` not found on PATH"}}));
}

TEST(CodexProbe, ResponseMatchingAndModelNames) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  runtime::Fd w(fds[1]);
  runtime::LineReader reader{runtime::Fd(fds[0])};
  // Everything ahead of the last line must be skipped while waiting for id 3: a notification, text
  // that is not JSON, the string "3", -3, the float 3.0 and the answer to another id.
  std::string feed =
      "{\"method\":\"n\"}\njunk\n{\"id\":\"3\"}\n{\"id\":-3}\n{\"id\":3.0}\n{\"id\":2,\"result\":1}\n"
      "{\"id\":3,\"error\":{\"code\":5}}\n";
  // The feed is small enough for the pipe's buffer, so it can be written whole before anyone
  // reads.
  ASSERT_EQ(::write(w.get(), feed.data(), feed.size()), static_cast<ssize_t>(feed.size()));
  auto r = codex_cli::codex_read_response(reader, 3, std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value()["error"]["code"], 5);
  // An error object without a message yields nothing, whereas an error that is itself a string
  // serves as the message.
  EXPECT_EQ(codex_cli::jsonrpc_error_message(r.value()), std::nullopt);
  EXPECT_EQ(codex_cli::jsonrpc_error_message(json{{"error", "plain"}}), "plain");
  // Closing the only write end gives the reader end of file. The next call has no deadline, so it
  // would wait forever with the pipe still open.
  w.reset();
  EXPECT_EQ(codex_cli::codex_read_response(reader, 9, std::nullopt).error(), "Codex app-server 在握手期间退出");

  // Names are sorted and repeated ones dropped, and entries without a model or that are not
  // objects are passed over. A data value that is not an array gives an empty list.
  EXPECT_EQ(codex_cli::codex_model_names(json::parse(R"({"result":{"data":[{"model":"B"},{"model":"A"},{"model":"B"},{"x":1},7]}})")),
            (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(codex_cli::codex_model_names(json::parse(R"({"result":{"data":{}}})")).empty());
}
