/*
 * Holds the catalogues of open projects in one map and runs one background thread that keeps them
 * current. The first ask for a folder scans it on the caller's own thread, while further asks for
 * it wait on a shared future. Watcher events reach handle on the background thread and the
 * program's own writes reach notice on the caller's; both end in changed, which only sets flags
 * and deadlines that run acts on later. mu_ guards the map and is not recursive, so scans and
 * on_changed run with it released.
 */
#include "commands/catalogue/catalogues.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "commands/catalogue/cache_file.hpp"
#include "files/change_notices.hpp"
#include "lib/events.hpp"
#include "lib/state_registry.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"

namespace kavi::catalogue {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Each change moves persist_at further on, so a steady stream of changes would put the write off
// for ever; this limit counts from the first unsaved change.
constexpr auto kPersistAtLatest = std::chrono::seconds(5);
// The project folder went away (or was let go) while this ask waited for its scan.
constexpr const char* kLetGo = "项目文件夹在读取目录时被移走或替换，请重新打开。";
// A younger temporary file may belong to a write still in progress in another running instance.
constexpr auto kStaleTempAge = std::chrono::minutes(5);

// Versions continue across instances of a project's catalogue (a project let go and opened
// again, the program started again): a new one starts above every version an older one gave,
// so a `since` from before is always answered with reset.
std::uint64_t first_version(std::uint64_t persisted) {
  // Reading the highest version and noting the new one must be a single step, or two projects
  // opened at once could start at the same version.
  static std::mutex mu;
  std::uint64_t now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::lock_guard lk(mu);
  // With the clock at 1000, a persisted version of 1500 and a highest of 1200, the result is 1501.
  // The clock stands in when no cache survives to tell the older versions.
  std::uint64_t v = std::max({now_ms, persisted + 1, highest_version() + 1});
  note_version(v);
  return v;
}

// lstat judges a symbolic link as the link itself, and a link count above one marks a hard link to
// an existing file. Both give false, as does a file that has already gone, and the event is then
// handled without waiting for a close.
bool created_by_writer(const stdfs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// Compares whole path components: /a/nov is not an ancestor of /a/novel, though it is a prefix of
// the text.
bool is_ancestor_or_same(const stdfs::path& a, const stdfs::path& b) {
  auto ai = a.begin(), bi = b.begin();
  for (; ai != a.end(); ++ai, ++bi) {
    if (ai->empty()) continue;
    if (bi == b.end() || *ai != *bi) return false;
  }
  return true;
}

}  // namespace

CatalogueOptions default_options() {
  CatalogueOptions o;
  o.cache_dir = default_cache_dir();
  o.on_changed = [](const std::string& project_path, std::uint64_t version) {
    events().emit("catalogue-changed", json{{"projectPath", project_path}, {"version", version}});
  };
  return o;
}

Catalogues::Catalogues(CatalogueOptions options) : options_(std::move(options)) {
  // Lets other threads interrupt the poll in run. It must not block, because run reads it until it
  // is empty.
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (!options_.cache_dir.empty()) {
    std::error_code ec;
    if (stdfs::is_directory(options_.cache_dir, ec))
      platform::remove_stale_temp_files(options_.cache_dir, kStaleTempAge, false, ::geteuid());
  }
  // Started last, since run uses wake_fd_ and options_ at once; thread_ is also declared last, so
  // the other members exist by then.
  thread_ = std::thread([this] { run(); });
}

Catalogues::~Catalogues() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  // The poll may have no timeout, so without this the join could wait for ever. The descriptor is
  // closed only after the join, as run still polls it until then.
  wake();
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Catalogues::wake() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

std::function<void(const std::string&)> Catalogues::watch_adder(const std::string& key, const stdfs::path& root) {
  if (!options_.watch) return {};
  // The empty name stands for the root itself; joining it would leave a trailing slash on the
  // path. The function captures this, so it must not outlive the object.
  return [this, key, root](const std::string& rel_dir) { watcher_.add(key, rel_dir.empty() ? root : root / rel_dir, rel_dir); };
}

Result<std::shared_ptr<ProjectCatalogue>> Catalogues::open(const std::string& project_path) {
  struct stat st;
  if (project_path.empty() || ::stat(project_path.c_str(), &st) != 0)
    return fail(fmt::format("项目文件夹不存在：'{}'", project_path));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("项目路径不是文件夹：'{}'", project_path));
  std::error_code ec;
  // Different spellings of a path, or links to it, resolve to one key and so share one catalogue.
  stdfs::path root = stdfs::canonical(project_path, ec);
  if (ec) return fail(fmt::format("无法打开项目文件夹 '{}'：{}", project_path, ec.message()));
  const std::string key = root.string();

