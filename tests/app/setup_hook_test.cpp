/*
 * Runs the program's setup and exit hooks inside the test process and compares what they write to
 * stderr, word for word. A replaced resolver plays the machine without a usable data folder; a
 * sandbox with a settings file plays the normal start. The registered states and the current proxy
 * belong to the whole process, so the second run of the setup hook meets what the first one left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/app_state_sandbox.hpp"
#include "commands/claude_cli/claude_bridge.hpp"
#include "commands/codex_cli/app_server.hpp"
#include "commands/file_sync/file_change_commands.hpp"
#include "commands/writing_wake_lock/wake_lock.hpp"
#include "lib/resource_dir.hpp"
#include "app/setup_hook.hpp"
#include "lib/state_registry.hpp"
#include "proxy/proxy_value.hpp"

using kavi::testing::AppDataSandbox;
using kavi::testing::put_file;

namespace {

// The hook's lines without the note about a missing resource folder, which depends on whether this
// build tree holds the built-in documents beside the test.
std::string run_hook() {
  testing::internal::CaptureStderr();
  kavi::app::app_setup_hook();
  std::string all = testing::internal::GetCapturedStderr();
  std::string kept;
  std::size_t at = 0;
  while (at < all.size()) {
    // `end` is one past the line break, or the end of the text for an unfinished last line, so
    // lines are kept whole and `at` moves forward on every turn. The 12 below is the length of the
    // prefix it is compared with.
    std::size_t end = all.find('\n', at);
    end = end == std::string::npos ? all.size() : end + 1;
    if (all.compare(at, 12, "[resources] ") != 0) kept.append(all, at, end - at);
    at = end;
  }
  return kept;
}

// One test: the hook's once-only effects (resource folder, managed states) are seen on its first run.
TEST(SetupHook, LinesInOrderWithAndWithoutADataFolder) {
  kavi::platform::set_app_data_dir_resolver([]() -> kavi::Result<std::filesystem::path> { return kavi::fail("HOME is not set"); });
  std::string err = run_hook();
  kavi::platform::set_app_data_dir_resolver(nullptr);
  // Neither failure stops the hook: the states checked below are registered all the same.
  EXPECT_EQ(err, "[app-state] could not resolve app_data_dir\n[proxy] could not resolve app_data_dir\n");
  EXPECT_EQ(kavi::resource_dir(), kavi::resolve_resource_dir());
  auto lock = kavi::states().get<kavi::writing_wake_lock::WritingWakeLock>();
  ASSERT_TRUE(lock) << "the wake lock is registered even without a data folder";
  EXPECT_TRUE(lock->sender()) << "its keeper runs";
  EXPECT_TRUE(kavi::states().get<kavi::claude_cli::ClaudeStreamRegistry>());
  EXPECT_TRUE(kavi::states().get<kavi::codex_cli::CodexAppServerState>());
  EXPECT_TRUE(kavi::states().get<kavi::file_sync::ProjectFileWatchers>());
  EXPECT_FALSE(kavi::proxy::current_proxy());

  AppDataSandbox box;
  put_file(box.file("app-state.json"),
           R"({"lastProject": {"path": "/书"}, "proxyConfig": {"enabled": true, "url": " http://u:p@proxy:8080 "}})");
  err = run_hook();
  // The log hides the user and password that the stored url, checked below, keeps; the blanks
  // around the url are gone from both. bypass_local is true although the settings do not mention
  // it.
  EXPECT_EQ(err, "[app-state] 已用当前配置刷新 app-state.json.bak\n"
                 "[proxy] reading from " + box.file("app-state.json").string() + "\n"
                 "[proxy] enabled (http://***@proxy:8080, bypass_local=true)\n");
  ASSERT_TRUE(kavi::proxy::current_proxy());
  EXPECT_EQ(kavi::proxy::current_proxy()->url, "http://u:p@proxy:8080");
  EXPECT_EQ(kavi::states().get<kavi::writing_wake_lock::WritingWakeLock>(), lock) << "the first registration stays";
  // The proxy outlives this test, so it is cleared for those that run later in the same process.
  kavi::proxy::set_current_proxy(std::nullopt);
}

TEST(ExitFlush, LogsAFailedFlushAndGoesOn) {
  kavi::platform::set_app_data_dir_resolver([]() -> kavi::Result<std::filesystem::path> { return kavi::fail("HOME is not set"); });
  testing::internal::CaptureStderr();
  kavi::app::persist_app_state_on_exit();
  std::string err = testing::internal::GetCapturedStderr();
  kavi::platform::set_app_data_dir_resolver(nullptr);
  EXPECT_EQ(err, "[app-state] 退出前持久化失败: 无法获取 app_data_dir: HOME is not set\n");
}

}  // namespace
