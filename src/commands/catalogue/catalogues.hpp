// The catalogues of the open projects: opened (scanned, watched) on the first ask, kept current
// from the program's own writes and from the watcher, announced by the "catalogue-changed"
// event (at most one per project every 50 ms) and persisted shortly after they change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "commands/catalogue/project_catalogue.hpp"
#include "commands/catalogue/watcher.hpp"
#include "lib/ipc.hpp"
#include "platform/result.hpp"

namespace kavi::catalogue {

struct CatalogueOptions {
  std::filesystem::path cache_dir;  // empty: nothing persisted
  // Hears every announced change; the program's emits the "catalogue-changed" event.
  std::function<void(const std::string& project_path, std::uint64_t version)> on_changed;
  std::chrono::milliseconds emit_interval{50};
  std::chrono::milliseconds persist_delay{500};
  std::size_t max_open = 8;  // watched projects kept; the least recently asked one is let go
  bool watch = true;
};

// The program's options: the cache folder under $XDG_CACHE_HOME, the event to every page.
CatalogueOptions default_options();

class Catalogues {
 public:
  explicit Catalogues(CatalogueOptions options);
  ~Catalogues();
  Catalogues(const Catalogues&) = delete;
  Catalogues& operator=(const Catalogues&) = delete;

  // The answers of catalogue_snapshot and catalogue_changes. The first ask opens the project:
  // scanned (entries of the persisted cache whose size and time still match are not read),
  // watched, and answered once the scan is complete. A failure gives the reason the command
  // rejects with.
  Result<RawJson> snapshot(const std::string& project_path, const std::string& folder);
  Result<RawJson> changes(const std::string& project_path, std::uint64_t since);

  // A file or folder the program itself changed (files::notice_changed): the catalogue that
  // holds it is brought up to date before this returns.
  void notice(const std::string& path);

  // For tests: the open catalogue of a project (nullptr when not open), and a wait until the
  // watcher has taken everything the kernel reported so far.
  std::shared_ptr<ProjectCatalogue> find(const std::string& project_path);
  void settle();
  std::size_t open_count();

 private:
  struct Open {
    std::shared_ptr<ProjectCatalogue> cat;
    std::shared_future<Done> ready;  // the first ask's scan
    std::uint64_t last_use = 0;
    bool emit_pending = false;
    std::chrono::steady_clock::time_point last_emit{};
    bool persist_pending = false;
    std::chrono::steady_clock::time_point persist_at{};
    std::chrono::steady_clock::time_point persist_first{};
  };

  Result<std::shared_ptr<ProjectCatalogue>> open(const std::string& project_path);
  // The first ask's scan; whatever the scan throws comes back as the open's failure.
  Done scan_first(const std::string& key, const std::string& project_path, const std::filesystem::path& root);
  void initial_scan(const std::string& key, const std::string& project_path, const std::filesystem::path& root);
  std::function<void(const std::string&)> watch_adder(const std::string& key, const std::filesystem::path& root);
  void changed(const std::string& key);  // schedules the event and the cache write
  void evict_beyond_limit();
  // The project folder itself went away (renamed, moved, removed, replaced by a restore): its
  // catalogue is let go, and the next ask opens whatever is at that path then.
  void forget(const std::string& key);
  void persist(const std::string& key);
  void run();
  void handle(std::vector<WatchEvent>& events, bool overflow);
  void wake();

  CatalogueOptions options_;
  DirWatcher watcher_;
  std::mutex mu_;
  std::condition_variable settled_cv_;
  std::map<std::string, Open> open_;  // by the project's real path
  std::uint64_t uses_ = 0;
  int wake_fd_ = -1;
  bool stop_ = false;
  std::uint64_t handled_rounds_ = 0;
  std::thread thread_;
};

// Makes the program's catalogues, registers them as a managed state and has them hear the
// program's own file changes (files::notice_changed). The composition root calls it at start-up.
std::shared_ptr<Catalogues> install_catalogues();
// The registered state (installed on first use when start-up has not done it).
std::shared_ptr<Catalogues> shared_catalogues();

}  // namespace kavi::catalogue
