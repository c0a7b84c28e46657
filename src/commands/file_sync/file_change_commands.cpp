/*
 * Answers six commands with fixed values: the handlers leave their project arguments unnamed, so
 * nothing passed in changes a reply. Start and stop both go through watchers(), which makes sure
 * the managed state exists, while the other four handlers never touch it.
 */
#include "commands/file_sync/file_change_commands.hpp"

#include <memory>
#include <optional>

#include "commands/file_sync/source_watch_config.hpp"
#include "lib/command_table.hpp"
#include "lib/state_registry.hpp"

namespace kavi::file_sync {

namespace {

// The page reads these answers with their keys in the written order: version before tasks, the
// queue before the changed tasks.
using ordered = nlohmann::ordered_json;

ordered empty_queue() { return ordered{{"version", 0}, {"tasks", ordered::array()}}; }

// Creates the state on first need: a null lookup leads to a new object handed to manage(), and
// callers get the pointer manage() returns, not the one just made.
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
                // Called only for its side effect of registering the state; the returned pointer
                // is dropped.
                watchers();
                return empty_queue();
              }),
      command("stop_project_file_watcher", Mode::S, unguarded(), {}, [](const Ctx&) { watchers(); }),
      command("get_file_change_queue", Mode::S, unguarded(), {"projectPath"},
              [](const Ctx&, std::string) { return empty_queue(); }),
      command("rescan_project_files", Mode::S, unguarded(), {"projectId", "projectPath", "sourceWatchConfig"},
              [](const Ctx&, std::string, std::string, std::optional<SourceWatchConfig>) {
                // Unlike the other queue answers, this one nests the queue:
                // {"queue":{"version":0,"tasks":[]},"changedTasks":[]}.
                return ordered{{"queue", empty_queue()}, {"changedTasks", ordered::array()}};
              }),
      command("retry_file_change_task", Mode::S, unguarded(), {"projectId", "projectPath", "taskId"},
              [](const Ctx&, std::string, std::string, std::string) { return empty_queue(); }),
      command("ignore_file_change_task", Mode::S, unguarded(), {"projectId", "projectPath", "taskId"},
              [](const Ctx&, std::string, std::string, std::string) { return empty_queue(); }),
  };
}

}  // namespace kavi::file_sync
