#include "commands/fs/dir_listing.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "commands/fs/file_copies.hpp"
#include "files/change_notices.hpp"
#include "files/fs_util.hpp"
#include "files/legacy_path.hpp"
#include "lib/command_table.hpp"
#include "lib/json_write.hpp"
#include "platform/utf8.hpp"

namespace kavi::fs {

namespace stdfs = std::filesystem;

void append_json(std::string& out, const DirEntryInfo& e) {
  out += "{\"name\":";
  append_json_string(out, e.name);
  out += ",\"path\":";
  append_json_string(out, e.path);
  out += e.is_dir ? ",\"is_dir\":true" : ",\"is_dir\":false";
  if (e.mtime_ms) out += fmt::format(",\"mtimeMs\":{}", *e.mtime_ms);
  if (e.size) out += fmt::format(",\"size\":{}", *e.size);
  if (e.children) {
    out += ",\"children\":[";
    bool first = true;
    for (const auto& c : *e.children) {
      if (!first) out.push_back(',');
      first = false;
      append_json(out, c);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

std::uint32_t depth_limit(std::optional<std::uint64_t> max_depth) {
  if (!max_depth) return 30;
  if (*max_depth == 0) return 1;
  if (*max_depth > 30) return 30;
  return static_cast<std::uint32_t>(*max_depth);
}

namespace {

constexpr std::uint32_t kMaxDepth = 30;

std::optional<std::uint64_t> mtime_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

struct RawEntry {
  std::string name;  // bytes as on disk
  bool is_dir = false;
  bool have_stat = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime_ms;
};

bool is_markdown_name(const char* n) {
  std::size_t len = std::strlen(n);
  return len >= 3 && n[len - 3] == '.' && (n[len - 2] | 0x20) == 'm' && (n[len - 1] | 0x20) == 'd';
}

// Reads one folder's entries (without "." and ".."), each with its metadata, links followed.
// `skip_markdown` leaves out the Markdown files the folder itself names as plain files, unread:
// a novel's chapters folder holds thousands, and the listing without them is the catalogue's.
std::error_code read_entries(const std::string& folder, bool include_hidden, bool skip_markdown, std::vector<RawEntry>& out) {
  if (auto ec = files::injected_fault("enumerate", folder)) return ec;
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return {errno, std::generic_category()};
  DIR* dir = ::fdopendir(dfd);
  if (!dir) {
    std::error_code ec(errno, std::generic_category());
    ::close(dfd);
    return ec;
  }
  while (true) {
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (!d) break;  // an error mid-way ends the enumeration with what was read
    const char* n = d->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    if (n[0] == '.' && !include_hidden) continue;
    if (skip_markdown && d->d_type == DT_REG && is_markdown_name(n)) continue;
    RawEntry e;
    e.name = n;
    struct stat st;
    if (::fstatat(dfd, n, &st, 0) == 0) {
      e.have_stat = true;
      e.is_dir = S_ISDIR(st.st_mode);
    } else if (::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // A broken link: listed as a file with what the folder knows of the link itself.
      e.have_stat = true;
    }
    if (e.have_stat && !e.is_dir) {
      e.size = static_cast<std::uint64_t>(st.st_size);
      e.mtime_ms = mtime_ms_of(st);
    }
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  return {};
}

// What the folder could not name (a link, a file system without entry kinds) is known once stat'ed.
bool is_markdown_file(const RawEntry& r) { return !r.is_dir && is_markdown_name(r.name.c_str()); }

std::vector<DirEntryInfo> list_dir_tree(const std::string& folder, std::uint32_t depth, std::uint32_t limit,
                                        bool hidden, bool markdown, bool is_root) {
  std::vector<DirEntryInfo> out;
  if (depth >= limit) return out;
  std::vector<RawEntry> raw;
  if (auto ec = read_entries(folder, hidden, !markdown, raw)) {
    if (is_root) throw CommandError(fmt::format("Failed to read directory '{}': {}", folder, files::error_text(ec)));
    // One folder that cannot be read leaves the rest of the tree listed; it shows without children.
    return out;
  }
  if (!markdown) std::erase_if(raw, is_markdown_file);
  std::stable_sort(raw.begin(), raw.end(), [](const RawEntry& a, const RawEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;  // byte order of the UTF-8 names
  });
  out.reserve(raw.size());
  std::string prefix = folder;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  for (auto& r : raw) {
    DirEntryInfo e;
    e.name = is_valid_utf8(r.name) ? r.name : utf8_lossy(r.name);
    std::string full = prefix + r.name;
    e.path = files::entry_path_text_of(full);
    e.is_dir = r.is_dir;
    if (r.is_dir) {
      auto kids = list_dir_tree(full, depth + 1, limit, hidden, markdown, false);
      if (!kids.empty()) e.children = std::move(kids);
    } else if (r.have_stat) {
      e.size = r.size;
      e.mtime_ms = r.mtime_ms;
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Absolute and free of "." and ".." without needing the path to exist.
stdfs::path resolved_for_compare(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::weakly_canonical(p, ec);
  return ec ? stdfs::absolute(p).lexically_normal() : c;
}

bool is_same_or_inside(const stdfs::path& inner, const stdfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

using Ancestors = std::vector<std::pair<dev_t, ino_t>>;

// One copy_directory's files, copied in batches as the walk meets them: a failure anywhere leaves
// every file met before it copied and none after, as a copy one file at a time would.
class DirCopy {
 public:
  void add(const stdfs::path& source, const stdfs::path& target) {
    pending_.push_back({source.string(), target.string()});
    pending_texts_.push_back(files::entry_path_text(target));
    if (pending_.size() >= kBatch) flush();
  }

  // Ends the copy with `message` once what was met before it is copied.
  [[noreturn]] void fail(const std::string& message) {
    flush();
    copies_.sync_folders();
    throw CommandError(message);
  }

  std::vector<std::string> finish() {
    flush();
    copies_.sync_folders();
    return std::move(written_);
  }

 private:
  static constexpr std::size_t kBatch = 64;

  void flush() {
    if (pending_.empty()) return;
    auto copied = copies_.run(pending_);
    if (!copied) {
      copies_.sync_folders();
      const CopyFailure& f = copied.failure();
      throw CommandError(fmt::format("Failed to copy '{}': {}", pending_[f.index].source, files::error_text(f.error)));
    }
    for (auto& t : pending_texts_) written_.push_back(std::move(t));
    pending_.clear();
    pending_texts_.clear();
  }

  AtomicCopies copies_;
  std::vector<CopyJob> pending_;
  std::vector<std::string> pending_texts_;
  std::vector<std::string> written_;
};

void copy_dir_recursive(const stdfs::path& src, const stdfs::path& dst, DirCopy& copy, Ancestors& ancestors) {
  std::error_code ec;
  stdfs::create_directories(dst, ec);
  if (ec) copy.fail(fmt::format("Failed to create dir '{}': {}", dst.string(), files::error_text(ec)));
  stdfs::directory_iterator it(src, ec);
  if (ec) copy.fail(fmt::format("Failed to read dir '{}': {}", src.string(), files::error_text(ec)));
  for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) copy.fail(fmt::format("Dir entry error: {}", files::error_text(ec)));
    const auto& entry = *it;
    std::string name = entry.path().filename().native();
    if (!name.empty() && name[0] == '.') continue;
    stdfs::path target = dst / entry.path().filename();
    struct stat st;
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // A folder link that leads back to a folder being copied would never end.
      bool loops = std::any_of(ancestors.begin(), ancestors.end(),
                               [&](const auto& a) { return a.first == st.st_dev && a.second == st.st_ino; });
      if (loops) continue;
      ancestors.emplace_back(st.st_dev, st.st_ino);
      copy_dir_recursive(entry.path(), target, copy, ancestors);
      ancestors.pop_back();
      continue;
    }
    copy.add(entry.path(), target);
  }
  if (ec) copy.fail(fmt::format("Dir entry error: {}", files::error_text(ec)));
}

}  // namespace

std::vector<DirEntryInfo> list_directory(const std::string& path, bool include_hidden,
                                         std::optional<std::uint64_t> max_depth, bool markdown) {
  std::string mapped = files::map_legacy_project_path(path);
  struct stat st;
  if (::stat(mapped.c_str(), &st) != 0) throw CommandError(fmt::format("Path does not exist: '{}'", mapped));
  if (!S_ISDIR(st.st_mode)) throw CommandError(fmt::format("Path is not a directory: '{}'", mapped));
  return list_dir_tree(mapped, 0, std::min(depth_limit(max_depth), kMaxDepth), include_hidden, markdown, true);
}

void copy_file(const std::string& source, const std::string& destination) {
  std::string src = files::map_legacy_project_path(source);
  std::string dst = files::map_legacy_project_path(destination);
  if (auto ec = files::create_parent_dirs(dst))
    throw CommandError(fmt::format("Failed to create parent dirs: {}", files::error_text(ec)));
  // Copying a file onto itself would empty it before reading it.
  struct stat a, b;
  if (::stat(src.c_str(), &a) == 0 && ::stat(dst.c_str(), &b) == 0 && same_file(a, b))
    throw CommandError(fmt::format("Failed to copy '{}' to '{}': {}", src, dst,
                                   "source and destination are the same file"));
  AtomicCopies copies;
  auto copied = copies.run(std::vector<CopyJob>{CopyJob{src, dst}});
  copies.sync_folders();
  if (!copied)
    throw CommandError(fmt::format("Failed to copy '{}' to '{}': {}", src, dst, files::error_text(copied.failure().error)));
  files::notice_changed(dst);
}

std::vector<std::string> copy_directory(const std::string& source, const std::string& destination) {
  std::string src = files::map_legacy_project_path(source);
  std::string dst = files::map_legacy_project_path(destination);
  struct stat st;
  if (::stat(src.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw CommandError(fmt::format("'{}' is not a directory", src));
  // A destination inside the source would be copied into itself again and again.
  if (is_same_or_inside(resolved_for_compare(dst), resolved_for_compare(src)))
    throw CommandError(fmt::format("Cannot copy '{}' into itself: '{}' lies inside it", src, dst));
  DirCopy copy;
  Ancestors ancestors{{st.st_dev, st.st_ino}};
  copy_dir_recursive(src, dst, copy, ancestors);
  auto written = copy.finish();
  files::notice_changed(dst);
  return written;
}

KAVI_COMMANDS(fs_dir_commands) {
  return {
      command("list_directory", Mode::B, guarded(), {"path", "includeHidden", "maxDepth", "markdown"},
              [](const Ctx&, std::string path, std::optional<bool> hidden, std::optional<Usize> depth,
                 std::optional<bool> markdown) {
                std::optional<std::uint64_t> d;
                if (depth) d = depth->value;
                auto entries = list_directory(path, hidden.value_or(false), d, markdown.value_or(true));
                // Written as text: a large tree's answer costs no value tree, and keys keep their order.
                RawJson out;
                out.text.reserve(entries.size() * 96 + 2);
                out.text.push_back('[');
                bool first = true;
                for (const auto& e : entries) {
                  if (!first) out.text.push_back(',');
                  first = false;
                  append_json(out.text, e);
                }
                out.text.push_back(']');
                return out;
              }),
      command("copy_file", Mode::B, guarded(), {"source", "destination"},
              [](const Ctx&, std::string s, std::string d) { copy_file(s, d); }),
      command("copy_directory", Mode::B, guarded(), {"source", "destination"},
              [](const Ctx&, std::string s, std::string d) { return copy_directory(s, d); }),
  };
}

}  // namespace kavi::fs
