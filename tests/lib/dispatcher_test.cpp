/*
 * Sends calls by name through the command dispatcher and compares the answered value or the exact
 * error text. The commands registered below throw, sleep, count their runs or hand their arguments
 * back, so a test can tell from the answer which path a call took. A shared counter shows whether
 * a body ran at all, and a shared flag shows when the slow one has begun. Calls go through call(),
 * which returns the finished answer, or start_call(), which returns a future. The last tests drive
 * the responder, the event hub and the plugin gate; the gate is program-wide state, so its test
 * clears it again.
 */
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/command_table.hpp"
#include "lib/events.hpp"
#include "support/ipc_harness.hpp"

using kavi::json;
using kavi::Mode;
using kavi::testing::call;
using ::testing::HasSubstr;

namespace {

// Raised by test_args_probe and test_nested_probe. Tests compare it with a value taken just before
// their calls, never with a fixed count, so they do not depend on which tests ran earlier.
std::atomic<int> runs_of_probe{0};
// Set by test_slow_block as its first step and polled by the test that must know the slow body has
// really begun.
std::atomic<bool> slow_b_started{false};

}  // namespace

// Commands that exist only in this test program, to drive the dispatcher's paths.
KAVI_COMMANDS(test_only_commands) {
  using kavi::Ctx;
  // The list of keys matches the body's parameters after the Ctx by position: in test_args_probe
  // "maxDepth" is the third key and fills depth, the third parameter.
  return {
      kavi::command("test_guarded_throw", Mode::A, kavi::guarded(), {},
                    [](const Ctx&) -> json { throw std::runtime_error("disk on fire"); }),
      kavi::command("test_guarded_int", Mode::B, kavi::guarded("test_label"), {},
                    [](const Ctx&) -> json { throw 42; }),
      kavi::command("test_unguarded_inline", Mode::I, kavi::unguarded(), {},
                    [](const Ctx&) -> json { throw std::logic_error("inline crash"); }),
      kavi::command("test_unguarded_task", Mode::A, kavi::unguarded(), {},
                    [](const Ctx&) -> json { throw std::logic_error("task crash"); }),
      kavi::command("test_unguarded_block", Mode::B, kavi::unguarded(), {},
                    [](const Ctx&) -> json { throw std::logic_error("blocking crash"); }),
      kavi::command("test_rejects", Mode::S, kavi::guarded(), {},
                    [](const Ctx&) -> json { throw kavi::CommandError("文件不存在：'x'"); }),
      kavi::command("test_args_probe", Mode::S, kavi::unguarded(), {"path", "includeHidden", "maxDepth"},
                    [](const Ctx&, std::string path, std::optional<bool> hidden, std::optional<std::int64_t> depth) {
                      // Counted before anything else, so that merely entering the body is enough
                      // to show.
                      ++runs_of_probe;
                      // An optional that was not given comes back as null, which lets a test tell
                      // it from false or 0.
                      return json{{"path", path},
                                  {"hidden", hidden ? json(*hidden) : json(nullptr)},
                                  {"depth", depth ? json(*depth) : json(nullptr)}};
                    }),
      kavi::command("test_slow_block", Mode::B, kavi::guarded(), {}, [](const Ctx&) {
        // The flag must come before the sleep; set afterwards, it would release the waiting test
        // only when the thread is about to be free again.
        slow_b_started = true;
        // Longer than the 1000 ms the test allows its fast calls: one that had to queue behind
        // this body would take about 1500 ms and break that limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return std::string("slow done");
      }),
      kavi::command("test_fast_task", Mode::A, kavi::guarded(), {}, [](const Ctx&) { return 7; }),
      kavi::command("test_nested_probe", Mode::S, kavi::unguarded(), {"params"}, [](const Ctx&, json params) {
        // This body takes any JSON, so a refusal seen for this command comes from the check on its
        // arguments and not from a type mismatch.
        ++runs_of_probe;
        return params;
      }),
      kavi::command("test_bytes_probe", Mode::B, kavi::guarded(), {"name", "dataBase64"},
                    [](const Ctx&, std::string name, kavi::BinaryArg data) {
                      // Shows which way the data came in: raw is null unless a binary body was
                      // sent, and base64 is the key's text as it stands.
                      return json{{"name", name},
                                  {"raw", data.raw ? json(*data.raw) : json(nullptr)},
                                  {"base64", data.base64}};
                    }),
  };
}

