// Command rows of the Cursor agent bridge: detection, version and update of the agent program.
#include "commands/cursor_cli/agent_commands.hpp"
#include "lib/command_table.hpp"

namespace kavi::cursor_cli {

KAVI_COMMANDS(cursor_cli_commands) {
  return {
      command("cursor_cli_detect", Mode::A, unguarded(), {},
              [](const Ctx&) { return cursor_cli_detect_json(cursor_cli_detect()); }),
      command("cursor_cli_about", Mode::A, unguarded(), {},
              [](const Ctx&) { return cursor_cli_about_json(cursor_cli_about()); }),
      command("cursor_cli_update", Mode::A, unguarded(), {},
              [](const Ctx&) { return cursor_cli_update_json(cursor_cli_update()); }),
  };
}

}  // namespace kavi::cursor_cli
