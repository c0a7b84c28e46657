// Command rows of the Codex bridge.
#include "commands/codex_cli/app_server.hpp"
#include "commands/codex_cli/probe.hpp"
#include "lib/command_table.hpp"

namespace kavi::codex_cli {

// Binds the page's command names to the Codex functions. The names in braces match the lambda's
// parameters after the context in order, so "generation" and "data" must stay in step with the two
// arguments of the write.
KAVI_COMMANDS(codex_cli_commands) {
  return {
      command("codex_cli_detect", Mode::A, unguarded(), {},
              [](const Ctx&) { return codex_probe(); }),
      command("codex_app_server_start", Mode::A, unguarded(), {}, [](const Ctx&) { return codex_app_server_start(); }),
      command("codex_app_server_write", Mode::A, unguarded(), {"generation", "data"},
              [](const Ctx&, std::uint64_t generation, std::string data) { codex_app_server_write(generation, data); }),
      command("codex_app_server_stop", Mode::A, unguarded(), {}, [](const Ctx&) { codex_app_server_stop(); }),
  };
}

}  // namespace kavi::codex_cli
