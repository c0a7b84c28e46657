// The ACP client against the fake agent's scenarios and against a peer built on the protocol's
// own SDK: request lines byte for byte, tolerant ids, skipped noise, the failure texts and the
// one authentication retry.
#include <gtest/gtest.h>

#include "cli_resolver/agent_process.hpp"
#include "cli_resolver/cli_resolver.hpp"
#include "commands/cursor_cli/acp_client.hpp"
#include "commands/cursor_cli/agent_run.hpp"
#include "cursor_cli/cursor_fixture.hpp"

using namespace kavi;
using namespace kavi::cursor_cli;
using namespace kavi::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// What one run leaves behind: the client's result, plus the agent's side as read from its log and
// process id file.
struct Exchange {
  Result<std::vector<AcpCatalogModel>> result = fail("not run");
  std::vector<std::string> received;   // the exact lines the agent got
  std::vector<std::uint64_t> ids;      // their ids, in order
  std::vector<std::string> methods;    // their methods, in order
  std::vector<int> pids;
};

// Runs one exchange with the fake agent in `scenario`, as the catalogue command starts it.
Exchange exchange(FakeCursor& f, const std::string& scenario, bool signed_in,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  // The scenario travels through the environment, so it has to be set before the child's
  // environment is built and the process started.
  f.set("FAKE_CURSOR_ACP", scenario);
  std::string ws = f.agents.dir.sub("workspace");
  auto program = cli_resolver::resolve_agent_program();
  // Setup problems throw, so they cannot be mistaken for the ACP failures that the tests expect in
  // result.
  if (!program) throw std::runtime_error(program.error());
  runtime::Command cmd;
  cmd.program = program.value();
  cmd.args = {"--workspace", ws, "acp", "--mode", "ask"};
  cmd.env = agent_child_environment(f.agents.dir.sub("agent"));
  auto spawned = cli_resolver::spawn_with_pipes(std::move(cmd), {"Failed to spawn `agent acp`: {}", "agent acp stdin missing",
                                                                 "agent acp stdout missing", "agent acp stderr missing"});
  if (!spawned) throw std::runtime_error(spawned.error());
  auto& pipes = spawned.value();
  // Error output is drained on its own thread. If nobody read it, a full pipe could block the
  // agent in the middle of the exchange.
  std::thread err_pump([fd = std::move(pipes.err)]() mutable { cli_resolver::pump_error_output(std::move(fd), "cursor-cli"); });
  runtime::PipeWriter input(std::move(pipes.in));
  runtime::LineReader reader(std::move(pipes.out), 8192);
  Exchange ex;
  // The limit becomes one fixed point in time for the whole exchange, not a fresh allowance for
  // each request.
  ex.result = acp_start_session(input, reader, signed_in, ws, std::chrono::steady_clock::now() + limit);
  // The order matters: the pump ends when the error pipe closes, so joining it before the agent
  // has been killed could hang on one that stays silent.
  input.close();
  pipes.child->kill();
  pipes.child->wait();
  err_pump.join();
  ex.received = f.received();
  for (auto& line : ex.received) {
    auto msg = json::parse(line);
    // A line without a numeric id or a method makes get throw, so every exchange also checks that
    // the client sends requests only, never notifications or replies.
    ex.ids.push_back(msg["id"].get<std::uint64_t>());
    ex.methods.push_back(msg["method"].get<std::string>());
  }
  ex.pids = read_pids(f.pidfile());
  return ex;
}

std::vector<AcpCatalogModel> fake_models() { return {{"gpt-5.5", "gpt-5.5"}, {"Composer 2.5", "composer-2.5"}}; }

}  // namespace

TEST(AcpLines, InitializeLineIsByteExact) {
  FakeCursor f;
  auto ex = exchange(f, "ok", true);
  ASSERT_TRUE(ex.result.ok()) << ex.result.error();
  // A weaker check than the exact count below, just enough to make index 0 valid, so that a wrong
  // number of lines still shows the comparison of the first one.
  ASSERT_GE(ex.received.size(), 1u);
  EXPECT_EQ(ex.received[0],
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"kavi","version":"0"},"protocolVersion":1}})"
            "\n");
  // A signed-in user skips authenticate, so session/new directly takes id 2.
  ASSERT_EQ(ex.received.size(), 2u);
  EXPECT_EQ(ex.received[1], R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":")" +
                                f.agents.dir.sub("workspace") + R"(","mcpServers":[]}})" "\n");
  EXPECT_EQ(acp_request_line(2, "authenticate", json{{"methodId", "cursor_login"}}),
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"authenticate\",\"params\":{\"methodId\":\"cursor_login\"}}\n");
  // Quotes, backslashes and control characters are escaped; other characters stay as UTF-8.
  EXPECT_EQ(acp_request_line(3, "session/new", json{{"cwd", "/小说/\"a\\b\"\t"}, {"mcpServers", json::array()}}),
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"session/new\",\"params\":{\"cwd\":\"/小说/\\\"a\\\\b\\\"\\t\",\"mcpServers\":[]}}\n");
}

