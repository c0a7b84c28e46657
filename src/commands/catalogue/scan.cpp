/*
 * Lists the Markdown files below a folder and reads files into facts, both on up to eight threads
 * by default. list_markdown sets up the starting folder and the folders above it, and walk_all's
 * threads then take folders from one shared queue through list_one, which feeds subfolders back
 * into it. Listed files come in no fixed order, while read_many keeps the order it was given. A
 * folder that cannot be opened is passed over, and a file that cannot be read comes back with
 * `readable` false.
 */
#include "commands/catalogue/scan.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "formats/text_routines.hpp"
#include "platform/utf8.hpp"

namespace kavi::catalogue {

namespace stdfs = std::filesystem;

namespace {

// Plain totals that order no other data between threads, so relaxed additions are enough.
std::atomic<std::uint64_t> g_files_read{0};
std::atomic<std::uint64_t> g_bytes_read{0};

// Joins seconds and nanoseconds into one count: 2 s and 5 ns give 2000000005.
// ProjectCatalogue::refresh builds its stamp by the same sums, and the two must agree or unchanged
// files would be read again.
Stamp stamp_of(const struct stat& st) {
  Stamp s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  return s;
}

// The root's path is empty and adds no slash, so relative paths never start with one through this.
std::string join_rel(const std::string& dir, const char* name) { return dir.empty() ? std::string(name) : dir + "/" + name; }

using Ancestors = std::vector<std::pair<dev_t, ino_t>>;

// One folder still to be listed: its path, its path below the root, its depth and the folders
// above it (a folder link that leads back to one of them would never end).
struct PendingDir {
  std::string path;
  std::string rel;
  std::size_t depth = 0;
  // Shared by all subfolders of one folder and constant, so several threads can read it without a
  // lock.
  std::shared_ptr<const Ancestors> ancestors;
};

// Lists one folder: its Markdown files into `out`, its subfolders into `more`.
void list_one(const PendingDir& d, Listing& out, std::vector<PendingDir>& more,
              const std::function<void(const std::string&)>& on_dir) {
  int dfd = ::open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  struct stat self;
  if (::fstat(dfd, &self) != 0) {
    ::close(dfd);
    return;
  }
  // Device and inode identify a folder whatever path led to it. Only the folders above are
  // checked, so a folder reached by two separate links is listed under both.
  for (const auto& a : *d.ancestors)
    if (a.first == self.st_dev && a.second == self.st_ino) {
      ::close(dfd);
      return;
    }
  out.dirs.push_back(d.rel);
  // Called without the queue's lock and from several threads, so the callback must bear
  // simultaneous calls. A folder at the depth limit is reported too, though its entries are not
  // read.
  if (on_dir) on_dir(d.rel);
  if (d.depth >= kMaxDepth) {
    ::close(dfd);
    return;
  }
  // On success the stream owns the descriptor and closedir closes it; on failure it must be closed
  // here.
  DIR* dir = ::fdopendir(dfd);
  if (!dir) {
    ::close(dfd);
    return;
  }
  auto chain = std::make_shared<Ancestors>(*d.ancestors);
  chain->emplace_back(self.st_dev, self.st_ino);
  auto sub = [&](const char* n) { more.push_back(PendingDir{d.path + "/" + n, join_rel(d.rel, n), d.depth + 1, chain}); };
  while (struct dirent* e = ::readdir(dir)) {
    const char* n = e->d_name;
    if (n[0] == '.') continue;  // ".", ".." and every hidden entry
    bool md = is_markdown_name(n);
    if (e->d_type == DT_DIR) {
      sub(n);
      continue;
    }
    if (e->d_type == DT_REG && !md) continue;
    struct stat st;
    // Reached by Markdown names, links and entries of unknown type; plain folders and other
    // regular files were settled without a stat. Links are followed, so one to a folder is walked
    // as a folder.
    if (::fstatat(dfd, n, &st, 0) == 0) {
      if (S_ISDIR(st.st_mode)) {
        sub(n);
        continue;
      }
      if (md) out.files.push_back(ListedFile{join_rel(d.rel, n), true, stamp_of(st)});
    } else if (md && ::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // A broken link: listed (the page lists it too) and read as unreadable.
      out.files.push_back(ListedFile{join_rel(d.rel, n), false, stamp_of(st)});
    }
  }
  ::closedir(dir);
}

// Folders are listed by a few threads from one queue (a novel's volumes and knowledge kinds are
// many folders of thousands of files each).
void walk_all(PendingDir first, Listing& out, const std::function<void(const std::string&)>& on_dir) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PendingDir> queue{std::move(first)};
  std::size_t busy = 0;
  auto work = [&] {
    Listing mine;
    std::vector<PendingDir> more;
    std::unique_lock lk(mu);
    while (true) {
      // An empty queue is not the end while a folder is still being listed, since that may add
      // more. Only when `busy` is zero too can a worker stop.
      cv.wait(lk, [&] { return !queue.empty() || busy == 0; });
      if (queue.empty()) break;
      PendingDir d = std::move(queue.back());
      queue.pop_back();
      ++busy;
      lk.unlock();
      list_one(d, mine, more, on_dir);
      lk.lock();
      --busy;
      for (auto& m : more) queue.push_back(std::move(m));
      more.clear();
      cv.notify_all();
    }
    cv.notify_all();
    // The loop ends with the lock held, so the workers append to `out` one at a time.
    for (auto& f : mine.files) out.files.push_back(std::move(f));
    for (auto& r : mine.dirs) out.dirs.push_back(std::move(r));
  };
  // hardware_concurrency may give 0, which the clamp turns into 1. The calling thread works as
  // well, so the pool starts one fewer.
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

}  // namespace

// Setting bit 0x20 turns "M" into "m" and "D" into "d", so ".MD" counts as well. Only the end is
// looked at, so a whole path can be passed.
bool is_markdown_name(std::string_view name) {
  return name.size() >= 3 && name[name.size() - 3] == '.' && (name[name.size() - 2] | 0x20) == 'm' &&
         (name[name.size() - 1] | 0x20) == 'd';
}

bool is_hidden_path(std::string_view rel) {
  std::size_t start = 0;
  while (start <= rel.size()) {
    // After a trailing slash `start` equals the size, and the length check keeps the index in
    // range.
    if (start < rel.size() && rel[start] == '.') return true;
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

Listing list_markdown(const stdfs::path& root, const std::string& sub,
                      const std::function<void(const std::string&)>& on_dir) {
  Listing out;
  std::size_t depth = 0;
  Ancestors ancestors;
  if (!sub.empty()) {
    depth = static_cast<std::size_t>(std::count(sub.begin(), sub.end(), '/')) + 1;
    if (depth > kMaxDepth) return out;
    // The folders above `sub` count as ancestors for the loop guard.
    stdfs::path p = root;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) ancestors.emplace_back(st.st_dev, st.st_ino);
    std::size_t start = 0;
    // Adds each folder above `sub` but not `sub` itself, which list_one would otherwise take for a
    // loop and skip: for "a/b/c" these are the root, "a" and "a/b".
    while (true) {
      std::size_t slash = sub.find('/', start);
      if (slash == std::string::npos) break;
      p /= sub.substr(start, slash - start);
      if (::stat(p.c_str(), &st) == 0) ancestors.emplace_back(st.st_dev, st.st_ino);
      start = slash + 1;
    }
  }
  std::string start_path = sub.empty() ? root.string() : (root / sub).string();
  walk_all(PendingDir{start_path, sub, depth, std::make_shared<const Ancestors>(std::move(ancestors))}, out, on_dir);
  return out;
}

ReadResult read_markdown(const stdfs::path& root, const std::string& rel) {
  ReadResult r;
  g_files_read.fetch_add(1, std::memory_order_relaxed);
  std::string path = (root / rel).string();
  // Never blocks on a pipe or device someone named *.md.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd < 0) {
    if (::lstat(path.c_str(), &st) == 0) {
      r.stat_ok = true;
      r.stamp = stamp_of(st);
    }
    return r;
  }
  // Taken from the open descriptor, so the stamp belongs to the file being read even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return r;
  }
  r.stat_ok = true;
  r.stamp = stamp_of(st);
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return r;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFactsFileBytes) {
    ::close(fd);
    r.too_large = true;
    return r;
  }
  // One byte past the ceiling tells a file that grew since its size was taken.
  constexpr std::size_t kReadAtMost = static_cast<std::size_t>(kMaxFactsFileBytes) + 1;
  std::string bytes;
  // The spare byte lets the end be found without growing: a file of 100 bytes gets room for 101,
  // and the second read returns 0.
  bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, kReadAtMost));
  std::size_t have = 0;
  bool failed = false;
  while (have < kReadAtMost) {
    // A read with no room would return 0 and pass for the end of the file.
    if (have == bytes.size()) bytes.resize(std::min(bytes.size() + 65536, kReadAtMost));
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  g_bytes_read.fetch_add(have, std::memory_order_relaxed);
  if (failed) return r;
  if (have > kMaxFactsFileBytes) {
    r.too_large = true;
    return r;
  }
  bytes.resize(have);
  // Text that is UTF-8 already is read as it is, not copied (a file near the ceiling would be
  // held twice).
  if (is_valid_utf8(bytes) && !std::string_view(bytes).starts_with("\xEF\xBB\xBF"))
    r.facts = extract_facts(bytes, rel);
  else
    r.facts = extract_facts(formats::decode_text_bytes(bytes), rel);
  r.readable = true;
  return r;
}

std::vector<ReadResult> read_many(const stdfs::path& root, const std::vector<std::string>& rels, unsigned threads) {
  std::vector<ReadResult> out(rels.size());
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  // Overrides even a thread count the caller asked for.
  if (rels.size() < 64) threads = 1;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // Each index is handed out once and each thread writes only its own elements of the presized
    // vector, so no lock is needed.
    for (std::size_t i; (i = next.fetch_add(1)) < rels.size();) out[i] = read_markdown(root, rels[i]);
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return out;
}

std::uint64_t files_read_count() { return g_files_read.load(); }

std::uint64_t bytes_read_count() { return g_bytes_read.load(); }

std::int64_t mtime_ms_of(const Stamp& s) {
  // Times before 1970 become 0; later ones lose the fraction, so 1999999 ns gives 1.
  if (s.mtime_ns < 0) return 0;
  return s.mtime_ns / 1'000'000;
}

}  // namespace kavi::catalogue