  std::promise<Done> promise;
  {
    std::unique_lock lk(mu_);
    auto it = open_.find(key);
    if (it != open_.end()) {
      it->second.last_use = ++uses_;
      // The future is copied so that the lock can go before the wait: the scan needs mu_ to
      // finish. The entry may have been evicted or forgotten meanwhile, hence the second lookup.
      auto ready = it->second.ready;
      lk.unlock();
      if (const Done& scanned = ready.get(); !scanned) return fail(scanned.error());
      std::lock_guard again(mu_);
      auto found = open_.find(key);
      if (found == open_.end() || !found->second.cat) return fail(kLetGo);
      return found->second.cat;
    }
    Open o;
    // The entry goes in before the scan, with no catalogue yet, so that a second ask finds it and
    // waits instead of scanning too.
    o.ready = promise.get_future().share();
    o.last_use = ++uses_;
    open_.emplace(key, std::move(o));
  }
  Done scanned = scan_first(key, project_path, root);
  if (!scanned) {
    {
      std::lock_guard lk(mu_);
      // Removed before the promise is set, so an ask arriving after the failure scans again.
      open_.erase(key);
    }
    watcher_.remove_below(key, "");
  }
  promise.set_value(scanned);
  if (!scanned) return fail(scanned.error());
  evict_beyond_limit();
  std::lock_guard lk(mu_);
  auto it = open_.find(key);
  if (it == open_.end() || !it->second.cat) return fail(kLetGo);
  return it->second.cat;
}

Done Catalogues::scan_first(const std::string& key, const std::string& project_path, const stdfs::path& root) {
  // The scan runs over the file system, the cache reader and the watcher, whose failures arrive
  // as exceptions (a folder that vanishes mid-walk, memory running out); each one ends this open
  // as a failure every ask waiting on it hears.
  try {
    // An exception that got out would leave the entry in the map with a broken promise, and later
    // asks for the project would throw on it.
    initial_scan(key, project_path, root);
    return done();
  } catch (const std::exception& e) {
    return fail(fmt::format("无法打开项目文件夹 '{}'：{}", project_path, e.what()));
  } catch (...) {
    return fail(fmt::format("无法打开项目文件夹 '{}'：{}", project_path, "未知错误"));
  }
}

void Catalogues::initial_scan(const std::string& key, const std::string& project_path, const stdfs::path& root) {
  std::optional<CachedCatalogue> cached;
  if (!options_.cache_dir.empty()) cached = load_cache(options_.cache_dir, root);
  auto cat = std::make_shared<ProjectCatalogue>(project_path, root,
                                                first_version(cached ? cached->version : 0));
  if (cached) cat->seed(std::move(cached->entries));
  {
    std::lock_guard lk(mu_);
    // Published before the scan, so that events and notices arriving during it already reach this
    // catalogue.
    open_[key].cat = cat;
  }
  bool changed_any = cat->rescan("", watch_adder(key, root));
  // A catalogue seeded from the cache and found unchanged needs no write.
  if (changed_any || !cached) {
    std::lock_guard lk(mu_);
    auto it = open_.find(key);  // gone when the folder went away during the scan
    // The pointers are compared because the key may by now belong to a later opening of the same
    // folder.
    if (it != open_.end() && it->second.cat == cat) {
      it->second.persist_pending = true;
      // Both times are now, so this write is due at once, without persist_delay.
      it->second.persist_first = it->second.persist_at = Clock::now();
    }
  }
  wake();
}

