// What the Cursor agent prints, bounded and redacted: an agent that prints without end (one line
// or many, on either stream) fails its call at the ceiling with its processes gone, and a key the
// agent echoes back reaches neither the log nor the page.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/cursor_cli/acp_client.hpp"
#include "commands/cursor_cli/acp_models.hpp"
#include "commands/cursor_cli/agent_commands.hpp"
#include "commands/cursor_cli/agent_config.hpp"
#include "commands/cursor_cli/agent_run.hpp"
#include "cursor_cli/cursor_fixture.hpp"

using namespace kavi;
using namespace kavi::cursor_cli;
using namespace kavi::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The fake `agent` replaced by a shell script: it notes its process id, then runs `body`.
void script_agent(FakeCursor& f, const std::string& body) {
  std::filesystem::remove(f.bin() + "/agent");
  write_text(f.bin() + "/agent", "#!/bin/sh\necho $$ >> \"$FAKE_PIDFILE\"\n" + body + "\n", true);
  cli_resolver::cli_path_cache().clear();
}

// Printers without end: one endless line, endless short lines, endless lines on the error output.
const char* const kEndless[] = {"exec cat /dev/zero", "exec yes", "exec yes >&2"};

}  // namespace

TEST(CursorBounds, EndlessOutputFailsTheRunAtItsCeiling) {
  for (const char* printer : kEndless) {
    FakeCursor f;
    script_agent(f, printer);
    auto about = cursor_cli_about();
    EXPECT_FALSE(about.installed) << printer;
    EXPECT_EQ(about.error, "`agent about --format json` 的输出超过 4 MiB 上限，已结束该程序。") << printer;
    auto update = cursor_cli_update();
    EXPECT_FALSE(update.ok) << printer;
    EXPECT_EQ(update.output, "");
    EXPECT_EQ(update.error, "`agent update` 的输出超过 4 MiB 上限，已结束该程序。") << printer;
    auto probe = agent_version_probe();
    EXPECT_TRUE(probe.installed) << printer;
    EXPECT_EQ(probe.error, "`agent --version` 的输出超过 4 MiB 上限，已结束该程序。") << printer;
    EXPECT_TRUE(all_gone(wait_pids(f.pidfile(), 3))) << printer << ": an agent was left printing";
  }
}

TEST(CursorBounds, EndlessCatalogueExchangeFailsAtItsCeiling) {
  struct Case {
    const char* printer;
    std::string error;
  } cases[] = {
      {"exec cat /dev/zero", "`agent acp` 的一行输出超过 4 MiB 上限，已结束该程序。"},
      // Lines of a kilobyte that are no answer: only the ceiling on the whole output ends them.
      {"exec yes \"$(head -c 1000 /dev/zero | tr '\\0' x)\"", "`agent acp` 的输出超过 16 MiB 上限，已结束该程序。"},
  };
  for (const auto& c : cases) {
    FakeCursor f;
    acp_models_memo_clear_for_test();
    auto agent_dir = cursor_proxy_dirs().value().agent;
    write_text(agent_dir + "/.kavi-workspace-trusted", "");
    script_agent(f, c.printer);
    auto t0 = std::chrono::steady_clock::now();
    auto r = cursor_cli_acp_models();
    ASSERT_FALSE(r.ok()) << c.printer;
    EXPECT_EQ(r.error(), c.error) << c.printer;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << c.printer << ": the ceiling, not the 30 s limit, ended it";
    EXPECT_TRUE(all_gone(wait_pids(f.pidfile(), 1))) << c.printer;
    acp_models_memo_clear_for_test();
  }
}

TEST(CursorRedaction, AKeyInAFailedTrustRunReachesNeitherTheLogNorThePage) {
  FakeCursor f;
  const std::string env_key = "cursor-env-key-0123456789";
  f.set("CURSOR_API_KEY", env_key);
  // A failing agent that names the key it was refused, in the Cursor form and as it was handed.
  script_agent(f, "echo 'Error: workspace refused for key=crsr_live0123456789abcdef'\n"
                  "echo \"credential $CURSOR_API_KEY rejected\" >&2\nexit 1");
  std::string agent = f.agents.dir.sub("agent-dir");
  std::string ws = f.agents.dir.sub("ws");
  std::filesystem::create_directories(agent);

  StderrCapture log;
  trust_workspace_once(agent, ws);
  auto logged = log.text();
  // The log writes the line feed between the two outputs as "\n", keeping the entry on one line.
  EXPECT_NE(logged.find("[cursor-cli] `agent --trust -p` failed for " + ws +
                        ": Error: workspace refused for key=[敏感内容已隐藏]\\ncredential [敏感内容已隐藏] rejected"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("crsr_live"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(env_key), std::string::npos) << logged;

  // The same agent asked "about": the answer the settings panel shows is redacted too.
  auto about = call_raw("cursor_cli_about", json::object());
  ASSERT_TRUE(about.ok) << about.raw;
  EXPECT_EQ(about.raw, R"({"installed":true,"version":null,"latest_status":null,"latest_version":null,"path":null,)"
                       R"("error":"Error: workspace refused for key=[敏感内容已隐藏]\ncredential [敏感内容已隐藏] rejected"})");

  // An about object with a failing exit: the versions are read, the echoed key is hidden.
  script_agent(f, "echo '{\"cliVersion\":\"2026.01.15\"}'\necho \"bad key $CURSOR_API_KEY\" >&2\nexit 1");
  auto failing = cursor_cli_about();
  EXPECT_EQ(failing.version, "2026.01.15");
  EXPECT_EQ(failing.error, "{\"cliVersion\":\"2026.01.15\"}\nbad key [敏感内容已隐藏]");
}