TEST(AcpExchange, RequestSequencesOfTheThreeAuthenticationCases) {
  FakeCursor f;
  using V = std::vector<std::string>;
  using I = std::vector<std::uint64_t>;

  auto not_signed_in = exchange(f, "ok", false);
  ASSERT_TRUE(not_signed_in.result.ok()) << not_signed_in.result.error();
  EXPECT_EQ(not_signed_in.methods, (V{"initialize", "authenticate", "session/new"}));
  EXPECT_EQ(not_signed_in.ids, (I{1, 2, 3}));
  EXPECT_EQ(not_signed_in.result.value(), fake_models());

  // The fake appends to its log, so without removing it the next exchange would also return the
  // requests of this one.
  std::filesystem::remove(f.logfile());
  auto refused_once = exchange(f, "auth-required", true);
  ASSERT_TRUE(refused_once.result.ok()) << refused_once.result.error();
  // The signed-in flag is only a first guess. When session/new (id 2) is refused, the client
  // authenticates (3) and asks again (4), with a new id for each request.
  EXPECT_EQ(refused_once.methods, (V{"initialize", "session/new", "authenticate", "session/new"}));
  EXPECT_EQ(refused_once.ids, (I{1, 2, 3, 4}));

  std::filesystem::remove(f.logfile());
  auto refused_always = exchange(f, "auth-always", true);
  ASSERT_FALSE(refused_always.result.ok());
  EXPECT_EQ(refused_always.result.error(), "Authentication required: please run agent login");
  EXPECT_EQ(refused_always.ids, (I{1, 2, 3, 4})) << "one retry, never a second";

  std::filesystem::remove(f.logfile());
  auto not_auth = exchange(f, "plain-failure", true);
  ASSERT_FALSE(not_auth.result.ok());
  EXPECT_EQ(not_auth.result.error(), "network unreachable");
  EXPECT_EQ(not_auth.ids, (I{1, 2})) << "a failure without a login phrase is final";

  std::filesystem::remove(f.logfile());
  // Here authenticate (2) already ran before session/new (3) was refused, so nothing is left to
  // try and the refusal is returned.
  auto flag_false = exchange(f, "auth-always", false);
  EXPECT_EQ(flag_false.result.error(), "Authentication required: please run agent login");
  EXPECT_EQ(flag_false.ids, (I{1, 2, 3})) << "without the flag the first authenticate is the only one";

  std::filesystem::remove(f.logfile());
  auto retry_fails = exchange(f, "auth-fails", true);
  EXPECT_EQ(retry_fails.result.error(), "login window could not open") << "the retry's own failure is the answer";
  // No second session/new follows when authenticate itself fails.
  EXPECT_EQ(retry_fails.methods, (V{"initialize", "session/new", "authenticate"}));
}

TEST(AcpExchange, ToleratedLinesAndIds) {
  FakeCursor f;
  auto noisy = exchange(f, "noise", false);
  ASSERT_TRUE(noisy.result.ok()) << noisy.result.error();
  EXPECT_EQ(noisy.result.value(), fake_models());
  EXPECT_EQ(noisy.ids, (std::vector<std::uint64_t>{1, 2, 3})) << "nothing is ever sent back to the agent's own requests";

  std::filesystem::remove(f.logfile());
  auto padded = exchange(f, "ids", false);
  ASSERT_TRUE(padded.result.ok()) << padded.result.error();
  EXPECT_EQ(padded.result.value(), fake_models());

  std::filesystem::remove(f.logfile());
  // The last answer ends at end of output and not with a newline, and it still has to count as a
  // complete line.
  auto unterminated = exchange(f, "last-no-lf", false);
  ASSERT_TRUE(unterminated.result.ok()) << unterminated.result.error();
  EXPECT_EQ(unterminated.result.value(), fake_models());
}

