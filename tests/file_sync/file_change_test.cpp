/*
 * Checks the file change commands, which accept their arguments and answer fixed empty values, and
 * the reading of the source watch configuration. Most cases send a command through the IPC harness
 * and compare the value or the rejection message. Where the order of keys matters, a helper posts
 * the call to the UI thread and captures the answer as text. The remaining tests call the
 * configuration reader directly, to see which defaults fill the gaps and that the built-in
 * document keeps its exact bytes.
 */
#include <gtest/gtest.h>

#include "commands/file_sync/file_change_commands.hpp"
#include "commands/file_sync/source_watch_config.hpp"
#include "lib/state_registry.hpp"
#include "support/ipc_harness.hpp"

using kavi::json;
using kavi::testing::call;

namespace {

const json kEmptyQueue = {{"version", 0}, {"tasks", json::array()}};

// The paths do not exist and the task ids are unknown or empty, yet each call succeeds: the answer
// does not depend on the project. Stopping takes no arguments and answers null instead of a queue.
TEST(FileChangeCommands, AnswerTheirFixedEmptyValues) {
  struct Case {
    const char* name;
    json args;
    json expected;
  } cases[] = {
      {"start_project_file_watcher", {{"projectId", "p"}, {"projectPath", "/nowhere"}}, kEmptyQueue},
      {"get_file_change_queue", {{"projectPath", "/does/not/exist"}}, kEmptyQueue},
      {"rescan_project_files",
       {{"projectId", "p"}, {"projectPath", "x"}, {"sourceWatchConfig", nullptr}},
       {{"queue", kEmptyQueue}, {"changedTasks", json::array()}}},
      {"retry_file_change_task", {{"projectId", "p"}, {"projectPath", "x"}, {"taskId", "no-such-task"}}, kEmptyQueue},
      {"ignore_file_change_task", {{"projectId", "p"}, {"projectPath", "x"}, {"taskId", ""}}, kEmptyQueue},
      {"stop_project_file_watcher", json::object(), nullptr},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    EXPECT_TRUE(r.ok) << c.name << ": " << r.message();
    EXPECT_EQ(r.value, c.expected) << c.name;
  }
  // The loop has run both start and stop by now. The registry must hold the watchers object, but
  // with no watcher in it.
  auto watchers = kavi::states().get<kavi::file_sync::ProjectFileWatchers>();
  ASSERT_NE(watchers, nullptr);
  EXPECT_TRUE(watchers->watchers.empty());
  // A path that does not exist is accepted above, but a missing key is still rejected, with both
  // the key and the command in the message.
  EXPECT_EQ(call("get_file_change_queue", json::object()).message(),
            "invalid args `projectPath` for command `get_file_change_queue`: command get_file_change_queue missing "
            "required key projectPath");
}

// The answer as the text transports send it, keys in their written order.
std::string answer_text(const std::string& name, const json& args) {
  // The sink shares ownership of the promise because it can outlive this function: after a
  // time-out below, a late answer still needs somewhere to go.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto fut = promise->get_future();
  kavi::Call c;
  c.name = name;
  c.payload = args;
  // The success flag is ignored, so a rejection comes back as its text too and fails the
  // comparison in the test.
  c.reply = kavi::Responder::with_text_sink([promise](bool, std::string&& text) { promise->set_value(std::move(text)); });
  kavi::runtime::instance().post_ui([c = std::move(c)]() mutable { kavi::dispatch(std::move(c)); });
  // A lost reply ends as "no answer" after thirty seconds instead of blocking the whole test run.
  return fut.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? fut.get() : "no answer";
}

TEST(FileChangeCommands, WriteTheQueueBeforeItsTasks) {
  EXPECT_EQ(answer_text("get_file_change_queue", {{"projectPath", "/x"}}), R"({"version":0,"tasks":[]})");
  EXPECT_EQ(answer_text("rescan_project_files", {{"projectId", "p"}, {"projectPath", "x"}}),
            R"({"queue":{"version":0,"tasks":[]},"changedTasks":[]})");
}

TEST(SourceWatchConfigArgument, IsReadStrictlyAndCompletedFromTheDefaults) {
  const std::string prefix = "invalid args `sourceWatchConfig` for command `start_project_file_watcher`: ";
  // A null configuration counts as absent, but a null member is an error. An array gives the
  // members by position: [false] sets `enabled`, and eight elements are one more than the seven
  // members. Unknown names are ignored. The size accepts the largest 64-bit value,
  // 18446744073709551615, but not 5.0, because any floating point number is refused even when it
  // is whole.
  struct Case {
    json config;
    const char* rejection;  // nullptr: accepted
  } cases[] = {
      {json(), nullptr},
      {json::object(), nullptr},
      {{{"maxFileSizeMb", 5}}, nullptr},
      {json::array({false}), nullptr},
      {{{"unknownMember", {1, 2, 3}}}, nullptr},
      {{{"enabled", false}, {"autoIngest", false}, {"includeExtensions", {"md"}}, {"excludeExtensions", json::array()},
        {"excludeDirs", json::array()}, {"excludeGlobs", json::array()}, {"maxFileSizeMb", 18446744073709551615ull}},
       nullptr},
      {{{"maxFileSizeMb", -1}}, "invalid value: integer `-1`, expected u64"},
      {{{"maxFileSizeMb", 1.5}}, "invalid type: floating point `1.5`, expected u64"},
      {{{"maxFileSizeMb", 5.0}}, "invalid type: floating point `5.0`, expected u64"},
      {{{"includeExtensions", nullptr}}, "invalid type: null, expected a sequence"},
      {{{"includeExtensions", {"md", 3}}}, "invalid type: integer `3`, expected a string"},
      {{{"enabled", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {json::array({true, true, json::array(), json::array(), json::array(), json::array(), 1, 2}),
       "invalid length 8, expected fewer elements in array"},
      {"text", "invalid type: string \"text\", expected struct SourceWatchConfig"},
      {7, "invalid type: integer `7`, expected struct SourceWatchConfig"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"start_project_file_watcher", "rescan_project_files"}) {
      json args = {{"projectId", "p"}, {"projectPath", "/x"}, {"sourceWatchConfig", c.config}};
      auto r = call(command, args);
      if (!c.rejection) {
        EXPECT_TRUE(r.ok) << c.config.dump() << ": " << r.message();
      } else {
        // The two commands must reject alike; only the command name inside the prefix differs.
        std::string p = prefix;
        if (std::string(command) == "rescan_project_files")
          p = "invalid args `sourceWatchConfig` for command `rescan_project_files`: ";
        EXPECT_EQ(r.message(), p + c.rejection) << c.config.dump();
      }
    }
  }
}

TEST(SourceWatchConfigArgument, MissingMembersTakeTheBuiltInDefaults) {
  using kavi::file_sync::read_source_watch_config;
  auto partial = read_source_watch_config({{"maxFileSizeMb", 5}});
  EXPECT_EQ(partial.maxFileSizeMb, 5u);
  EXPECT_TRUE(partial.enabled);
  EXPECT_EQ(partial.includeExtensions.size(), 14u);
  EXPECT_EQ(partial.includeExtensions.front(), "md");
  EXPECT_EQ(partial.excludeGlobs, (std::vector<std::string>{"~$*", ".~lock.*#", "*.draft.*", "draft-*", "*.private.*"}));
  // The single element fills the first member, `enabled`. The members after it take their
  // defaults, just as names left out of an object do.
  auto arr = read_source_watch_config(json::array({false}));
  EXPECT_FALSE(arr.enabled);
  EXPECT_TRUE(arr.autoIngest);
  EXPECT_EQ(arr.maxFileSizeMb, 100u);
  auto d = kavi::file_sync::default_source_watch_config();
  EXPECT_EQ(d.excludeDirs.size(), 9u);
  EXPECT_EQ(d.excludeExtensions.back(), "dmg");
}

TEST(SourceWatchDefaults, TheBuiltInDocumentIsByteExact) {
  auto doc = kavi::file_sync::source_watch_defaults_json();
  // The size counts two bytes for each line end, as the document uses CRLF. An editor or checkout
  // that rewrites line ends changes it and fails here.
  EXPECT_EQ(doc.size(), 765u);
  EXPECT_TRUE(doc.starts_with("{\r\n  \"enabled\": true,\r\n  \"autoIngest\": true,\r\n  \"includeExtensions\": [\r\n    \"md\",\r\n"));
  EXPECT_TRUE(doc.ends_with("  ],\r\n  \"maxFileSizeMb\": 100\r\n}\r\n"));
  EXPECT_EQ(doc.find("\n\n"), std::string::npos);
}

}  // namespace
