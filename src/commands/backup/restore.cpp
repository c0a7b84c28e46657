/*
 * Restores a backup archive: settings first, then each project's files. run_import_backup flushes
 * the live settings store, calls restore_backup_zip and loads the resulting settings back into the
 * store. restore_backup_zip fixes and checks every target before writing, then hands each project
 * to extract_zip_subtree, which plans all entries, stages them under temporary names and renames
 * them only once all have passed. One RestoreBudget is shared by the projects of a run. Trouble
 * with the archive or settings throws CommandError, while a project that cannot be restored is
 * recorded in the result and the loop goes on.
 */
#include "commands/backup/restore.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zlib.h>

#include "app_state/app_state.hpp"
#include "commands/backup/export.hpp"
#include "commands/backup/manifest.hpp"
#include "commands/backup/names.hpp"
#include "commands/backup/strict_json.hpp"
#include "files/fs_util.hpp"
#include "files/index_folder.hpp"
#include "files/legacy_path.hpp"
#include "lib/ipc.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "platform/fd_io.hpp"
#include "app_state/instance.hpp"
#include "app_state/store.hpp"

namespace kavi::backup {

namespace stdfs = std::filesystem;

namespace {

std::string outside_text(const std::string& entry) {
  return fmt::format("安全拦截：zip 条目 \"{}\" 试图写入目标目录之外的位置", entry);
}

std::mutex release_mu;
std::function<void(const std::string&)> index_releaser;

// Copies the callback under the lock and calls it after unlocking, so a slow callback does not
// block set_index_releaser and may even call it.
void release_index(const std::string& project) {
  std::function<void(const std::string&)> f;
  {
    std::lock_guard lock(release_mu);
    f = index_releaser;
  }
  if (f) f(project);
}

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // Moving leaves -1 behind, so exactly one owner closes the descriptor. The move operations and
  // the default constructor are also what let a std::vector<Fd> be resized and grown.
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

enum class OpenDir { Ok, Link, Error };

// Opens (creating when missing) one folder below `parent`, refusing to pass through a link.
OpenDir open_child_dir(int parent, const std::string& name, Fd& out, int& err) {
  // An existing name is not an error here; whether it really is a folder is settled by the openat
  // below.
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
    err = errno;
    return OpenDir::Error;
  }
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved before fstatat can overwrite errno.
    err = errno;
    struct stat st;
    // With O_DIRECTORY and O_NOFOLLOW together, Linux may report a link as ENOTDIR rather than
    // ELOOP, so the name itself is looked at to tell a link from a plain file.
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return OpenDir::Link;
    return err == ELOOP ? OpenDir::Link : OpenDir::Error;
  }
  out = Fd(fd);
  return OpenDir::Ok;
}

// Joins the first n components to base for messages; the writing itself goes through descriptors
// and relative names.
std::string join_components(const std::string& base, const std::vector<std::string>& comps, std::size_t n) {
  std::string out = base;
  for (std::size_t i = 0; i < n && i < comps.size(); ++i) out += "/" + comps[i];
  return out;
}

// The vector-index folder of one project while its restored copy is unpacked beside it.
struct IndexStaging {
  std::string real_name;     // as the archive names it
  std::string staging_name;  // inside ".kavi"
  bool used = false;
};

// Puts the staged index folder in place with two renames inside ".kavi": the old folder moves to
// "<staging>.replaced", then the staged one takes its name. If the second rename fails, the old
// folder is moved back. On failure the staged folder may remain, and the caller removes it.
Done swap_in_index(int base_fd, const std::string& target, IndexStaging& staging) {
  Fd kavi;
  int err = 0;
  if (open_child_dir(base_fd, ".kavi", kavi, err) != OpenDir::Ok)
    return fail(fmt::format("创建目录失败 {}: {}", target + "/.kavi", files::errno_text(err)));
  // The running index lets go of its files before they are replaced.
  release_index(target);
  const std::string replaced = staging.staging_name + ".replaced";
  // False also when there was no index folder yet, which is the normal case for a new target.
  bool had_old = ::renameat(kavi.fd, staging.real_name.c_str(), kavi.fd, replaced.c_str()) == 0;
  if (::renameat(kavi.fd, staging.staging_name.c_str(), kavi.fd, staging.real_name.c_str()) != 0) {
    // Kept before the rollback rename, which may change errno.
    int e = errno;
    if (had_old) (void)::renameat(kavi.fd, replaced.c_str(), kavi.fd, staging.real_name.c_str());
    return fail(fmt::format("写入文件失败 {}: {}", target + "/.kavi/" + staging.real_name, files::errno_text(e)));
  }
  // The new index is already in place, so a failure to delete the old copy is ignored.
  if (had_old) {
    std::error_code ec;
    stdfs::remove_all(stdfs::path(target) / ".kavi" / replaced, ec);
  }
  return done();
}