namespace {

// The rows are the contract (their printed form is checked against the page's map elsewhere);
// here every row must be what the dispatcher finds under its name.
TEST(RouteTable, EveryRowIsFoundUnderItsOwnName) {
  // Holds the names met so far; insert() gives false in its second member for a name already
  // there, which is how a double registration shows.
  std::set<std::string> seen;
  for (const auto& spec : kavi::command_table()) {
    EXPECT_TRUE(seen.insert(spec.name).second) << "registered twice: " << spec.name;
    // Compares addresses, not contents: the lookup has to give back this very row. Two rows under
    // one name could not both pass, as a lookup returns a single pointer.
    EXPECT_EQ(kavi::find_command(spec.name), &spec) << spec.name;
    EXPECT_FALSE(spec.label.empty()) << spec.name;
    EXPECT_EQ(spec.arg_keys.size(), spec.arg_types.size()) << spec.name;
  }
  // The program's own log and folder commands are always there.
  for (auto n : {"log_error", "log_diagnostic", "get_resource_dir", "get_executable_dir"})
    EXPECT_TRUE(seen.count(n)) << n;
}

TEST(Dispatch, UnknownNamesAreRefusedWithTheNameAsSent) {
  // Near misses, a long name, wrong case and no name at all: matching is exact, so "LOG_ERROR"
  // does not find log_error. The empty name leaves two spaces in a row in "Command  not found".
  for (std::string name : std::vector<std::string>{"read_fil", std::string(35, 'a'), "LOG_ERROR", "Log_diagnostic", "nope_nope", ""}) {
    auto a = call(name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.message(), "Command " + name + " not found");
  }
}

TEST(Dispatch, ArgumentErrorsNameKeyCommandAndReason) {
  // Arguments that are no object at all, such as an array or a bare string, are reported like an
  // object without the key. A required key that is present but null gets another reason: its type
  // is wrong, it is not missing. A fraction such as 1.5 is refused for an integer, not cut to 1.
  struct Case {
    json args;
    std::string message;
  } cases[] = {
      {json::object(), "invalid args `path` for command `test_args_probe`: command test_args_probe missing required key path"},
      {json::array({1, 2}), "invalid args `path` for command `test_args_probe`: command test_args_probe missing required key path"},
      {json("text"), "invalid args `path` for command `test_args_probe`: command test_args_probe missing required key path"},
      {json{{"path", 5}}, "invalid args `path` for command `test_args_probe`: invalid type: integer `5`, expected a string"},
      {json{{"path", nullptr}}, "invalid args `path` for command `test_args_probe`: invalid type: null, expected a string"},
      {json{{"path", "p"}, {"includeHidden", "yes"}},
       R"(invalid args `includeHidden` for command `test_args_probe`: invalid type: string "yes", expected a boolean)"},
      {json{{"path", "p"}, {"maxDepth", 1.5}},
       "invalid args `maxDepth` for command `test_args_probe`: invalid type: floating point `1.5`, expected i64"},
  };
  // Taken before the calls so that the check after the loop sees only what these cases caused.
  int before = runs_of_probe;
  for (const auto& c : cases) {
    auto a = call("test_args_probe", c.args);
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(a.message(), c.message);
  }
  EXPECT_EQ(runs_of_probe, before) << "a body ran despite unreadable arguments";
}

// A path inside an options object or a list of records reaches the system as far as its NUL, so it
// would name another file ("…/n8\0x.zip" wrote "n8"): refused at any depth, under any path key.
TEST(Dispatch, ANulInANestedPathIsRefusedBeforeTheBodyRuns) {
  // The NUL is appended as a single char because a string built from one literal would stop at it
  // and hold only "/tmp/n8".
  const std::string nul = std::string("/tmp/n8") + '\0' + "x.zip";
  // Each row hides the NUL somewhere else: directly in the options, in an object within them, or
  // in an array within an array. In the "projects" row the first record is fine and only the
  // second is bad, so a check that stopped after one record would let it through.
  const json refused[] = {
      json{{"params", {{"savePath", nul}, {"includeCredentials", false}}}},
      json{{"params", {{"projects", json::array({json{{"id", "a"}, {"path", "/ok"}}, json{{"id", "b"}, {"path", nul}}})}}}},
      json{{"params", {{"restore", {{"targetPath", nul}}}}}},
      json{{"params", {{"destDir", nul}}}},
      json{{"params", {{"exportFolder", nul}}}},
      json{{"params", json::array({json::array({json{{"sourcePath", nul}}})})}},
  };
  int before = runs_of_probe;
  for (const auto& args : refused) {
    auto a = call("test_nested_probe", args);
    EXPECT_FALSE(a.ok) << args;
    // The message names the top-level key `params`, however deep the path lies and whatever its
    // own key is.
    EXPECT_EQ(a.message(), "invalid args `params` for command `test_nested_probe`: 路径中含有空字符 (NUL)");
  }
  EXPECT_EQ(runs_of_probe, before);
  // NUL in a text that is not a path, and vectors of numbers, pass as they are.
  const json kept[] = {
      json{{"params", {{"savePath", "/tmp/a.zip"}, {"note", std::string("a\0b", 3)}}}},
      json{{"params", {{"embedding", json::array({0.5, 1.5, 2.5})}, {"text", std::string("\0", 1)}}}},
  };
  // Both rows carry a NUL under "note" or "text"; their strings are built with an explicit length,
  // since otherwise the NUL would end them.
  for (const auto& args : kept) EXPECT_TRUE(call("test_nested_probe", args).ok) << args;
}

TEST(Dispatch, OptionalArgumentsMissingOrNullAreNotGivenAndExtraKeysIgnored) {
  auto a = call("test_args_probe", {{"path", "书"}});
  ASSERT_TRUE(a.ok) << a.message();
  // The extra parentheses keep the commas inside the braces from being read as separators between
  // macro arguments.
  EXPECT_EQ(a.value, (json{{"path", "书"}, {"hidden", nullptr}, {"depth", nullptr}}));
  a = call("test_args_probe", {{"path", "p"}, {"includeHidden", nullptr}, {"maxDepth", nullptr}, {"extra", 1}});
  ASSERT_TRUE(a.ok);
  // Null was sent outright here, and the body still saw an empty optional, the same as for a key
  // left out.
  EXPECT_EQ(a.value["hidden"], nullptr);
  a = call("test_args_probe", {{"path", "p"}, {"includeHidden", true}, {"maxDepth", 3}});
  EXPECT_EQ(a.value, (json{{"path", "p"}, {"hidden", true}, {"depth", 3}}));
}

TEST(Dispatch, BytesPayloadIsRefusedWithItsReason) {
  // A promise can only be moved, so a shared pointer to it keeps the callback copyable and the
  // promise alive until the answer is in.
  auto promise = std::make_shared<std::promise<kavi::testing::Answer>>();
  kavi::Call c;
  c.name = "test_args_probe";
  // The bytes here take the place of the whole argument object, unlike the binary body in the next
  // test, which travels beside one. No key can be looked up in them, so the first required key is
  // the one reported.
  c.payload = std::vector<std::uint8_t>{1, 2, 3};
  c.reply = std::make_shared<kavi::Responder>(
      [promise](bool ok, const json& v) { promise->set_value({ok, v}); });
  // The lambda has to be mutable: otherwise its captured Call would be const and could not be
  // moved on into dispatch().
  kavi::runtime::instance().post_ui([c = std::move(c)]() mutable { kavi::dispatch(std::move(c)); });
  auto a = promise->get_future().get();
  EXPECT_EQ(a.message(),
            "invalid args `path` for command `test_args_probe`: command test_args_probe expected a value for key path "
            "but the IPC call used a bytes payload");
}

TEST(Dispatch, ABinaryBodyReachesOnlyACommandThatTakesBytes) {
  // Six bytes: the NUL, 0xFF, three for 书 and the newline. The length is given because the leading
  // NUL would otherwise make the string empty, and 0xFF makes it invalid as UTF-8, so any attempt
  // to treat it as text would show.
  auto bytes = std::make_shared<const std::string>(std::string("\0\xFF书\n", 6));
  // The bytes stand in for the key's text; the other arguments are read as ever.
  auto a = call("test_bytes_probe", {{"name", "书.docx"}}, std::chrono::seconds(30), bytes);
  ASSERT_TRUE(a.ok) << a.message();
  EXPECT_EQ(a.value, (json{{"name", "书.docx"}, {"raw", *bytes}, {"base64", ""}}));
  // A stray key beside a binary body is not read.
  a = call("test_bytes_probe", {{"name", "a"}, {"dataBase64", 5}}, std::chrono::seconds(30), bytes);
  EXPECT_TRUE(a.ok) << a.message();
  // Without a body the key's text is handed over, undecoded.
  a = call("test_bytes_probe", {{"name", "a"}, {"dataBase64", "QQ=="}});
  EXPECT_EQ(a.value, (json{{"name", "a"}, {"raw", nullptr}, {"base64", "QQ=="}}));
  // With no binary body the key is read as an ordinary required string, so it can be missing or of
  // the wrong type. A body does not excuse the other arguments, as the third row shows, and the
  // last row's command takes no bytes and is refused although its own argument is complete.
  struct Case {
    const char* name;
    json args;
    bool binary;
    const char* message;
  } refused[] = {
      {"test_bytes_probe", {{"name", "a"}}, false,
       "invalid args `dataBase64` for command `test_bytes_probe`: command test_bytes_probe missing required key "
       "dataBase64"},
      {"test_bytes_probe", {{"name", "a"}, {"dataBase64", 5}}, false,
       "invalid args `dataBase64` for command `test_bytes_probe`: invalid type: integer `5`, expected a string"},
      {"test_bytes_probe", json::object(), true,
       "invalid args `name` for command `test_bytes_probe`: command test_bytes_probe missing required key name"},
      {"test_args_probe", {{"path", "p"}}, true, "命令 test_args_probe 不接受二进制数据"},
  };
  // Only the last row calls a command that counts its runs; test_bytes_probe leaves the counter
  // alone.
  int before = runs_of_probe;
  for (const auto& c : refused) {
    a = call(c.name, c.args, std::chrono::seconds(30), c.binary ? bytes : nullptr);
    EXPECT_FALSE(a.ok) << c.message;
    EXPECT_EQ(a.message(), c.message);
  }
  EXPECT_EQ(runs_of_probe, before);
}

TEST(Dispatch, CrashingBodiesRejectAndTheProcessGoesOn) {
  // A guard's label, where given, replaces the command's name in both the answer and the log, as
  // "test_label" does. The thrown 42 is no std::exception and has no text, so a fixed phrase
  // stands in. Without a guard the wording depends on the mode: the Mode::B body gets the
  // "blocking task join error" form.
  struct Case {
    const char* name;
    const char* message;
    // With nullptr the output is captured but not compared, so such a row says nothing about what
    // was logged.
    const char* log;  // expected on standard error, or nullptr
  } cases[] = {
      {"test_guarded_throw", "Internal error in test_guarded_throw: disk on fire",
       "[panic_guard] command 'test_guarded_throw' panicked: disk on fire\n"},
      {"test_guarded_int", "Internal error in test_label: (non-string panic payload)",
       "[panic_guard] command 'test_label' panicked: (non-string panic payload)\n"},
      {"test_unguarded_inline", "Internal error in test_unguarded_inline: inline crash", nullptr},
      {"test_unguarded_task", "Internal error in test_unguarded_task: task crash", nullptr},
      {"test_unguarded_block",
       "test_unguarded_block blocking task join error: task panicked with message \"blocking crash\"", nullptr},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto a = call(c.name);
    // Ends the capture, which must happen before the next round starts one, as gtest allows only
    // one at a time. The log line has to be out before the answer is, since call() returns as soon
    // as it has the answer.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.message(), c.message);
    if (c.log) {
      EXPECT_EQ(err, c.log);
    }
  }
  // A body's own rejection passes through unchanged and logs nothing.
  ::testing::internal::CaptureStderr();
  auto a = call("test_rejects");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(a.message(), "文件不存在：'x'");
  // After all the crashes above, an ordinary call must still be answered.
  EXPECT_TRUE(call("test_fast_task").ok);
}

TEST(Dispatch, ASlowBlockingBodyDoesNotDelayATask) {
  // Cleared first, so that a repeat of this test in the same process waits for the new body and
  // not for the trace of an earlier one.
  slow_b_started = false;
  auto slow = kavi::testing::start_call("test_slow_block");
  while (!slow_b_started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The clock starts only once the slow body is running, so the time it took to get started does
  // not count.
  auto t0 = std::chrono::steady_clock::now();
  // More fast calls than there are workers, all while the slow body holds its thread.
  std::vector<std::future<kavi::testing::Answer>> fast;
  // All 64 are started before any is waited for, so they compete for the workers together.
  for (int i = 0; i < 64; ++i) fast.push_back(kavi::testing::start_call("test_fast_task"));
  for (auto& f : fast) {
    auto a = f.get();
    EXPECT_EQ(a.value, 7);
  }
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
  // A wait of zero seconds only asks for the state. The slow call must still be pending here;
  // otherwise the fast ones might have been served after it and not alongside it.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "slow body finished too early";
  // Waits for the slow body to end, so that it does not run on into later tests.
  EXPECT_EQ(slow.get().value, "slow done");
}

// The first answer wins and later ones are ignored. Each inner block ends the life of the only
// reference, so the destructor has run before the list is looked at: it adds nothing after an
// answer, and rejects by itself if there was none.
TEST(Responder, AnswersExactlyOnceAndRejectsWhenDropped) {
  std::vector<std::pair<bool, json>> got;
  {
    auto r = std::make_shared<kavi::Responder>([&](bool ok, const json& v) { got.emplace_back(ok, v); });
    r->resolve(1);
    r->reject("late");
    r->resolve(2);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, 1);
  got.clear();
  {
    auto r = std::make_shared<kavi::Responder>([&](bool ok, const json& v) { got.emplace_back(ok, v); });
    // The name given here is what the rejection on destruction can mention; nothing else in this
    // block tells the responder which command it serves.
    r->set_command_name("read_file");
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].first);
  EXPECT_THAT(got[0].second.get<std::string>(), HasSubstr("read_file"));
}

TEST(Events, NamesOutsideTheAlphabetAreRefusedAndNothingIsDelivered) {
  std::vector<std::string> delivered;
  // The listener refers to a local list, so it has to be removed before this test returns.
  int id = kavi::events().add_listener([&](const std::string& n, const json&) { delivered.push_back(n); });
  // emit() returns the reason for a refusal, or nothing when the name is accepted. The space in "a
  // b" is what breaks the rule here.
  auto err = kavi::events().emit("claude-cli:a b", json("x"));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "only alphanumeric, '-', '/', ':', '_' permitted for event names: claude-cli:a b");
  EXPECT_TRUE(delivered.empty());
  EXPECT_FALSE(kavi::events().emit("claude-cli:abc-1:done", json{{"code", nullptr}}).has_value());
  EXPECT_FALSE(kavi::events().emit("codex-app-server/event_2", json(1)).has_value());
  kavi::events().remove_listener(id);
  EXPECT_EQ(delivered, (std::vector<std::string>{"claude-cli:abc-1:done", "codex-app-server/event_2"}));
}

}  // namespace

