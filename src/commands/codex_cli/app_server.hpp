// The one Codex app-server child of the program: lines relayed both ways without reading
// them, successive children told apart by a generation number.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli_resolver/agent_process.hpp"
#include "runtime/child_process.hpp"
#include "runtime/line_reader.hpp"

namespace kavi::codex_cli {

struct CodexAppServerSlot {
  std::mutex mu;
  std::unique_ptr<runtime::Child> child;
  std::shared_ptr<runtime::PipeWriter> stdin_writer;
  std::uint64_t generation = 0;
  std::optional<std::string> cwd;
  std::optional<std::string> isolated_home;
};

struct CodexAppServerState {
  std::shared_ptr<CodexAppServerSlot> slot = std::make_shared<CodexAppServerSlot>();
  std::atomic<std::uint64_t> next_generation{0};
};
std::shared_ptr<CodexAppServerState> app_server_state();

using SpawnedServer = cli_resolver::AgentPipes;
// "app-server --stdio" in `cwd` with CODEX_HOME set; throws CommandError with the message.
SpawnedServer spawn_codex_app_server(const std::string& program, const std::string& cwd,
                                     const std::string& codex_home);

// Command bodies; they throw CommandError with the page's message.
nlohmann::json codex_app_server_start();
void codex_app_server_write(std::uint64_t generation, const std::string& data);
void codex_app_server_stop();

}  // namespace kavi::codex_cli