void Catalogues::evict_beyond_limit() {
  std::vector<std::string> gone;
  {
    std::lock_guard lk(mu_);
    // Entries still opening count towards the limit but cannot be chosen, so the map may stay
    // above max_open until their scans end.
    while (open_.size() > options_.max_open) {
      auto victim = open_.end();
      for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (!it->second.cat) continue;  // still opening
        if (victim == open_.end() || it->second.last_use < victim->second.last_use) victim = it;
      }
      if (victim == open_.end()) break;
      gone.push_back(victim->first);
      // The pending flag goes with the entry, so the write it stands for is made here. Callers who
      // hold the catalogue's pointer keep it alive.
      if (victim->second.persist_pending && !options_.cache_dir.empty()) {
        auto [entries, version] = victim->second.cat->copy_entries();
        if (auto saved = save_cache(options_.cache_dir, victim->second.cat->root(), entries, version); !saved)
          log_line(fmt::format("[catalogue] {}", saved.error()));
      }
      open_.erase(victim);
    }
  }
  for (const auto& key : gone) watcher_.remove_below(key, "");
}

Result<RawJson> Catalogues::snapshot(const std::string& project_path, const std::string& folder) {
  auto cat = open(project_path);
  if (!cat) return fail(cat.error());
  return cat.value()->snapshot_json(folder, project_path);
}

Result<RawJson> Catalogues::changes(const std::string& project_path, std::uint64_t since) {
  auto cat = open(project_path);
  if (!cat) return fail(cat.error());
  return cat.value()->changes_json(since);
}

// Neither opens the project nor counts as a use for eviction. During the first scan it may return
// a catalogue that is still being filled.
std::shared_ptr<ProjectCatalogue> Catalogues::find(const std::string& project_path) {
  std::error_code ec;
  stdfs::path root = stdfs::canonical(project_path, ec);
  if (ec) return nullptr;
  std::lock_guard lk(mu_);
  auto it = open_.find(root.string());
  return it == open_.end() ? nullptr : it->second.cat;
}

std::size_t Catalogues::open_count() {
  std::lock_guard lk(mu_);
  return open_.size();
}

void Catalogues::changed(const std::string& key) {
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(key);
    if (it == open_.end()) return;
    Open& o = it->second;
    o.emit_pending = true;
    auto now = Clock::now();
    if (!o.persist_pending) {
      o.persist_pending = true;
      o.persist_first = now;
    }
    // Each change restarts the delay: with 500 ms, changes at 0, 300 and 600 ms give one write at
    // 1,100 ms, while persist_first stays at 0.
    o.persist_at = now + options_.persist_delay;
  }
  wake();
}

void Catalogues::notice(const std::string& path) {
  if (path.empty()) return;
  stdfs::path in(path);
  while (in.has_relative_path() && in.filename().empty()) in = in.parent_path();
  std::error_code ec;
  stdfs::path abs;
  // Only the parent is resolved, since the path itself may just have been removed, or be a link
  // that must not be followed. If the parent is gone too, weakly_canonical resolves the part that
  // still exists.
  auto parent = stdfs::canonical(in.parent_path(), ec);
  abs = ec ? stdfs::weakly_canonical(in, ec) : parent / in.filename();
  if (abs.empty()) return;

  // The pointers are copied out because forget and changed take mu_ themselves, and a refresh
  // should not hold up other projects.
  std::vector<std::pair<std::string, std::shared_ptr<ProjectCatalogue>>> cats;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, o] : open_)
      if (o.cat) cats.emplace_back(key, o.cat);
  }
  for (const auto& [key, cat] : cats) {
    const stdfs::path& root = cat->root();
    bool any = false;
    if (is_ancestor_or_same(abs, root)) {
      // The project folder itself (or a folder holding it) was renamed, moved or removed.
      forget(key);
      continue;
    } else if (is_ancestor_or_same(root, abs)) {
      // The root itself was caught by the branch above, so rel always names something below it.
      std::string rel = abs.lexically_relative(root).generic_string();
      any = cat->refresh(rel, true, watch_adder(key, root));
    }
    if (any) changed(key);
  }
}