TEST(AcpExchange, FailureTexts) {
  FakeCursor f;
  struct Case {
    const char* scenario;
    // A null error falls back to "ACP error", whereas an empty message is passed on as it is.
    std::string error;
  } cases[] = {
      {"close", "ACP stdout closed"},
      {"error-null", "ACP error"},
      {"error-empty", ""},
      {"no-models", "ACP session/new 未返回 availableModels"},
      {"request-same-id", "ACP session/new 未返回 availableModels"},
      {"first-pointer-not-array", "ACP session/new 未返回 availableModels"},
  };
  // The log is not removed between these runs, so received, ids and methods pile up; only result
  // is meaningful here.
  for (const auto& c : cases) {
    auto ex = exchange(f, c.scenario, true);
    ASSERT_FALSE(ex.result.ok()) << c.scenario;
    EXPECT_EQ(ex.result.error(), c.error) << c.scenario;
  }
  auto bad = exchange(f, "bad-utf8", true);
  ASSERT_FALSE(bad.result.ok());
  EXPECT_EQ(bad.result.error().rfind("ACP read: ", 0), 0u) << bad.result.error();

  // Compare the "first-pointer-not-array" row: a first location that exists with the wrong type is
  // an error and does not lead to the second one.
  auto top = exchange(f, "top-level-models", true);
  ASSERT_TRUE(top.result.ok()) << "the second pointer serves when the first does not exist";
  EXPECT_EQ(top.result.value(), fake_models());
}

TEST(AcpExchange, SilenceEndsAtTheCallersDeadline) {
  FakeCursor f;
  // The clock starts before the agent does, so the lower bound holds whatever the start-up takes,
  // and it rules out giving up early.
  auto start = std::chrono::steady_clock::now();
  auto ex = exchange(f, "silence", true, 800ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
  ASSERT_FALSE(ex.result.ok());
  // The text names session/new, so initialize had been answered and the remaining time ran out on
  // the second request.
  EXPECT_EQ(ex.result.error(), "agent acp session/new timed out");
  EXPECT_TRUE(all_gone(ex.pids));
}

TEST(AcpExchange, ConformingAgentOnTheProtocolSdk) {
  FakeCursor f;
  auto ex = exchange(f, "sdk", false, 15s);
  ASSERT_TRUE(ex.result.ok()) << ex.result.error();
  // The model id is kept whole, including the bracketed suffix.
  EXPECT_EQ(ex.result.value(), (std::vector<AcpCatalogModel>{{"Composer 2.5", "composer-2.5"},
                                                              {"GPT-5.5 High", "gpt-5.5[effort=high]"}}));
  EXPECT_EQ(ex.methods, (std::vector<std::string>{"initialize", "authenticate", "session/new"}));
}

// Accepts unsigned integers and strings of digits with an optional leading plus, leading zeros
// included. The largest 64-bit value, 18446744073709551615, still fits; one more is refused in
// both forms. Floats are refused even when whole, as are signs, spaces or letters in a string, and
// a message that is an array.
TEST(AcpIds, MessageIdTable) {
  struct Case {
    const char* message;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {R"({"id":3})", 3},
      {R"({"id":"3"})", 3},
      {R"({"id":"+0003"})", 3},
      {R"({"id":"003"})", 3},
      {R"({"id":18446744073709551615})", UINT64_MAX},
      {R"({"id":"18446744073709551615"})", UINT64_MAX},
      {R"({"id":"18446744073709551616"})", std::nullopt},
      {R"({"id":18446744073709551616})", std::nullopt},
      {R"({"id":3.0})", std::nullopt},
      {R"({"id":3e0})", std::nullopt},
      {R"({"id":-3})", std::nullopt},
      {R"({"id":"-3"})", std::nullopt},
      {R"({"id":"3a"})", std::nullopt},
      {R"({"id":""})", std::nullopt},
      {R"({"id":"+"})", std::nullopt},
      {R"({"id":" 3"})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"({"method":"session/update"})", std::nullopt},
      {R"([{"id":3}])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonrpc_message_id(json::parse(c.message)), c.id) << c.message;
}

// Both fields are trimmed, and a blank or missing name falls back to the id, which is why "
// gpt-5.5 " with name " " gives the same text twice. An entry without a non-blank string id is
// dropped. The expected pairs list the name first, then the id.
TEST(AcpModels, CatalogEntryRules) {
  EXPECT_EQ(read_acp_catalog_model(json{{"modelId", " gpt-5.5 "}, {"name", " "}}), (AcpCatalogModel{"gpt-5.5", "gpt-5.5"}));
  EXPECT_EQ(read_acp_catalog_model(json{{"modelId", "a"}}), (AcpCatalogModel{"a", "a"}));
  EXPECT_EQ(read_acp_catalog_model(json{{"modelId", "a"}, {"name", " A "}}), (AcpCatalogModel{"A", "a"}));
  EXPECT_EQ(read_acp_catalog_model(json{{"modelId", "  "}}), std::nullopt);
  EXPECT_EQ(read_acp_catalog_model(json{{"modelId", 7}}), std::nullopt);
  EXPECT_EQ(read_acp_catalog_model(json{{"name", "x"}}), std::nullopt);
  EXPECT_EQ(read_acp_catalog_model(json("gpt")), std::nullopt);
}
