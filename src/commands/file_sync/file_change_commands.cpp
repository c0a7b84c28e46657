#include "commands/file_sync/file_change_commands.hpp"

#include <memory>
#include <optional>

#include "commands/file_sync/source_watch_config.hpp"
#include "lib/command_table.hpp"
#include "lib/state_registry.hpp"

namespace kavi::file_sync {

namespace {

json empty_queue() { return json{{"version", 0}, {"tasks", json::array()}}; }

std::shared_ptr<ProjectFileWatchers> watchers() {
  auto w = states().get<ProjectFileWatchers>();
  if (!w) w = states().manage(std::make_shared<ProjectFileWatchers>());
  return w;
}

}  // namespace

KAVI_COMMANDS(file_change_commands) {
  return {
      command("start_project_file_watcher", Mode::S, unguarded(), {"projectId", "projectPath", "sourceWatchConfig"},
              [](const Ctx&, std::string, std::string, std::optional<SourceWatchConfig>) {
                watchers();
                return empty_queue();
              }),
      command("stop_project_file_watcher", Mode::S, unguarded(), {}, [](const Ctx&) { watchers(); }),
      command("get_file_change_queue", Mode::S, unguarded(), {"projectPath"},
              [](const Ctx&, std::string) { return empty_queue(); }),
      command("rescan_project_files", Mode::S, unguarded(), {"projectId", "projectPath", "sourceWatchConfig"},
              [](const Ctx&, std::string, std::string, std::optional<SourceWatchConfig>) {
                return json{{"queue", empty_queue()}, {"changedTasks", json::array()}};
              }),
      command("retry_file_change_task", Mode::S, unguarded(), {"projectId", "projectPath", "taskId"},
              [](const Ctx&, std::string, std::string, std::string) { return empty_queue(); }),
      command("ignore_file_change_task", Mode::S, unguarded(), {"projectId", "projectPath", "taskId"},
              [](const Ctx&, std::string, std::string, std::string) { return empty_queue(); }),
  };
}

}  // namespace kavi::file_sync
