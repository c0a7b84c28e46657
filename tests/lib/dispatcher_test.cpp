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

std::atomic<int> runs_of_probe{0};
std::atomic<bool> slow_b_started{false};

}  // namespace

// Commands that exist only in this test program, to drive the dispatcher's paths.
KAVI_COMMANDS(test_only_commands) {
  using kavi::Ctx;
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
                      ++runs_of_probe;
                      return json{{"path", path},
                                  {"hidden", hidden ? json(*hidden) : json(nullptr)},
                                  {"depth", depth ? json(*depth) : json(nullptr)}};
                    }),
      kavi::command("test_slow_block", Mode::B, kavi::guarded(), {}, [](const Ctx&) {
        slow_b_started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return std::string("slow done");
      }),
      kavi::command("test_fast_task", Mode::A, kavi::guarded(), {}, [](const Ctx&) { return 7; }),
  };
}

namespace {

struct Route {
  const char* name;
  Mode mode;
  bool guarded;
  const char* label;
};

// Every command of the program, with its mode and guard label.
const Route kRoutes[] = {
    {"log_diagnostic", Mode::I, false, "log_diagnostic"},
    {"log_error", Mode::I, false, "log_error"},
    {"restore_macos_window_frame", Mode::I, false, "restore_macos_window_frame"},
    {"set_proxy_env", Mode::S, false, "set_proxy_env"},
    {"write_app_state_atomic", Mode::B, false, "write_app_state_atomic"},
    {"read_file", Mode::B, true, "read_file"},
    {"write_file", Mode::B, true, "write_file"},
    {"write_file_atomic", Mode::B, true, "write_file_atomic"},
    {"write_file_if_absent", Mode::B, true, "write_file_if_absent"},
    {"create_directory", Mode::B, true, "create_directory"},
    {"delete_file", Mode::B, true, "delete_file"},
    {"list_directory", Mode::B, true, "list_directory"},
    {"copy_directory", Mode::B, true, "copy_directory"},
    {"copy_file", Mode::B, true, "copy_file"},
    {"file_exists", Mode::B, true, "file_exists"},
    {"get_file_size", Mode::B, true, "get_file_size"},
    {"get_file_modified_time", Mode::B, true, "get_file_modified_time"},
    {"get_file_md5", Mode::B, true, "get_file_md5"},
    {"read_file_as_base64", Mode::B, true, "read_file_as_base64"},
    {"open_file_location", Mode::B, true, "open_file_location"},
    {"open_project", Mode::S, true, "open_project"},
    {"create_project", Mode::S, true, "create_project"},
    {"rename_project", Mode::S, true, "rename_project"},
    {"save_project_cover", Mode::S, true, "save_project_cover"},
    {"open_project_folder", Mode::S, true, "open_project_folder"},
    {"move_project_to_system_trash", Mode::I, true, "move_project_to_system_trash"},
    {"get_file_change_queue", Mode::S, false, "get_file_change_queue"},
    {"start_project_file_watcher", Mode::S, false, "start_project_file_watcher"},
    {"stop_project_file_watcher", Mode::S, false, "stop_project_file_watcher"},
    {"rescan_project_files", Mode::S, false, "rescan_project_files"},
    {"retry_file_change_task", Mode::S, false, "retry_file_change_task"},
    {"ignore_file_change_task", Mode::S, false, "ignore_file_change_task"},
    {"claude_cli_detect", Mode::A, false, "claude_cli_detect"},
    {"claude_cli_spawn", Mode::A, false, "claude_cli_spawn"},
    {"claude_cli_kill", Mode::A, false, "claude_cli_kill"},
    {"codex_cli_detect", Mode::A, false, "codex_cli_detect"},
    {"codex_app_server_start", Mode::A, false, "codex_app_server_start"},
    {"codex_app_server_write", Mode::A, false, "codex_app_server_write"},
    {"codex_app_server_stop", Mode::A, false, "codex_app_server_stop"},
    {"acquire_writing_wake_lock", Mode::A, false, "acquire_writing_wake_lock"},
    {"release_writing_wake_lock", Mode::A, false, "release_writing_wake_lock"},
    {"vector_count_chunks", Mode::A, true, "vector_count_chunks"},
    {"vector_legacy_row_count", Mode::A, true, "vector_legacy_row_count"},
    {"vector_count", Mode::A, true, "vector_count"},
    {"vector_upsert_chunks", Mode::A, true, "vector_upsert_chunks"},
    {"vector_delete_page", Mode::A, true, "vector_delete_page"},
    {"vector_search_chunks", Mode::A, true, "vector_search_chunks"},
    {"vector_rebuild_begin", Mode::A, true, "vector_rebuild_begin"},
    {"vector_rebuild_append", Mode::A, true, "vector_rebuild_append"},
    {"vector_rebuild_commit", Mode::A, true, "vector_rebuild_commit"},
    {"vector_rebuild_abort", Mode::A, true, "vector_rebuild_abort"},
    {"vector_drop_legacy", Mode::A, true, "vector_drop_legacy"},
    {"vector_upsert", Mode::A, true, "vector_upsert"},
    {"vector_delete", Mode::A, true, "vector_delete"},
    {"vector_search", Mode::A, true, "vector_search"},
    {"find_related_wiki_pages", Mode::B, true, "find_related_wiki_pages"},
    {"get_resource_dir", Mode::S, true, "get_resource_dir"},
    {"get_executable_dir", Mode::I, true, "get_executable_dir"},
    {"preprocess_file", Mode::B, true, "preprocess_file"},
    {"extract_office_images_cmd", Mode::B, true, "extract_office_images"},
    {"extract_and_save_office_images_cmd", Mode::B, true, "extract_and_save_office_images"},
    {"cursor_cli_detect", Mode::A, false, "cursor_cli_detect"},
    {"cursor_cli_about", Mode::A, false, "cursor_cli_about"},
    {"cursor_cli_update", Mode::A, false, "cursor_cli_update"},
    {"cursor_cli_acp_models", Mode::A, false, "cursor_cli_acp_models"},
    {"cursor_cli_apply_acp_model", Mode::A, false, "cursor_cli_apply_acp_model"},
    {"cursor_proxy_ensure", Mode::A, false, "cursor_proxy_ensure"},
    {"cursor_proxy_status", Mode::A, false, "cursor_proxy_status"},
    {"cursor_proxy_stop", Mode::A, false, "cursor_proxy_stop"},
    {"export_backup", Mode::A, true, "export_backup"},
    {"import_backup", Mode::A, true, "import_backup"},
    {"read_backup_manifest", Mode::A, true, "read_backup_manifest"},
    {"write_export_file", Mode::B, true, "write_export_file"},
};

TEST(RouteTable, EveryRegisteredCommandHasItsModeAndGuard) {
  std::map<std::string, const Route*> expected;
  for (const auto& r : kRoutes) expected[r.name] = &r;
  ASSERT_EQ(expected.size(), 73u);

  std::set<std::string> seen;
  for (const auto& spec : kavi::command_table()) {
    if (spec.name.rfind("test_", 0) == 0) continue;
    EXPECT_TRUE(seen.insert(spec.name).second) << "registered twice: " << spec.name;
    auto it = expected.find(spec.name);
    ASSERT_NE(it, expected.end()) << "not a command of the program: " << spec.name;
    EXPECT_EQ(spec.mode, it->second->mode) << spec.name;
    EXPECT_EQ(spec.guarded, it->second->guarded) << spec.name;
    EXPECT_EQ(spec.label, it->second->label) << spec.name;
    EXPECT_GE(spec.name.size(), 9u);
    EXPECT_LE(spec.name.size(), 34u);
  }
  // This issue's own commands are always there.
  for (auto n : {"log_error", "log_diagnostic", "get_resource_dir", "get_executable_dir"})
    EXPECT_TRUE(seen.count(n)) << n;
}

TEST(Dispatch, UnknownNamesAreRefusedWithTheNameAsSent) {
  for (std::string name : std::vector<std::string>{"read_fil", std::string(35, 'a'), "LOG_ERROR", "Log_diagnostic", "nope_nope", ""}) {
    auto a = call(name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.message(), "Command " + name + " not found");
  }
}

TEST(Dispatch, ArgumentErrorsNameKeyCommandAndReason) {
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
  int before = runs_of_probe;
  for (const auto& c : cases) {
    auto a = call("test_args_probe", c.args);
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(a.message(), c.message);
  }
  EXPECT_EQ(runs_of_probe, before) << "a body ran despite unreadable arguments";
}

TEST(Dispatch, OptionalArgumentsMissingOrNullAreNotGivenAndExtraKeysIgnored) {
  auto a = call("test_args_probe", {{"path", "书"}});
  ASSERT_TRUE(a.ok) << a.message();
  EXPECT_EQ(a.value, (json{{"path", "书"}, {"hidden", nullptr}, {"depth", nullptr}}));
  a = call("test_args_probe", {{"path", "p"}, {"includeHidden", nullptr}, {"maxDepth", nullptr}, {"extra", 1}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["hidden"], nullptr);
  a = call("test_args_probe", {{"path", "p"}, {"includeHidden", true}, {"maxDepth", 3}});
  EXPECT_EQ(a.value, (json{{"path", "p"}, {"hidden", true}, {"depth", 3}}));
}

TEST(Dispatch, BytesPayloadIsRefusedWithItsReason) {
  auto promise = std::make_shared<std::promise<kavi::testing::Answer>>();
  kavi::Call c;
  c.name = "test_args_probe";
  c.payload = std::vector<std::uint8_t>{1, 2, 3};
  c.reply = std::make_shared<kavi::Responder>(
      [promise](bool ok, const json& v) { promise->set_value({ok, v}); });
  kavi::runtime::instance().post_ui([c = std::move(c)]() mutable { kavi::dispatch(std::move(c)); });
  auto a = promise->get_future().get();
  EXPECT_EQ(a.message(),
            "invalid args `path` for command `test_args_probe`: command test_args_probe expected a value for key path "
            "but the IPC call used a bytes payload");
}

TEST(Dispatch, CrashingBodiesRejectAndTheProcessGoesOn) {
  struct Case {
    const char* name;
    const char* message;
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
  EXPECT_TRUE(call("test_fast_task").ok);
}

TEST(Dispatch, ASlowBlockingBodyDoesNotDelayATask) {
  slow_b_started = false;
  auto slow = kavi::testing::start_call("test_slow_block");
  while (!slow_b_started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto t0 = std::chrono::steady_clock::now();
  // More fast calls than there are workers, all while the slow body holds its thread.
  std::vector<std::future<kavi::testing::Answer>> fast;
  for (int i = 0; i < 64; ++i) fast.push_back(kavi::testing::start_call("test_fast_task"));
  for (auto& f : fast) {
    auto a = f.get();
    EXPECT_EQ(a.value, 7);
  }
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "slow body finished too early";
  EXPECT_EQ(slow.get().value, "slow done");
}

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
    r->set_command_name("read_file");
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].first);
  EXPECT_THAT(got[0].second.get<std::string>(), HasSubstr("read_file"));
}

TEST(Events, NamesOutsideTheAlphabetAreRefusedAndNothingIsDelivered) {
  std::vector<std::string> delivered;
  int id = kavi::events().add_listener([&](const std::string& n, const json&) { delivered.push_back(n); });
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

TEST(PluginOps, RunOnlyWhenTheGateGrantsThem) {
  kavi::set_plugin_gate(nullptr);
  auto refused = call("plugin:test|echo", {{"value", "x"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message(), "plugin:test|echo not allowed");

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
  kavi::set_plugin_gate([](std::string_view, const json&) -> std::optional<std::string> { return std::nullopt; });
  EXPECT_EQ(call("plugin:test|nope").message(), "plugin:test|nope is not supported on this platform");
  kavi::set_plugin_gate(nullptr);
}

}  // namespace
