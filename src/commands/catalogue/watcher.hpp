// The file watcher of the open projects' folders (inotify): one descriptor for every project,
// one watch per listed folder. It only reports; the catalogue decides what an event means.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kavi::catalogue {

struct WatchEvent {
  std::string key;   // the project the folder belongs to
  std::string rel;   // the entry's path below the project ("" and `self` for the root itself)
  std::uint32_t mask = 0;
  bool self = false;  // the watched folder itself was removed or moved
};

class DirWatcher {
 public:
  DirWatcher();
  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // -1 when inotify is not available (the catalogue then keeps current from its own writes).
  int fd() const { return fd_; }

  // Watches one folder; a folder already watched under another path takes the new one.
  void add(const std::string& key, const std::filesystem::path& abs_dir, const std::string& rel_dir);
  // Stops watching `rel_dir` and every folder below it ("" for the whole project).
  void remove_below(const std::string& key, const std::string& rel_dir);
  std::size_t watch_count() const;

  // Reads what is pending without waiting. `overflow`: the kernel dropped events.
  void drain(std::vector<WatchEvent>& out, bool& overflow);

 private:
  struct Watched {
    std::string key;
    std::string rel;
  };
  int fd_ = -1;
  mutable std::mutex mu_;
  std::map<int, Watched> by_wd_;
  bool warned_ = false;
};

}  // namespace kavi::catalogue