KAVI_PLUGIN_OPS(test_plugin_ops) {
  return {kavi::command("plugin:test|echo", Mode::A, kavi::unguarded(), {"value"},
                        [](const kavi::Ctx&, std::string v) { return v; })};
}

namespace {

// Goes through the gate's states in turn. With no gate set everything is refused; a gate that
// returns text refuses with that text; one that returns nothing grants the operation.
TEST(PluginOps, RunOnlyWhenTheGateGrantsThem) {
  kavi::set_plugin_gate(nullptr);
  auto refused = call("plugin:test|echo", {{"value", "x"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message(), "plugin:test|echo not allowed");

  // The name is compared first, so the arguments are not looked at for any other operation. A
  // missing "value" counts as empty text and would be granted.
  kavi::set_plugin_gate([](std::string_view op, const json& args) -> std::optional<std::string> {
    if (op == "plugin:test|echo" && args.value("value", "") != "forbidden") return std::nullopt;
    return "denied " + std::string(op);
  });
  auto granted = call("plugin:test|echo", {{"value", "x"}});
  EXPECT_TRUE(granted.ok);
  EXPECT_EQ(granted.value, "x");
  EXPECT_EQ(call("plugin:test|echo", {{"value", "forbidden"}}).message(), "denied plugin:test|echo");
  // Every plugin operation goes through the gate, whether or not this build has it; one the
  // gate grants but no row implements is not supported here.
  EXPECT_EQ(call("plugin:test|nope").message(), "denied plugin:test|nope");
  // This gate grants everything, so what is left to fail is the lookup: the same call that was
  // denied above now gets the "not supported" answer.
  kavi::set_plugin_gate([](std::string_view, const json&) -> std::optional<std::string> { return std::nullopt; });
  EXPECT_EQ(call("plugin:test|nope").message(), "plugin:test|nope is not supported on this platform");
  // Cleared so that no later test runs under this gate.
  kavi::set_plugin_gate(nullptr);
}

}  // namespace
