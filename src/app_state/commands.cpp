// write_app_state_atomic: the front end's save of its whole settings store.
#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "lib/command_table.hpp"
#include "platform/app_data_dir.hpp"

namespace kavi::app_state {

// Saves the front end's settings store through the guarded write. An unresolved data folder, a
// refused value or a failed write reaches the caller as a CommandError with the reason; a
// successful save returns nothing.
KAVI_COMMANDS(app_state_commands) {
  return {
      command("write_app_state_atomic", Mode::B, unguarded(), {"entries"},
              [](const Ctx&, json entries) {
                auto dir = platform::app_data_dir();
                if (!dir) throw CommandError(fmt::format("无法获取 app_data_dir: {}", dir.error()));
                auto st = write_app_state_guarded(dir.value(), entries);
                if (!st) throw CommandError(st.error());
              }),
  };
}

}  // namespace kavi::app_state