// Merges objects key by key and lets source win everywhere else. {"a":{"x":1,"y":2}} merged with
// {"a":{"y":3}} gives {"a":{"x":1,"y":3}}. Arrays are replaced whole, a null in source overwrites
// the value, and keys found only in target stay.
void merge_into(json& target, const json& source) {
  if (target.is_object() && source.is_object()) {
    for (auto it = source.begin(); it != source.end(); ++it) {
      auto found = target.find(it.key());
      if (found != target.end())
        merge_into(*found, it.value());
      else
        target[it.key()] = it.value();
    }
  } else {
    target = source;
  }
}

// Makes the open store match value exactly: keys that value lacks are gone afterwards.
Done save_app_state_store(const stdfs::path& app_dir, const json& value) {
  auto opened = app_state::open_store(app_dir, app_state::kDocumentName);
  if (!opened) return fail(fmt::format("无法加载应用状态存储: {}", opened.error()));
  // Has to come before clear(), or a value of the wrong kind would empty the store.
  if (!value.is_object()) return fail("app-state.json 格式错误，应为 JSON 对象");
  auto& store = *opened.value();
  store.clear();
  for (auto it = value.begin(); it != value.end(); ++it) store.set(it.key(), it.value());
  auto flushed = app_state::flush_app_state_store();
  if (!flushed.ok()) return fail(fmt::format("保存应用状态存储失败: {}", flushed.error()));
  return done();
}

// One project to restore, with overrides already applied; target_path is what the checks and the
// unpacking use.
struct RestoreTarget {
  std::string id;
  std::string target_path;
  std::string name;
};

}  // namespace

// The callback receives the canonical project folder just before its index folder is replaced. An
// empty function switches the call off.
void set_index_releaser(std::function<void(const std::string& project)> release) {
  std::lock_guard lock(release_mu);
  index_releaser = std::move(release);
}

// Compares exactly, case included, and is asked about the first component after "." and ".." have
// been resolved. It sees the archive's spelling, so "wiki" is listed and the on-disk name is not.
bool is_section_root(std::string_view first) {
  static constexpr std::array<std::string_view, 10> roots = {"wiki",       "raw",           "soul.md", "schema.md",
                                                             "purpose.md", ".novel",        ".kavi",   "book-analysis",
                                                             "retrieval",  ".trash"};
  for (auto r : roots)
    if (r == first) return true;
  return false;
}

// Splits rel into plain components, taking both slashes as separators, dropping empty parts and
// ".", and letting ".." cancel the component before it. "wiki/a/../b.md" gives {wiki, b.md};
// "wiki/../../x" is refused because the second ".." has nothing left to cancel. The refusal quotes
// entry_name, the full name in the archive.
Result<std::vector<std::string>> check_entry_path(const std::string& entry_name, std::string_view rel) {
  std::vector<std::string> comps;
  // A drive, share or root at the start leaves the base behind; the rest is followed only to
  // name the place in the refusal.
  std::optional<std::string> outside;
  // Where component scanning starts. For "C:/x/y" the prefix moves it to 2 and the slash to 3, and
  // outside grows from "C:" to "C:/" and at last to "C:/x/y".
  std::size_t pos = 0;
  if (auto prefix = windows_prefix(rel)) {
    outside = *prefix;
    pos = prefix->size();
  }
  if (pos < rel.size() && (rel[pos] == '/' || rel[pos] == '\\')) {
    outside = outside.value_or("") + "/";
    while (pos < rel.size() && (rel[pos] == '/' || rel[pos] == '\\')) ++pos;
  }
  // Runs with pos equal to the size as well; that last empty component is skipped, which is how a
  // trailing slash and an empty rel are handled.
  while (pos <= rel.size()) {
    std::size_t end = pos;
    while (end < rel.size() && rel[end] != '/' && rel[end] != '\\') ++end;
    std::string_view c = rel.substr(pos, end - pos);
    pos = end + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (outside || comps.empty()) return fail(outside_text(entry_name));
      comps.pop_back();
      continue;
    }
    if (outside) {
      if (!outside->empty() && outside->back() != '/') *outside += "/";
      *outside += std::string(c);
    } else {
      comps.emplace_back(c);
    }
  }
  if (outside) return fail(fmt::format("{} {}", outside_text(entry_name), *outside));
  return comps;
}

