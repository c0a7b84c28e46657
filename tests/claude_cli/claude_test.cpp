#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/agent_fixture.hpp"
#include "commands/claude_cli/claude_bridge.hpp"
#include "support/ipc_harness.hpp"

using namespace kavi;
using namespace kavi::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::vector<claude_cli::ClaudeMessage> read_messages(const json& v) { return Reader<std::vector<claude_cli::ClaudeMessage>>::read(v); }

json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }

json spawn_args(const std::string& id, json messages, const std::string& model = "", bool isolate = false) {
  return {{"streamId", id}, {"model", model}, {"messages", std::move(messages)}, {"isolateLocalConfig", isolate}};
}

std::vector<std::string> lines_of(EventLog& log, const std::string& id) {
  std::vector<std::string> out;
  for (auto& e : log.named("claude-cli:" + id)) out.push_back(e.payload.get<std::string>());
  return out;
}

json done_of(EventLog& log, const std::string& id) {
  auto d = log.named("claude-cli:" + id + ":done");
  return d.empty() ? json() : d.front().payload;
}

}  // namespace

TEST(ClaudeArgs, ByteExactWithAndWithoutIsolation) {
  std::vector<std::string> base = {"-p", "--output-format", "stream-json", "--input-format", "stream-json", "--verbose"};
  EXPECT_EQ(claude_cli::claude_cli_args("", false), base);
  EXPECT_EQ(claude_cli::claude_cli_args(" \t", false), base);
  auto with_model = base;
  with_model.insert(with_model.end(), {"--model", " opus "});
  EXPECT_EQ(claude_cli::claude_cli_args(" opus ", false), with_model);

  auto isolated = claude_cli::claude_cli_args("sonnet", true);
  std::vector<std::string> want = base;
  want.insert(want.end(), {"--setting-sources", "project", "--strict-mcp-config", "--mcp-config",
                           "{\"mcpServers\":{}}", "--disable-slash-commands", "--tools", "",
                           "--no-session-persistence", "--prompt-suggestions", "false", "--model", "sonnet"});
  EXPECT_EQ(isolated, want);
  EXPECT_EQ(isolated.size(), 19u);
  EXPECT_EQ(isolated[13], "");
}

TEST(ClaudeTurns, ByteExactInputLines) {
  struct Case {
    const char* what;
    json messages;
    std::string bytes;
  } cases[] = {
      {"system texts go in front of the first user turn",
       json::array({{{"role", "system"}, {"content", "A"}},
                    {{"role", "system"}, {"content", "B"}},
                    user("你好 \"q\"")}),
       "{\"message\":{\"content\":[{\"text\":\"A\\n\\nB\\n\\n\",\"type\":\"text\"},{\"text\":\"你好 \\\"q\\\"\",\"type\":"
       "\"text\"}],\"role\":\"user\"},\"type\":\"user\"}\n"},
      {"an assistant turn first: the system block goes to the user turn after it",
       json::array({{{"role", "system"}, {"content", "S"}},
                    {{"role", "assistant"}, {"content", "hi"}},
                    user("q")}),
       "{\"message\":{\"content\":[{\"text\":\"hi\",\"type\":\"text\"}],\"role\":\"assistant\"},\"type\":\"assistant\"}\n"
       "{\"message\":{\"content\":[{\"text\":\"S\\n\\n\",\"type\":\"text\"},{\"text\":\"q\",\"type\":\"text\"}],\"role\":"
       "\"user\"},\"type\":\"user\"}\n"},
      {"only assistant turns: the system text is not sent",
       json::array({{{"role", "system"}, {"content", "S"}}, {{"role", "assistant"}, {"content", "a"}}}),
       "{\"message\":{\"content\":[{\"text\":\"a\",\"type\":\"text\"}],\"role\":\"assistant\"},\"type\":\"assistant\"}\n"},
      {"system blocks concatenate their texts; tool turns are left out; images keep their data",
       json::array({{{"role", "system"},
                     {"content", json::array({{{"type", "text"}, {"text", "x"}},
                                              {{"type", "image"}, {"mediaType", "image/png"}, {"dataBase64", "AA=="}},
                                              {{"type", "text"}, {"text", "y"}}})}},
                    {{"role", "tool"}, {"content", "ignored"}},
                    {{"role", "user"},
                     {"content", json::array({{{"type", "image"}, {"mediaType", "image/png"}, {"dataBase64", "iVBO"}},
                                              {{"type", "text"}, {"text", ""}}})}}}),
       "{\"message\":{\"content\":[{\"text\":\"xy\\n\\n\",\"type\":\"text\"},{\"source\":{\"data\":\"iVBO\",\"media_"
       "type\":\"image/png\",\"type\":\"base64\"},\"type\":\"image\"},{\"text\":\"\",\"type\":\"text\"}],\"role\":"
       "\"user\"},\"type\":\"user\"}\n"},
      {"an empty user string is one empty text block", json::array({user("")}),
       "{\"message\":{\"content\":[{\"text\":\"\",\"type\":\"text\"}],\"role\":\"user\"},\"type\":\"user\"}\n"},
  };
  for (const auto& c : cases) {
    auto turns = claude_cli::claude_turns_json(read_messages(c.messages));
    EXPECT_EQ(claude_cli::claude_input_lines(turns), c.bytes) << c.what;
  }
}

