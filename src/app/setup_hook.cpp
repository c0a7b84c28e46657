// The composition root: the one place that knows every area and assembles them at start-up.
#include "app/setup_hook.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "commands/backup/restore.hpp"
#include "commands/catalogue/catalogues.hpp"
#include "commands/claude_cli/claude_bridge.hpp"
#include "commands/codex_cli/app_server.hpp"
#include "commands/cursor_cli/proxy.hpp"
#include "commands/file_sync/file_change_commands.hpp"
#include "commands/vectorstore/storage.hpp"
#include "commands/writing_wake_lock/wake_lock.hpp"
#include "lib/command_map.hpp"
#include "lib/resource_dir.hpp"
#include "lib/state_registry.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/log.hpp"
#include "proxy/proxy_config.hpp"
#include "shell/plugins/opener.hpp"

namespace kavi::app {

namespace {

// The managed states that come before the wake lock, in their documented order: the Cursor
// agent's proxy state sits third, between the Codex state and the file watchers.
void register_states_before_wake_lock() {
  states().manage(std::make_shared<claude_cli::ClaudeStreamRegistry>());
  states().manage(std::make_shared<codex_cli::CodexAppServerState>());
  states().manage(std::make_shared<cursor_cli::CursorProxyState>());
  states().manage(std::make_shared<file_sync::ProjectFileWatchers>());
}

}  // namespace

void app_setup_hook() {
  // A row without its handler or a name given twice is a fault of this build: said once, in the log.
  for (const auto& problem : check_command_table(command_table())) log_line(fmt::format("[commands] {}", problem));

  platform::set_file_opener(plugins::shell_file_opener());
  // A restore replaces a project's index folder whole; the store lets go of it first.
  backup::set_index_releaser([](const std::string& project) { vectorstore::forget_vector_db(project); });

  if (auto dir = resolve_resource_dir()) set_resource_dir(*dir);

  app_state::init_app_state_store();

  auto data = platform::app_data_dir();
  if (!data) {
    log_line("[proxy] could not resolve app_data_dir");
  } else {
    auto path = data.value() / app_state::kDocumentName;
    log_line(fmt::format("[proxy] reading from {}", path.string()));
    std::string status = proxy::load_proxy_config(path);
    log_line(fmt::format("[proxy] {}", status));
  }

  register_states_before_wake_lock();

  auto wake_lock = writing_wake_lock::start_wake_lock_thread();
  states().manage(std::move(wake_lock));
  // The project catalogue hears the program's own writes from here on.
  catalogue::install_catalogues();
}

void persist_app_state_on_exit() {
  auto st = app_state::flush_app_state_store_on_exit();
  if (!st.ok()) log_line(fmt::format("[app-state] 退出前持久化失败: {}", st.error()));
}

void end_process(int code) {
  std::cout.flush();
  std::fflush(nullptr);
  std::quick_exit(code);
}

}  // namespace kavi::app
