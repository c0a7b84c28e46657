// restore_macos_window_frame: the front end calls it on macOS only; elsewhere it checks that the
// caller is a window and changes nothing.
#include "lib/command_table.hpp"

namespace kavi::shell {
namespace {

KAVI_COMMANDS(window_frame_commands) {
  return {
      command("restore_macos_window_frame", Mode::I, unguarded(), {},
              [](const Ctx& ctx) {
                if (!ctx.window || !ctx.window->is_window) throw CommandError("current webview is not a WebviewWindow");
              }),
  };
}

}  // namespace
}  // namespace kavi::shell