TEST(ClaudeSpawn, RefusesBadInputBeforeStartingAnything) {
  FakeAgents fakes;
  EventLog log;
  struct Case {
    json args;
    std::string message;
  } cases[] = {
      {spawn_args("r1", json::array({{{"role", "system"}, {"content", "only"}}})),
       "No user/assistant messages to send to claude CLI"},
      {spawn_args("r2", json::array({{{"role", "user"}, {"content", 5}}})),
       "invalid args `messages` for command `claude_cli_spawn`: data did not match any variant of untagged enum "
       "ClaudeContent"},
      {spawn_args("r3", json::array({{{"role", "user"}, {"content", json::array({{{"type", "video"}}})}}})),
       "invalid args `messages` for command `claude_cli_spawn`: data did not match any variant of untagged enum "
       "ClaudeContent"},
      {spawn_args("r4", json::array({{{"content", "x"}}})),
       "invalid args `messages` for command `claude_cli_spawn`: missing field `role`"},
      {{{"streamId", "r5"}, {"model", ""}, {"messages", json::array({user("x")})}},
       "invalid args `isolateLocalConfig` for command `claude_cli_spawn`: command claude_cli_spawn missing required key "
       "isolateLocalConfig"},
  };
  for (const auto& c : cases) {
    auto a = call("claude_cli_spawn", c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.message(), c.message);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(log.all().empty()) << "a refused spawn sent events";
}

TEST(ClaudeSpawn, ProgramNotFoundRejectsWithTheResolverText) {
  TempDir empty;
  EnvGuard env;
  env.set("PATH", empty.path());
  cli_resolver::cli_path_cache().clear();
  auto a = call("claude_cli_spawn", spawn_args("nf", json::array({user("x")})));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.message(), "`claude` not found on PATH");
}

TEST(ClaudeSpawn, RelaysLinesInOrderThenDone) {
  FakeAgents fakes;
  EventLog log;
  auto a = call("claude_cli_spawn",
                spawn_args("s-1", json::array({user("one"), {{"role", "assistant"}, {"content", "two"}}}), "m1", true));
  ASSERT_TRUE(a.ok) << a.message();
  ASSERT_TRUE(log.wait_for("claude-cli:s-1:done"));
  auto lines = lines_of(log, "s-1");
  ASSERT_EQ(lines.size(), 4u);
  auto args = json::parse(lines[0]);
  EXPECT_EQ(args["args"].get<std::vector<std::string>>(), claude_cli::claude_cli_args("m1", true));
  EXPECT_EQ(json::parse(lines[1])["line"],
            "{\"message\":{\"content\":[{\"text\":\"one\",\"type\":\"text\"}],\"role\":\"user\"},\"type\":\"user\"}");
  EXPECT_EQ(json::parse(lines[3]), (json{{"type", "result"}, {"lines", 2}}));
  EXPECT_EQ(done_of(log, "s-1"), (json{{"code", 0}, {"stderr", ""}}));
  // The done event is the last event of the stream.
  auto all = log.all();
  EXPECT_EQ(all.back().name, "claude-cli:s-1:done");
}

