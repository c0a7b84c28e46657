// Start-up work that needs the running program (the window, when there is one, already exists):
// the file manager, the resource folder, the settings document's repair, the network proxy and the
// managed states.
// kavi-writer calls it once the window "main" exists; kavi-serve calls it before it serves.
#pragma once

namespace kavi::app {

// Runs on the user-interface thread; never fails (each step logs its own trouble and start-up
// goes on).
void app_setup_hook();

// The exit path's flush of the settings store: writes what the store holds through the guarded
// write and logs "[app-state] 退出前持久化失败: {}" when that fails. The caller always goes on.
void persist_app_state_on_exit();

// Ends the program once its own shutdown is done. Commands may still be running on the runtime's
// workers, using a server's connections and the static tables of their modules: static
// destructors would free those under them, a crash on the way out. Nothing is torn down; the
// process ends as after a kill, which every write is made to survive. Standard streams are
// flushed, and what was registered with std::at_quick_exit runs.
[[noreturn]] void end_process(int code);

}  // namespace kavi::app
