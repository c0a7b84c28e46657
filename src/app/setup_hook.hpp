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

}  // namespace kavi::app