TEST(ClaudeSpawn, LineEndsAndErrorOutputWithoutFinalLineFeed) {
  FakeAgents fakes;
  fakes.env.set("FAKE_CLAUDE", "crlf");
  EventLog log;
  ASSERT_TRUE(call("claude_cli_spawn", spawn_args("crlf", json::array({user("x")}))).ok);
  ASSERT_TRUE(log.wait_for("claude-cli:crlf:done"));
  EXPECT_EQ(lines_of(log, "crlf"), (std::vector<std::string>{"first", "", "last"}));
  EXPECT_EQ(done_of(log, "crlf"), (json{{"code", 0}, {"stderr", "e1\ne2\n"}}));
}

TEST(ClaudeSpawn, ACrashAfterPartialOutputIsNotACleanEnd) {
  FakeAgents fakes;
  fakes.env.set("FAKE_CLAUDE", "crash");
  EventLog log;
  ASSERT_TRUE(call("claude_cli_spawn", spawn_args("crash", json::array({user("x")}))).ok);
  ASSERT_TRUE(log.wait_for("claude-cli:crash:done"));
  EXPECT_EQ(lines_of(log, "crash"), (std::vector<std::string>{"partial"}));
  EXPECT_EQ(done_of(log, "crash")["code"], 128 + 9);
}

TEST(ClaudeSpawn, ALongConversationAgainstALoudAgentDoesNotDeadlock) {
  FakeAgents fakes;
  fakes.env.set("FAKE_CLAUDE", "big");
  EventLog log;
  // Two turns of a megabyte each: the agent answers every line with a megabyte of its own
  // while it is still being fed.
  json messages = json::array({user(std::string(1 << 20, 'a')), {{"role", "assistant"}, {"content", std::string(1 << 20, 'b')}}});
  auto a = call("claude_cli_spawn", spawn_args("big", messages), 60s);
  ASSERT_TRUE(a.ok) << a.message();
  ASSERT_TRUE(log.wait_for("claude-cli:big:done", 60s));
  auto lines = lines_of(log, "big");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), 1u << 20);
  EXPECT_EQ(lines[2], "done 2");
  EXPECT_EQ(done_of(log, "big")["code"], 0);
}

TEST(ClaudeSpawn, KillMidStreamEndsWithDoneAndNullCode) {
  FakeAgents fakes;
  TempDir tmp;
  fakes.env.set("FAKE_CLAUDE", "hang");
  fakes.env.set("FAKE_PIDFILE", tmp.sub("pids"));
  EventLog log;
  ASSERT_TRUE(call("claude_cli_spawn", spawn_args("k1", json::array({user("x")}))).ok);
  ASSERT_TRUE(log.wait_for("claude-cli:k1"));
  auto pids = wait_pids(tmp.sub("pids"), 1);
  ASSERT_EQ(pids.size(), 1u);
  auto k = call("claude_cli_kill", {{"streamId", "k1"}});
  EXPECT_TRUE(k.ok);
  EXPECT_EQ(k.value, nullptr);
  ASSERT_TRUE(log.wait_for("claude-cli:k1:done"));
  EXPECT_EQ(done_of(log, "k1"), (json{{"code", nullptr}, {"stderr", ""}}));
  EXPECT_EQ(lines_of(log, "k1"), (std::vector<std::string>{"started"}));
  EXPECT_FALSE(process_alive(pids[0]));
  // Unknown ids, and a second kill, answer null and do nothing else.
  EXPECT_EQ(call("claude_cli_kill", {{"streamId", "k1"}}).value, nullptr);
  EXPECT_EQ(call("claude_cli_kill", {{"streamId", "never"}}).value, nullptr);
}