namespace {

// One file of the archive on its way to disk: written and checked under a temporary name beside
// its target, renamed only once every file of the project has been.
// Paths are relative to the project folder's descriptor; their folders were opened without
// following any link while the file was staged.
struct StagedFile {
  std::string temp_path;    // empty for files written straight into the staged index folder
  std::string final_path;
};

}  // namespace

// Unpacks the entries whose names begin with prefix into target, which must already exist, and
// returns the number of files put in place. Entries outside the known section roots are skipped
// with a warning, while a path that leaves the folder, an exceeded limit or damaged data fails the
// whole project. The budget is charged only after every file has been checked.
Result<std::uint64_t> extract_zip_subtree(const formats::ZipArchive& zip, const std::string& prefix,
                                          const std::string& target, const std::string& project_name,
                                          std::vector<std::string>& warnings, RestoreBudget& budget) {
  std::error_code ec;
  // Links in the path to the project folder itself are resolved here once. Below this point
  // folders are opened one at a time from base_fd, and links are refused.
  stdfs::path base = stdfs::canonical(target, ec);
  if (ec) return fail(fmt::format("无法解析目标目录: {}", files::error_text(ec)));
  const std::string base_text = base.string();
  Fd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base_fd.fd < 0) return fail(fmt::format("无法解析目标目录: {}", files::errno_text(errno)));

  // 1. Every entry of the project is looked at before anything is written: the path check, the
  //    section roots, and the ceilings on what the central directory declares.
  struct Planned {
    std::uint64_t index;
    std::string name;
    std::vector<std::string> comps;
    bool is_dir;
    formats::ZipArchive::Declared declared;
  };
  std::vector<Planned> plan;
  IndexStaging staging;
  // Taken once per call, so the staging folder and the temporary files of one run share the same
  // base number.
  auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::clock()->now().time_since_epoch()).count();
  staging.staging_name = fmt::format(".{}.restoring-{}", files::kIndexFolderName, stamp);
  std::uint64_t declared_total = 0;
  const std::uint64_t count = zip.entry_count();
  for (std::uint64_t index = 0; index < count; ++index) {
    auto name = zip.name(index);
    // prefix ends in a slash, so the project "a" does not pick up entries of "ab".
    if (!name || name->compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rel = std::string_view(*name).substr(prefix.size());
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    if (rel.empty()) continue;
    if (rel.find('\0') != std::string_view::npos)
      return fail(fmt::format("安全拦截：zip 条目 \"{}\" 的名称含有空字符", display_text(*name)));

    auto checked = check_entry_path(*name, rel);
    if (!checked.ok()) return fail(checked.error());
    std::vector<std::string> comps = std::move(checked.value());
    // Names such as "wiki/.." resolve to the project folder itself and leave nothing to write.
    if (comps.empty()) continue;
    if (!is_section_root(comps[0])) {
      warnings.push_back(fmt::format("项目 {} 的备份条目不属于可恢复的内容，已跳过: {}", project_name, *name));
      continue;
    }
    // The knowledge folder is archived as "wiki" and lives on disk as "KZ", whatever the target holds.
    if (comps[0] == "wiki") comps[0] = kKnowledgeFolder;
    // A trailing slash marks a folder. It has to be read from the archive name, since the
    // components no longer show it.
    const bool is_dir = name->back() == '/';
    // Redirects the vector index into the staging folder. The name is matched without regard to
    // case, and a plain file that merely bears the folder's name is left alone.
    if (comps.size() >= 2 && comps[0] == ".kavi" && ascii_iequal(comps[1], files::kIndexFolderName) &&
        (comps.size() > 2 || is_dir)) {
      // The first spelling met becomes the name on disk; entries with other spellings land in the
      // same staged folder.
      if (!staging.used) {
        staging.used = true;
        staging.real_name = comps[1];
      }
      comps[1] = staging.staging_name;
    }
    formats::ZipArchive::Declared declared;
    if (!is_dir) {
      // All three values are needed later: the sizes for the limits and the checksum for the
      // comparison after inflating. An entry without one of them is refused, not guessed at.
      auto d = zip.declared(index);
      if (!d || !d->size || !d->compressed_size || !d->crc)
        return fail(fmt::format("读取 zip 内文件 {} 失败: 条目缺少大小或校验和", *name));
      declared = *d;
      const std::uint64_t size = *declared.size;
      if (size > kMaxRestoreEntryBytes)
        return fail(fmt::format("读取 zip 内文件 {} 失败: 条目超过单个文件 {} 字节的上限", *name, kMaxRestoreEntryBytes));
      // Small files are exempt, since short repetitive text can compress very well. A compressed
      // size of 0 counts as 1 to avoid dividing by zero.
      if (size > kRatioFloorBytes && size / std::max<std::uint64_t>(*declared.compressed_size, 1) >= kMaxRestoreRatio)
        return fail(fmt::format("读取 zip 内文件 {} 失败: 解压比例超过 {}:1 的上限，疑似压缩炸弹", *name, kMaxRestoreRatio));
      declared_total += size;
      // Compared with what earlier projects left over, so splitting the data among many projects
      // does not raise the ceiling.
      if (declared_total > budget.bytes_left)
        return fail(fmt::format("恢复已停止: 备份解压后的总大小超过上限（{}）", budget.ceiling_text));
    }
    plan.push_back({index, *name, std::move(comps), is_dir, declared});
  }

  // 2. Each file is written beside its target under a temporary name and must inflate to exactly
  //    its declared size and checksum. Any failure removes what this step wrote: the files that
  //    were there stay as they were.
  std::vector<StagedFile> staged;
  bool staging_created = false;
  // Undoes the staging. Index files have an empty temp_path and go with the staged folder instead.
  // Folders newly made in the project stay, as do files already renamed.
  auto drop_staged = [&] {
    for (const auto& f : staged)
      if (!f.temp_path.empty()) ::unlinkat(base_fd.fd, f.temp_path.c_str(), 0);
    if (staging_created) {
      std::error_code rm;
      stdfs::remove_all(base / ".kavi" / staging.staging_name, rm);
    }
  };
  // Used for every failure while staging, so that no return path forgets the cleanup.
  auto failed = [&](std::string text) -> Result<std::uint64_t> {
    drop_staged();
    return fail(std::move(text));
  };
  std::uint64_t temp_seq = 0;
  const auto temp_stamp = static_cast<std::uint64_t>(stamp);
  // The folders the entry before was written in, opened: an archive lists a folder's files
  // together, so most files reuse the whole chain instead of making and opening each folder again.
  std::vector<std::string> open_names;
  // Runs parallel to open_names: open_dirs[i] is the descriptor of the folder named open_names[i].
  // Both must be shortened and extended together.
  std::vector<Fd> open_dirs;
  for (const auto& e : plan) {
    // How many components are folders to open: 2 for both "KZ/a/" and "KZ/a/x.md", and 0 for
    // "soul.md", which is written directly below base_fd.
    const std::size_t dir_depth = e.is_dir ? e.comps.size() : e.comps.size() - 1;
    std::size_t kept = 0;
    while (kept < dir_depth && kept < open_names.size() && open_names[kept] == e.comps[kept]) ++kept;
    open_names.resize(kept);
    // Shrinking closes the folders no longer needed. After "KZ/a/x.md", the entry "KZ/b/y.md"
    // keeps only "KZ" and then opens "b".
    open_dirs.resize(kept);
    int parent = kept > 0 ? open_dirs.back().fd : base_fd.fd;
    for (std::size_t i = kept; i < dir_depth; ++i) {
      Fd next;
      int err = 0;
      switch (open_child_dir(parent, e.comps[i], next, err)) {
        case OpenDir::Ok: break;
        case OpenDir::Link: return failed(outside_text(e.name));
        case OpenDir::Error:
          return failed(fmt::format(fmt::runtime(e.is_dir ? "创建目录失败 {}: {}" : "创建父目录失败 {}: {}"),
                                    join_components(base_text, e.comps, e.is_dir ? e.comps.size() : i + 1),
                                    files::errno_text(err)));
      }
      // Tells drop_staged that there is a staging folder to remove. It is set as soon as the
      // folder is open, so a failure further down the same entry still cleans it up.
      if (i == 1 && e.comps[0] == ".kavi" && e.comps[1] == staging.staging_name) staging_created = true;
      open_names.push_back(e.comps[i]);
      open_dirs.push_back(std::move(next));
      parent = open_dirs.back().fd;
    }
    if (e.is_dir) continue;

    const std::string dest = join_components(base_text, e.comps, e.comps.size());
    const std::string& leaf = e.comps.back();
    const bool in_index = e.comps.size() > 2 && e.comps[0] == ".kavi" && e.comps[1] == staging.staging_name;
    struct stat st;
    // Looks at the name itself, not at what a link points to. Nothing there is fine, a regular
    // file will be replaced, and anything else is refused before data is written. Index files skip
    // this because they go into the staging folder.
    if (!in_index && ::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return failed(outside_text(e.name));
      if (!S_ISREG(st.st_mode)) return failed(fmt::format("写入文件失败 {}: {}", dest, files::errno_text(EISDIR)));
    }
    std::string temp_name;
    Fd out;
    if (in_index) {
      // Truncating means that of two entries with the same index path the later one wins.
      out = Fd(::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    } else {
      // O_EXCL never reuses an existing file. A taken name is tried again with the next number, at
      // most 8 times, and any other error ends the loop at once.
      for (int attempt = 0; attempt < 8 && out.fd < 0; ++attempt) {
        // The program's one temporary name: cut to fit 255 bytes beside a long name, and known
        // to the start-up sweep if a kill leaves it behind.
        temp_name = platform::temp_file_name(leaf, static_cast<std::int64_t>(temp_stamp + temp_seq++), platform::kTempSuffix);
        out = Fd(::openat(parent, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (out.fd < 0 && errno != EEXIST) break;
      }
    }
    if (out.fd < 0) {
      // errno still belongs to the failed openat: out held no descriptor, so assigning to it
      // closed nothing in between.
      int err = errno;
      if (err == ELOOP) return failed(outside_text(e.name));
      return failed(fmt::format("写入文件失败 {}: {}", dest, files::errno_text(err)));
    }
    std::string rel_dir;
    for (std::size_t i = 0; i + 1 < e.comps.size(); ++i) rel_dir += e.comps[i] + "/";
    // Recorded before any data is written, so that a failure midway also removes this file.
    // Renames later follow this order, so of two entries with one target the later stays.
    staged.push_back({temp_name.empty() ? std::string() : rel_dir + temp_name, rel_dir + leaf});

    std::error_code write_error;
    std::uint64_t inflated = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    bool over_budget = false;
    // The declared size is passed as the limit, and the callback stops the stream by returning
    // false. over_budget and write_error remember why, because the result alone does not tell
    // those stops from a damaged entry.
    auto r = zip.stream(e.index, *e.declared.size, [&](std::string_view chunk) {
      inflated += chunk.size();
      if (inflated > budget.bytes_left) {
        over_budget = true;
        return false;
      }
      crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
      write_error = platform::write_fd_all(out.fd, chunk);
      return !write_error;
    });
    if (!r.ok()) {
      // Our own reasons for stopping are tested first; only then does the reader's failure
      // describe the entry.
      if (over_budget) return failed(fmt::format("恢复已停止: 备份解压后的总大小超过上限（{}）", budget.ceiling_text));
      if (write_error) return failed(fmt::format("写入文件失败 {}: {}", dest, files::error_text(write_error)));
      if (r.failure().kind == formats::EntryFailure::TooLarge)
        return failed(fmt::format("读取 zip 内文件 {} 失败: 数据超过条目声明的大小", e.name));
      return failed(fmt::format("读取 zip 内文件 {} 失败: {}", e.name, r.error()));
    }
    // The stream's limit catches too much data; this catches too little.
    if (inflated != *e.declared.size)
      return failed(fmt::format("读取 zip 内文件 {} 失败: 数据短于条目声明的大小", e.name));
    if (static_cast<std::uint32_t>(crc) != *e.declared.crc)
      return failed(fmt::format("读取 zip 内文件 {} 失败: 校验和不符，条目已损坏", e.name));
    // close can report a write error that came late, so its result counts. EINTR is let pass
    // because Linux has released the descriptor by then.
    if (::close(out.fd) != 0 && errno != EINTR) {
      int err = errno;
      // Set before returning, or the destructor would close a number that may already belong to
      // another file.
      out.fd = -1;
      return failed(fmt::format("写入文件失败 {}: {}", dest, files::errno_text(err)));
    }
    out.fd = -1;
  }
  // Equals the bytes really written, since each file matched its declared size. A project that
  // fails while staging costs the others nothing.
  budget.bytes_left -= declared_total;

  // 3. Everything checked: the staged files reach the disk, then take their targets' places.
  ::syncfs(base_fd.fd);
  std::uint64_t files = 0;
  for (const auto& f : staged) {
    if (!f.temp_path.empty() && ::renameat(base_fd.fd, f.temp_path.c_str(), base_fd.fd, f.final_path.c_str()) != 0) {
      int err = errno;
      // Unlinking the temporaries already renamed simply finds nothing; the files that have taken
      // their places keep the restored content.
      drop_staged();
      return fail(fmt::format("写入文件失败 {}/{}: {}", base_text, f.final_path, files::errno_text(err)));
    }
    ++files;
  }
  // The index goes last, after the project's other files are in place, because swapping it makes
  // the running index let go of its files.
  if (staging.used) {
    auto swapped = swap_in_index(base_fd.fd, base_text, staging);
    if (!swapped.ok()) {
      std::error_code rm;
      stdfs::remove_all(base / ".kavi" / staging.staging_name, rm);
      return fail(swapped.error());
    }
  }
  return files;
}

// Opens the file-local merge to other code; target is changed in place.
void merge_json_objects(json& target, const json& source) { merge_into(target, source); }

// Yields the settings to write: the archive's alone when replacing whole or when no file exists
// yet, otherwise the current file with the archive's values merged over it. A current file that
// cannot be read or parsed is an error, so it is not overwritten by a partial archive.
Result<json> read_current_app_state(const stdfs::path& path, json archive_value, bool replace_whole) {
  if (replace_whole) return archive_value;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return archive_value;
  std::string text;
  if (auto ec = files::read_whole_file(path, text)) return fail(fmt::format("读取当前 app-state.json 失败: {}", files::error_text(ec)));
  json current;
  try {
    current = json::parse(text);
  } catch (const json::exception& e) {
    return fail(fmt::format("解析当前 app-state.json 失败: {}", json_error_text(e.what())));
  }
  merge_json_objects(current, archive_value);
  return current;
}

// Sets the ceiling on inflated bytes for one run from the size of the archive, capped by
// kMaxRestoreTotalBytes. When the cap applies, the defaults of RestoreBudget stay as they are.
RestoreBudget RestoreBudget::for_archive(std::uint64_t archive_bytes) {
  RestoreBudget b;
  // Comparing by division first keeps the multiplication from overflowing for huge archives.
  const std::uint64_t by_ratio =
      archive_bytes > (kMaxRestoreTotalBytes / kMaxRestoreRatio) ? kMaxRestoreTotalBytes
                                                                 : archive_bytes * kMaxRestoreRatio + kRestoreRatioSlackBytes;
  if (by_ratio < kMaxRestoreTotalBytes) {
    b.bytes_left = by_ratio;
    // The text spells out 64 MiB instead of using kRestoreRatioSlackBytes, so a change to the
    // constant needs a change here.
    b.ceiling_text = fmt::format("备份文件大小的 {} 倍加 64 MiB，共 {} 字节", kMaxRestoreRatio, by_ratio);
  }
  return b;
}

// Runs the restore against app_dir without touching the live store. A missing archive comes back
// as a result with error set, whereas an unreadable archive, a bad manifest or a refused target
// throws.
ImportResult restore_backup_zip(const ImportParams& params, const stdfs::path& app_dir) {
  ImportResult r;
  // stat and open would stop at the NUL and look at a different, shorter path.
  if (params.zip_path.find('\0') != std::string::npos) throw CommandError("打开备份文件失败: 路径含有空字符");
  struct stat st;
  if (::stat(params.zip_path.c_str(), &st) != 0) {
    r.success = false;
    r.replace_local_storage = true;
    r.error = "备份文件不存在";
    return r;
  }
  emit_backup_progress("import", "preparing", 0, 1, "正在准备导入...");
  auto zip = open_backup_archive(params.zip_path);
  if (zip->entry_count() > kMaxRestoreEntries)
    throw CommandError(fmt::format("读取备份文件失败，可能已损坏: 条目数 {} 超过 {} 的上限", zip->entry_count(),
                                   kMaxRestoreEntries));

  // An archive without a manifest counts as version 1: all its settings are taken, and since it
  // lists no projects, only Selective can restore any.
  std::uint32_t version = 1;
  BackupContents contents;
  std::vector<ProjectBackupInfo> manifest_projects;
  if (auto bytes = read_backup_entry(*zip, kManifestName)) {
    auto manifest = parse_manifest(*bytes);
    if (!manifest.ok()) throw CommandError(fmt::format("解析 manifest.json 失败: {}", manifest.error()));
    version = manifest.value().backup_version;
    contents = manifest.value().contents.value_or(BackupContents{});
    manifest_projects = std::move(manifest.value().projects);
    if (version > 2) r.warnings.push_back(fmt::format("备份版本 {} 可能不兼容当前版本", version));
  } else {
    r.warnings.push_back("备份文件缺少 manifest.json");
  }
  // The settings are replaced whole only when the archive holds all three kinds. If credentials
  // were left out, for instance, merging keeps the current ones.
  const bool replace_whole = version < 2 || (contents.global_config && contents.ui_preferences && contents.credentials);
  r.replace_local_storage = version < 2 || contents.credentials;

  // The targets are known, and checked, before anything is written: every project folder is an
  // absolute path and every id one plain name, or nothing at all is restored.
  std::vector<RestoreTarget> targets;
  auto override_for = [&](const std::string& id) -> const std::string* {
    if (!params.project_path_overrides) return nullptr;
    auto it = params.project_path_overrides->find(id);
    return it == params.project_path_overrides->end() ? nullptr : &it->second;
  };
  auto manifest_entry = [&](const std::string& id) -> const ProjectBackupInfo* {
    // The first entry wins if the manifest repeats an id.
    for (const auto& p : manifest_projects)
      if (p.id == id) return &p;
    return nullptr;
  };
  // GlobalOnly matches neither branch and leaves targets empty. Full ignores params.projects.
  if (params.strategy == ImportStrategy::Full) {
    for (const auto& p : manifest_projects) {
      const std::string* o = override_for(p.id);
      targets.push_back({p.id, o ? *o : p.path, p.name});
    }
  } else if (params.strategy == ImportStrategy::Selective && params.projects) {
    for (const auto& p : *params.projects) {
      const std::string* o = override_for(p.id);
      const ProjectBackupInfo* m = manifest_entry(p.id);
      // The name serves only for messages and the result, so an id unknown to the manifest gets a
      // general label and is still tried.
      targets.push_back({p.id, o ? *o : p.target_path, m ? m->name : std::string("已恢复项目")});
    }
  }
  for (const auto& t : targets) {
    // The id becomes part of the prefix "projects/{id}/", so a slash in it would select some other
    // subtree.
    if (auto why = project_id_refusal(t.id)) throw CommandError(fmt::format("拒绝恢复项目 {}: {}", t.name, *why));
    if (auto why = absolute_path_refusal(t.target_path))
      throw CommandError(fmt::format("拒绝恢复项目 {}: 目标文件夹{}", t.name, *why));
  }

  if (params.strategy != ImportStrategy::Selective) {
    // Settings are taken only from what the manifest says the archive holds.
    const bool has_config = version < 2 || contents.global_config;
    const bool has_preferences = version < 2 || contents.ui_preferences;
    if (!has_config && !has_preferences)
      r.warnings.push_back("该备份不包含全局配置或界面偏好，当前设置保持不变");
    emit_backup_progress("import", "restoring", 0, 1, "正在恢复全局配置...");
    if (has_config || has_preferences) {
      if (auto bytes = read_backup_entry(*zip, "global/app-state.json")) {
        auto parsed = parse_strict_json(*bytes);
        if (!parsed.ok()) throw CommandError(fmt::format("解析 app-state.json 失败: {}", parsed.error()));
        if (auto ec = platform::create_private_dirs(app_dir))
          throw CommandError(fmt::format("创建数据目录失败: {}", files::error_text(ec)));
        // Must run before the write below, since it reads the file that the write replaces.
        auto next = read_current_app_state(app_dir / app_state::kDocumentName, std::move(parsed.value()), replace_whole);
        if (!next.ok()) throw CommandError(next.error());
        auto written = app_state::write_app_state_guarded(app_dir, next.value());
        if (!written.ok()) throw CommandError(fmt::format("写入 app-state.json 失败: {}", written.error()));
        // Holds the merged document, because the caller clears the store and fills it from this
        // value.
        r.app_state = std::move(next.value());
        std::vector<std::string> parts;
        if (version < 2) {
          parts.push_back("全部设置");
        } else {
          if (contents.global_config) parts.push_back("全局配置");
          if (contents.ui_preferences) parts.push_back("界面偏好");
          if (contents.credentials) parts.push_back("凭据");
        }
        r.warnings.push_back(fmt::format(
            "已恢复设置（{}）：{}", fmt::join(parts, "、"),
            replace_whole ? "当前设置已整体替换为备份中的设置"
                          : "备份中的设置已合并到当前设置，备份未包含的设置（如凭据）保持不变"));
      }
    }
    // Handed back in the result for the page to apply; nothing is written to disk here.
    if (has_preferences) {
      if (auto bytes = read_backup_entry(*zip, "global/local-storage.json")) {
        auto parsed = parse_strict_json(*bytes);
        if (!parsed.ok()) throw CommandError(fmt::format("解析 local-storage.json 失败: {}", parsed.error()));
        r.local_storage_data = std::move(parsed.value());
      }
    }
  }

  bool index_warning = false;
  // Older manifests may leave the section list empty without meaning that the index is missing, so
  // they are not asked.
  if (version >= 2) {
    for (const auto& t : targets)
      if (const ProjectBackupInfo* m = manifest_entry(t.id); m && !m->has(BackupSection::Indexes)) index_warning = true;
  }

  // Made once outside the loop so that all projects draw on the same allowance.
  RestoreBudget budget = RestoreBudget::for_archive(static_cast<std::uint64_t>(st.st_size));
  for (std::size_t n = 0; n < targets.size(); ++n) {
    const RestoreTarget& t = targets[n];
    emit_backup_progress("import", "restoring", n + 1, targets.size(), fmt::format("正在恢复项目: {}", t.name));
    // Starts as failed; only a completed extraction sets success.
    ProjectRestoreResult pr{t.id, t.target_path, t.name, false, std::nullopt};
    std::error_code ec;
    stdfs::create_directories(t.target_path, ec);
    if (ec) {
      // Only this project fails: the settings are already written and the others may still restore.
      pr.error = fmt::format("创建项目目录失败 {}: {}", t.target_path, files::error_text(ec));
      r.projects.push_back(std::move(pr));
      continue;
    }
    // Folders of the older layout take their current names first, so that the archive's files
    // land where the page reads them ("wiki" always unpacks into "KZ").
    try {
      files::migrate_legacy_folder(t.target_path, ".virelle", ".kavi");
      files::migrate_legacy_folder(t.target_path, "wiki", kKnowledgeFolder);
    } catch (const CommandError& e) {
      r.warnings.push_back(fmt::format("项目 {} 目录迁移失败: {}", t.name, e.what()));
    }
    // A restore killed midway leaves its staged files; the next start removes them.
    app_state::note_temp_work(app_state::TempWork::RestoreFolder, t.target_path);
    auto extracted = extract_zip_subtree(*zip, fmt::format("projects/{}/", t.id), t.target_path, t.name, r.warnings,
                                         budget);
    // Reached after success and failure alike, since extract_zip_subtree reports its failures as a
    // Result and has done its own cleanup by then.
    app_state::end_temp_work(t.target_path);
    if (!extracted.ok()) {
      pr.error = extracted.error();
      r.projects.push_back(std::move(pr));
      continue;
    }
    pr.success = true;
    r.projects.push_back(std::move(pr));
  }

  if (index_warning) r.warnings.push_back("备份未包含向量与检索索引；模型配置就绪后可在项目中重建索引");
  emit_backup_progress("import", "done", 1, 1, "导入完成");
  // With no projects at all the result is a success; one failed project makes the whole result
  // false, though the others and the settings stay restored.
  r.success = true;
  for (const auto& p : r.projects)
    if (!p.success) r.success = false;
  return r;
}

ImportResult run_import_backup(const ImportParams& params) {
  auto dir = platform::app_data_dir();
  if (!dir) throw CommandError(fmt::format("无法获取 app_data_dir: {}", dir.error()));
  // Pending changes must be on disk first, because the merge reads the current settings from the
  // file and not from the store.
  auto flushed = app_state::flush_app_state_store();
  if (!flushed.ok()) throw CommandError(fmt::format("导入前保存当前应用状态失败: {}", flushed.error()));
  ImportResult r = restore_backup_zip(params, dir.value());
  // Brings the live store in line with the restored file, or a later flush could write the old
  // settings back. This happens even when some project failed, since the settings were already
  // restored.
  if (r.app_state) {
    auto saved = save_app_state_store(dir.value(), *r.app_state);
    if (!saved.ok()) throw CommandError(saved.error());
  }
  return r;
}

}  // namespace kavi::backup
