// The file-change interface: watcher start and stop, the change queue, rescan, retry and
// ignore. It is in place but inert: nothing is watched, no task is ever queued.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace kavi::file_sync {

// The managed state set aside for project watchers. It stays empty.
struct ProjectFileWatchers {
  std::mutex mu;
  std::map<std::string, int> watchers;  // project path → watcher; never filled
};

}  // namespace kavi::file_sync