TEST(ClaudeSpawn, ASecondTurnUnderTheSameIdReplacesTheFirst) {
  FakeAgents fakes;
  TempDir tmp;
  fakes.env.set("FAKE_CLAUDE", "hang");
  fakes.env.set("FAKE_PIDFILE", tmp.sub("pids"));
  EventLog log;
  ASSERT_TRUE(call("claude_cli_spawn", spawn_args("same", json::array({user("x")}))).ok);
  ASSERT_TRUE(log.wait_for("claude-cli:same"));
  ASSERT_TRUE(call("claude_cli_spawn", spawn_args("same", json::array({user("y")}))).ok);
  // The first child is gone; its pump reports its end without touching the second turn.
  ASSERT_TRUE(log.wait_for("claude-cli:same:done"));
  auto pids = wait_pids(tmp.sub("pids"), 2);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_FALSE(process_alive(pids[0]));
  EXPECT_TRUE(process_alive(pids[1]));
  call("claude_cli_kill", {{"streamId", "same"}});
  ASSERT_TRUE(log.wait_for("claude-cli:same:done", 20s, nullptr));
  for (int i = 0; i < 200 && log.named("claude-cli:same:done").size() < 2; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(log.named("claude-cli:same:done").size(), 2u);
  EXPECT_FALSE(process_alive(pids[1]));
}

TEST(ClaudeSpawn, ErrorOutputIsLoggedRedactedButReachesTheDoneEventWhole) {
  FakeAgents fakes;
  fakes.env.set("FAKE_CLAUDE", "stderr-secret");
  EventLog log;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(call("claude_cli_spawn", spawn_args("sec", json::array({user("x")}))).ok);
  bool done = log.wait_for("claude-cli:sec:done");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  EXPECT_NE(err.find("[claude-cli stderr] [敏感内容已隐藏]\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[claude-cli stderr] see https://api.example.com/v1/chat?[敏感内容已隐藏] now\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[claude-cli stderr] plain warning\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("sk-live-123"), std::string::npos);
  EXPECT_EQ(err.find("SECRET"), std::string::npos);
  EXPECT_EQ(done_of(log, "sec")["stderr"],
            "Authorization: Bearer sk-live-123\nsee https://api.example.com/v1/chat?key=SECRET now\nplain warning\n");
}

TEST(ClaudeDetect, AnswersEveryOutcomeWithoutRejecting) {
  struct Case {
    const char* version_mode;
    bool installed;
    json version;
    std::string error;  // "" = null; "{path}" is replaced
  } cases[] = {
      {"ok", true, "2.1.0 (Claude Code)", ""},
      {"silent-fail", false, nullptr, "`claude --version` exited with exit code: 1"},
      {"damaged", false, nullptr, "Binary quarantined — try: xattr -d com.apple.quarantine {path}"},
      {"stderr-fail", false, nullptr, "boom: not usable"},
  };
  for (const auto& c : cases) {
    FakeAgents fakes;
    fakes.env.set("FAKE_CLAUDE_VERSION", c.version_mode);
    write_text(fakes.home() + "/.claude/settings.json", R"({"model": "  claude-opus  "})");
    auto a = call("claude_cli_detect");
    ASSERT_TRUE(a.ok) << a.message();
    std::string path = fakes.bin() + "/claude";
    std::string error = c.error;
    if (auto at = error.find("{path}"); at != std::string::npos) error.replace(at, 6, path);
    json want = {{"installed", c.installed}, {"version", c.version}, {"path", path}, {"model", "claude-opus"},
                 {"error", error.empty() ? json(nullptr) : json(error)}};
    EXPECT_EQ(a.value, want) << c.version_mode;
  }
}

TEST(ClaudeDetect, MissingProgramAndOddSettings) {
  TempDir empty, home;
  EnvGuard env;
  env.set("PATH", empty.path());
  env.set("HOME", home.path());
  cli_resolver::cli_path_cache().clear();
  struct Case {
    const char* settings;
    json model;
  } cases[] = {{R"({"model":"   "})", nullptr}, {R"({"model":5})", nullptr}, {"not json", nullptr},
               {R"(["model"])", nullptr}, {R"({"model":"m"})", "m"}};
  for (const auto& c : cases) {
    write_text(home.sub(".claude/settings.json"), c.settings);
    auto a = call("claude_cli_detect");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value, (json{{"installed", false}, {"version", nullptr}, {"path", nullptr}, {"model", c.model},
                             {"error", "`claude` not found on PATH"}}))
        << c.settings;
  }
  env.set("HOME", std::nullopt);
  env.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(call("claude_cli_detect").value["model"], nullptr);
}

TEST(ClaudeDetect, AHangingAgentTimesOutAfterThreeSecondsAndIsReaped) {
  FakeAgents fakes;
  TempDir tmp;
  fakes.env.set("FAKE_CLAUDE_VERSION", "hang");
  fakes.env.set("FAKE_PIDFILE", tmp.sub("pids"));
  auto start = std::chrono::steady_clock::now();
  auto a = call("claude_cli_detect");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["error"], "`claude --version` timed out after 3s");
  EXPECT_EQ(a.value["path"], fakes.bin() + "/claude");
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
  auto pids = wait_pids(tmp.sub("pids"), 1);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(process_alive(pids[0])) << "the timed-out agent was left running";
}
