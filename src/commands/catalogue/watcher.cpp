/*
 * Turns raw inotify records into WatchEvents that name a project and a path below it. The map from
 * watch descriptor to project key and folder links the two sides: adding and removing watches
 * edits it, and draining looks each record up in it. That map is shared between threads under one
 * mutex, which is not held while reading from the descriptor.
 */
#include "commands/catalogue/watcher.hpp"

#include <cerrno>
#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace kavi::catalogue {

namespace {

// No IN_MODIFY: a write is taken when the writer closes the file, not once per block written.
constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The slash test keeps siblings apart: for dir "src", "src/a" matches, but "src2" has '2' at index
// 3 and does not.
bool under_or_same(const std::string& rel, const std::string& dir) {
  if (dir.empty() || rel == dir) return true;
  return rel.size() > dir.size() && rel.compare(0, dir.size(), dir) == 0 && rel[dir.size()] == '/';
}

}  // namespace

DirWatcher::DirWatcher() {
  // Non-blocking, so that drain's read returns once the queue is empty instead of waiting.
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) log_line(fmt::format("[catalogue] 无法监视文件夹（inotify）：{}", std::strerror(errno)));
}

DirWatcher::~DirWatcher() {
  if (fd_ >= 0) ::close(fd_);
}

void DirWatcher::add(const std::string& key, const std::filesystem::path& abs_dir, const std::string& rel_dir) {
  if (fd_ < 0) return;
  int wd = ::inotify_add_watch(fd_, abs_dir.c_str(), kMask);
  std::lock_guard lk(mu_);
  if (wd < 0) {
    // Usually the user's watch limit (fs.inotify.max_user_watches): said once; that folder is
    // then kept current only by the program's own writes and the next open's scan.
    if (!warned_) log_line(fmt::format("[catalogue] 无法监视文件夹 '{}'：{}", abs_dir.string(), std::strerror(errno)));
    warned_ = true;
    return;
  }
  // inotify gives a folder that is already watched its existing descriptor, so this assignment
  // overwrites the old key and path.
  by_wd_[wd] = Watched{key, rel_dir};
}

void DirWatcher::remove_below(const std::string& key, const std::string& rel_dir) {
  std::lock_guard lk(mu_);
  for (auto it = by_wd_.begin(); it != by_wd_.end();) {
    if (it->second.key == key && under_or_same(it->second.rel, rel_dir)) {
      ::inotify_rm_watch(fd_, it->first);
      // The kernel still queues an IN_IGNORED for the removed watch; drain finds no entry for it
      // and skips it.
      it = by_wd_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t DirWatcher::watch_count() const {
  std::lock_guard lk(mu_);
  return by_wd_.size();
}

// Appends to `out` and only ever sets `overflow`, so the caller clears both beforehand.
void DirWatcher::drain(std::vector<WatchEvent>& out, bool& overflow) {
  if (fd_ < 0) return;
  alignas(struct inotify_event) char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lk(mu_);
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      // Records vary in length (`len` covers the name and its padding), so the step comes before
      // any `continue`.
      p += sizeof(struct inotify_event) + ev->len;
      // Tested before the lookup, because an overflow record carries descriptor -1 and belongs to
      // no folder.
      if (ev->mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      auto it = by_wd_.find(ev->wd);
      if (it == by_wd_.end()) continue;
      if (ev->mask & IN_IGNORED) {
        by_wd_.erase(it);
        continue;
      }
      WatchEvent we;
      we.key = it->second.key;
      we.mask = ev->mask;
      if (ev->len == 0 || ev->name[0] == 0) {
        // A record without a name concerns the watched folder itself; an attribute change on it,
        // for example, is dropped here.
        if (!(ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF))) continue;
        we.self = true;
        we.rel = it->second.rel;
      } else {
        we.rel = it->second.rel.empty() ? std::string(ev->name) : it->second.rel + "/" + ev->name;
      }
      out.push_back(std::move(we));
    }
  }
}

}  // namespace kavi::catalogue