void Catalogues::forget(const std::string& key) {
  std::shared_ptr<ProjectCatalogue> cat;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(key);
    // An entry without a catalogue is still being opened by another thread and is left to it.
    if (it == open_.end() || !it->second.cat) return;
    cat = it->second.cat;
    open_.erase(it);
  }
  watcher_.remove_below(key, "");
  // A version the let-go catalogue never reached: the page asks for the changes since the one it
  // holds and, the project being opened afresh, is told to take a new snapshot.
  const std::uint64_t announced = cat->version() + 1;
  // Noting it makes first_version start higher: after an announced 42, the next opening gets at
  // least 43.
  note_version(announced);
  if (options_.on_changed) options_.on_changed(cat->project_path(), announced);
}

void Catalogues::persist(const std::string& key) {
  std::shared_ptr<ProjectCatalogue> cat;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(key);
    if (it == open_.end()) return;
    cat = it->second.cat;
  }
  if (!cat || options_.cache_dir.empty()) return;
  // Works on a copy, without mu_, so a slow disk does not hold up asks.
  auto [entries, version] = cat->copy_entries();
  if (auto saved = save_cache(options_.cache_dir, cat->root(), entries, version); !saved)
    log_line(fmt::format("[catalogue] {}", saved.error()));
}

void Catalogues::handle(std::vector<WatchEvent>& events, bool overflow) {
  // Takes the lock for one lookup at a time, because forget, changed and initial scans need it in
  // between. The answer can differ within one batch, once forget has run.
  auto cat_of = [&](const std::string& key) -> std::shared_ptr<ProjectCatalogue> {
    std::lock_guard lk(mu_);
    auto it = open_.find(key);
    return it == open_.end() ? nullptr : it->second.cat;
  };
  // Folders of a project let go while a scan was still adding watches.
  for (const auto& ev : events)
    if (!cat_of(ev.key)) watcher_.remove_below(ev.key, "");
  // Collects the projects, so that a batch of many events leads to one call of changed for each.
  std::set<std::string> touched;
  if (overflow) {
    // The kernel dropped events: every open project is compared with the disk again (only files
    // whose size or time changed are read).
    std::vector<std::string> keys;
    {
      std::lock_guard lk(mu_);
      for (const auto& [key, o] : open_) keys.push_back(key);
    }
    for (const auto& key : keys)
      if (auto cat = cat_of(key); cat && cat->rescan("", watch_adder(key, cat->root()))) touched.insert(key);
  }
  // Repeated events for one path in a batch cost one refresh. The number is 0 for a folder, 1 for
  // a plain file refresh and 2 for a forced one, so a forced refresh is not skipped because a
  // plain one came first.
  std::set<std::tuple<std::string, std::string, int>> done;
  for (const auto& ev : events) {
    auto cat = cat_of(ev.key);
    if (!cat) continue;
    auto adder = watch_adder(ev.key, cat->root());
    bool any = false;
    if (ev.self) {
      if (!ev.rel.empty()) continue;  // a subfolder's own removal is reported by its parent too
      forget(ev.key);
      continue;
    } else if (is_hidden_path(ev.rel)) {
      continue;
    } else if (ev.mask & IN_ISDIR) {
      if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
        watcher_.remove_below(ev.key, ev.rel);
        any = cat->remove_below(ev.rel);
        // Clears the mark so that a folder removed and made again within one batch is read a
        // second time.
        done.erase({ev.key, ev.rel, 0});
      } else if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        if (!done.insert({ev.key, ev.rel, 0}).second) continue;
        any = cat->refresh(ev.rel, false, adder);
      }
    } else if (is_markdown_name(ev.rel)) {
      // A file just made by a writer is taken when the writer closes it (a close always follows,
      // also when the writer dies); a link made in one step has no close to wait for.
      if ((ev.mask & IN_CREATE) && created_by_writer(cat->root() / ev.rel)) continue;
      const bool force = ev.mask & IN_CLOSE_WRITE;
      if (!done.insert({ev.key, ev.rel, force ? 2 : 1}).second) continue;
      any = cat->refresh(ev.rel, force, adder);
    }
    if (any) touched.insert(ev.key);
  }
  for (const auto& key : touched) changed(key);
}

