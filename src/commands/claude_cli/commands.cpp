// Command rows of the Claude agent bridge.
#include "commands/claude_cli/claude_bridge.hpp"
#include "lib/command_table.hpp"

namespace kavi::claude_cli {

// Binds the page's command names to the bridge functions. The names in braces stand in the same
// order as the lambda's parameters after the context, so "isolateLocalConfig" fills `isolate`;
// change both lists together.
KAVI_COMMANDS(claude_cli_commands) {
  return {
      command("claude_cli_detect", Mode::A, unguarded(), {},
              [](const Ctx&) { return claude_cli_detect(); }),
      command("claude_cli_spawn", Mode::A, unguarded(), {"streamId", "model", "messages", "isolateLocalConfig"},
              [](const Ctx&, std::string stream_id, std::string model, std::vector<ClaudeMessage> messages,
                 bool isolate) { claude_cli_spawn(stream_id, model, messages, isolate); }),
      command("claude_cli_kill", Mode::A, unguarded(), {"streamId"},
              [](const Ctx&, std::string stream_id) { claude_cli_kill(stream_id); }),
  };
}

}  // namespace kavi::claude_cli