void Catalogues::run() {
  std::vector<WatchEvent> events;
  while (true) {
    // With nothing pending, the thread sleeps until a wake or a watcher event.
    int timeout = -1;
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      auto now = Clock::now();
      auto soonest = Clock::time_point::max();
      for (const auto& [key, o] : open_) {
        // After an event at 100 ms with an interval of 50, a change at 120 is announced at 150. A
        // project that has had no event yet is due at once.
        if (o.emit_pending) soonest = std::min(soonest, o.last_emit + options_.emit_interval);
        if (o.persist_pending) soonest = std::min({soonest, o.persist_at, o.persist_first + kPersistAtLatest});
      }
      // The cast to milliseconds rounds down, so one is added: with 2.7 ms left the poll waits 3,
      // where 2 would wake it too early and spin on zero timeouts until the deadline.
      if (soonest != Clock::time_point::max())
        timeout = soonest <= now ? 0
                                 : static_cast<int>(
                                       std::chrono::duration_cast<std::chrono::milliseconds>(soonest - now).count() + 1);
    }
    struct pollfd fds[2];
    int nfds = 0;
    fds[nfds++] = {wake_fd_, POLLIN, 0};
    if (watcher_.fd() >= 0) fds[nfds++] = {watcher_.fd(), POLLIN, 0};
    ::poll(fds, static_cast<nfds_t>(nfds), timeout);
    std::uint64_t drained;
    // Emptied before the work below, so a wake that comes during the work ends the next poll at
    // once.
    while (::read(wake_fd_, &drained, sizeof drained) > 0) {
    }
    events.clear();
    bool overflow = false;
    watcher_.drain(events, overflow);
    if (!events.empty() || overflow) handle(events, overflow);

    // What is due is gathered under the lock and carried out after it, since persist takes mu_ and
    // a listener may call back into this object.
    std::vector<std::pair<std::string, std::uint64_t>> emits;
    std::vector<std::string> persists;
    {
      std::lock_guard lk(mu_);
      auto now = Clock::now();
      for (auto& [key, o] : open_) {
        if (!o.cat) continue;
        if (o.emit_pending && now >= o.last_emit + options_.emit_interval) {
          // Cleared before the event goes out, so a change made meanwhile sets it again and is not
          // lost.
          o.emit_pending = false;
          o.last_emit = now;
          emits.emplace_back(o.cat->project_path(), o.cat->version());
        }
        if (o.persist_pending && (now >= o.persist_at || now >= o.persist_first + kPersistAtLatest)) {
          o.persist_pending = false;
          persists.push_back(key);
        }
      }
    }
    if (options_.on_changed)
      for (const auto& [path, version] : emits) options_.on_changed(path, version);
    for (const auto& key : persists) persist(key);
    {
      std::lock_guard lk(mu_);
      // Counted only after the round's events, announcements and writes are done, which is what
      // settle waits for.
      ++handled_rounds_;
    }
    settled_cv_.notify_all();
  }
}

void Catalogues::settle() {
  std::unique_lock lk(mu_);
  // The round under way may have drained the watcher before this call, so a second one is needed:
  // from 7, round 8 may be too early, but 9 starts afterwards.
  const std::uint64_t target = handled_rounds_ + 2;
  lk.unlock();
  wake();
  lk.lock();
  while (handled_rounds_ < target && !stop_) {
    lk.unlock();
    // One wake can be used up by a round already running, so each turn wakes the thread again.
    wake();
    lk.lock();
    settled_cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
}

std::shared_ptr<Catalogues> install_catalogues() {
  static std::mutex mu;
  // Two first callers at once would otherwise each make and register a set of catalogues.
  std::lock_guard lk(mu);
  if (auto c = states().get<Catalogues>()) return c;
  auto c = states().manage(std::make_shared<Catalogues>(default_options()));
  // A weak pointer, so the listener does not keep the catalogues alive and does nothing once they
  // are gone.
  std::weak_ptr<Catalogues> weak = c;
  files::set_change_listener([weak](const std::string& path) {
    if (auto cats = weak.lock()) cats->notice(path);
  });
  return c;
}

std::shared_ptr<Catalogues> shared_catalogues() {
  // The usual path skips the lock; install_catalogues looks again under it, so a race here still
  // ends with one instance.
  if (auto c = states().get<Catalogues>()) return c;
  return install_catalogues();
}

}  // namespace kavi::catalogue
