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
#include "platform/clock.hpp"
#include "platform/fd_io.hpp"
#include "app_state/store.hpp"

namespace kavi::backup {

namespace stdfs = std::filesystem;

namespace {

std::string outside_text(const std::string& entry) {
  return fmt::format("安全拦截：zip 条目 \"{}\" 试图写入目标目录之外的位置", entry);
}

std::mutex release_mu;
std::function<void(const std::string&)> index_releaser;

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
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
    err = errno;
    return OpenDir::Error;
  }
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return OpenDir::Link;
    return err == ELOOP ? OpenDir::Link : OpenDir::Error;
  }
  out = Fd(fd);
  return OpenDir::Ok;
}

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

Done swap_in_index(int base_fd, const std::string& target, IndexStaging& staging) {
  Fd kavi;
  int err = 0;
  if (open_child_dir(base_fd, ".kavi", kavi, err) != OpenDir::Ok)
    return fail(fmt::format("创建目录失败 {}: {}", target + "/.kavi", files::errno_text(err)));
  // The running index lets go of its files before they are replaced.
  release_index(target);
  const std::string replaced = staging.staging_name + ".replaced";
  bool had_old = ::renameat(kavi.fd, staging.real_name.c_str(), kavi.fd, replaced.c_str()) == 0;
  if (::renameat(kavi.fd, staging.staging_name.c_str(), kavi.fd, staging.real_name.c_str()) != 0) {
    int e = errno;
    if (had_old) (void)::renameat(kavi.fd, replaced.c_str(), kavi.fd, staging.real_name.c_str());
    return fail(fmt::format("写入文件失败 {}: {}", target + "/.kavi/" + staging.real_name, files::errno_text(e)));
  }
  if (had_old) {
    std::error_code ec;
    stdfs::remove_all(stdfs::path(target) / ".kavi" / replaced, ec);
  }
  return done();
}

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

Done save_app_state_store(const stdfs::path& app_dir, const json& value) {
  auto opened = app_state::open_store(app_dir, app_state::kDocumentName);
  if (!opened.store) return fail(fmt::format("无法加载应用状态存储: {}", opened.error));
  if (!value.is_object()) return fail("app-state.json 格式错误，应为 JSON 对象");
  opened.store->clear();
  for (auto it = value.begin(); it != value.end(); ++it) opened.store->set(it.key(), it.value());
  auto flushed = app_state::flush_app_state_store();
  if (!flushed.ok()) return fail(fmt::format("保存应用状态存储失败: {}", *flushed.error));
  return done();
}

struct RestoreTarget {
  std::string id;
  std::string target_path;
  std::string name;
};

}  // namespace

void set_index_releaser(std::function<void(const std::string& project)> release) {
  std::lock_guard lock(release_mu);
  index_releaser = std::move(release);
}

bool is_section_root(std::string_view first) {
  static constexpr std::array<std::string_view, 10> roots = {"wiki",       "raw",           "soul.md", "schema.md",
                                                             "purpose.md", ".novel",        ".kavi",   "book-analysis",
                                                             "retrieval",  ".trash"};
  for (auto r : roots)
    if (r == first) return true;
  return false;
}

Result<std::vector<std::string>> check_entry_path(const std::string& entry_name, std::string_view rel) {
  std::vector<std::string> comps;
  // A drive, share or root at the start leaves the base behind; the rest is followed only to
  // name the place in the refusal.
  std::optional<std::string> outside;
  std::size_t pos = 0;
  if (auto prefix = windows_prefix(rel)) {
    outside = *prefix;
    pos = prefix->size();
  }
  if (pos < rel.size() && (rel[pos] == '/' || rel[pos] == '\\')) {
    outside = outside.value_or("") + "/";
    while (pos < rel.size() && (rel[pos] == '/' || rel[pos] == '\\')) ++pos;
  }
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

Result<std::uint64_t> extract_zip_subtree(const formats::ZipArchive& zip, const std::string& prefix,
                                          const std::string& target, const std::string& project_name,
                                          std::vector<std::string>& warnings) {
  std::error_code ec;
  stdfs::path base = stdfs::canonical(target, ec);
  if (ec) return fail(fmt::format("无法解析目标目录: {}", files::error_text(ec)));
  const std::string base_text = base.string();
  Fd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base_fd.fd < 0) return fail(fmt::format("无法解析目标目录: {}", files::errno_text(errno)));

  IndexStaging staging;
  auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::clock()->now().time_since_epoch()).count();
  staging.staging_name = fmt::format(".{}.restoring-{}", files::kIndexFolderName, stamp);
  auto drop_staging = [&] {
    if (!staging.used) return;
    std::error_code rm;
    stdfs::remove_all(base / ".kavi" / staging.staging_name, rm);
  };

  std::uint64_t files = 0;
  const std::uint64_t count = zip.entry_count();
  for (std::uint64_t index = 0; index < count; ++index) {
    auto name = zip.name(index);
    if (!name || name->compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rel = std::string_view(*name).substr(prefix.size());
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    if (rel.empty()) continue;

    auto checked = check_entry_path(*name, rel);
    if (!checked.ok()) {
      drop_staging();
      return fail(checked.error());
    }
    std::vector<std::string> comps = std::move(checked.value());
    if (comps.empty()) continue;
    if (!is_section_root(comps[0])) {
      warnings.push_back(fmt::format("项目 {} 的备份条目不属于可恢复的内容，已跳过: {}", project_name, *name));
      continue;
    }
    const bool is_dir = name->back() == '/';
    if (comps.size() >= 2 && comps[0] == ".kavi" && ascii_iequal(comps[1], files::kIndexFolderName) &&
        (comps.size() > 2 || is_dir)) {
      if (!staging.used) {
        staging.used = true;
        staging.real_name = comps[1];
      }
      comps[1] = staging.staging_name;
    }

    const std::size_t dir_depth = is_dir ? comps.size() : comps.size() - 1;
    Fd dir;
    int parent = base_fd.fd;
    for (std::size_t i = 0; i < dir_depth; ++i) {
      Fd next;
      int err = 0;
      switch (open_child_dir(parent, comps[i], next, err)) {
        case OpenDir::Ok: break;
        case OpenDir::Link: drop_staging(); return fail(outside_text(*name));
        case OpenDir::Error:
          drop_staging();
          return fail(fmt::format(fmt::runtime(is_dir ? "创建目录失败 {}: {}" : "创建父目录失败 {}: {}"),
                                  join_components(base_text, comps, is_dir ? comps.size() : i + 1),
                                  files::errno_text(err)));
      }
      dir = std::move(next);
      parent = dir.fd;
    }
    if (is_dir) continue;

    const std::string dest = join_components(base_text, comps, comps.size());
    Fd out(::openat(parent, comps.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.fd < 0) {
      int err = errno;
      drop_staging();
      if (err == ELOOP) return fail(outside_text(*name));
      return fail(fmt::format("写入文件失败 {}: {}", dest, files::errno_text(err)));
    }
    std::error_code write_error;
    auto r = zip.stream(index, UINT64_MAX, [&](std::string_view chunk) {
      write_error = platform::write_fd_all(out.fd, chunk);
      return !write_error;
    });
    if (!r.ok()) {
      drop_staging();
      if (write_error) return fail(fmt::format("写入文件失败 {}: {}", dest, files::error_text(write_error)));
      if (r.status == formats::EntryRead::TooLarge)
        return fail(fmt::format("读取 zip 内文件 {} 失败: 数据超过条目声明的大小", *name));
      return fail(fmt::format("读取 zip 内文件 {} 失败: {}", *name, r.error));
    }
    ++files;
  }
  if (staging.used) {
    auto swapped = swap_in_index(base_fd.fd, base_text, staging);
    if (!swapped.ok()) {
      drop_staging();
      return fail(swapped.error());
    }
  }
  return files;
}

void merge_json_objects(json& target, const json& source) { merge_into(target, source); }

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

ImportResult restore_backup_zip(const ImportParams& params, const stdfs::path& app_dir) {
  ImportResult r;
  struct stat st;
  if (::stat(params.zip_path.c_str(), &st) != 0) {
    r.success = false;
    r.replace_local_storage = true;
    r.error = "备份文件不存在";
    return r;
  }
  emit_backup_progress("import", "preparing", 0, 1, "正在准备导入...");
  auto zip = open_backup_archive(params.zip_path);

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
  const bool replace_whole = version < 2 || (contents.global_config && contents.ui_preferences && contents.credentials);
  r.replace_local_storage = version < 2 || contents.credentials;

  if (params.strategy != ImportStrategy::Selective) {
    if (version >= 2 && !contents.global_config && !contents.ui_preferences)
      r.warnings.push_back("该备份不包含全局配置或界面偏好，当前设置保持不变");
    emit_backup_progress("import", "restoring", 0, 1, "正在恢复全局配置...");
    if (auto bytes = read_backup_entry(*zip, "global/app-state.json")) {
      auto parsed = parse_strict_json(*bytes);
      if (!parsed.ok()) throw CommandError(fmt::format("解析 app-state.json 失败: {}", parsed.error()));
      if (auto ec = platform::create_private_dirs(app_dir))
        throw CommandError(fmt::format("创建数据目录失败: {}", files::error_text(ec)));
      auto next = read_current_app_state(app_dir / app_state::kDocumentName, std::move(parsed.value()), replace_whole);
      if (!next.ok()) throw CommandError(next.error());
      auto written = app_state::write_app_state_guarded(app_dir, next.value());
      if (!written.ok()) throw CommandError(fmt::format("写入 app-state.json 失败: {}", *written.error));
      r.app_state = std::move(next.value());
    }
    if (auto bytes = read_backup_entry(*zip, "global/local-storage.json")) {
      auto parsed = parse_strict_json(*bytes);
      if (!parsed.ok()) throw CommandError(fmt::format("解析 local-storage.json 失败: {}", parsed.error()));
      r.local_storage_data = std::move(parsed.value());
    }
  }

  std::vector<RestoreTarget> targets;
  auto override_for = [&](const std::string& id) -> const std::string* {
    if (!params.project_path_overrides) return nullptr;
    auto it = params.project_path_overrides->find(id);
    return it == params.project_path_overrides->end() ? nullptr : &it->second;
  };
  auto manifest_entry = [&](const std::string& id) -> const ProjectBackupInfo* {
    for (const auto& p : manifest_projects)
      if (p.id == id) return &p;
    return nullptr;
  };
  if (params.strategy == ImportStrategy::Full) {
    for (const auto& p : manifest_projects) {
      const std::string* o = override_for(p.id);
      targets.push_back({p.id, o ? *o : p.path, p.name});
    }
  } else if (params.strategy == ImportStrategy::Selective && params.projects) {
    for (const auto& p : *params.projects) {
      const std::string* o = override_for(p.id);
      const ProjectBackupInfo* m = manifest_entry(p.id);
      targets.push_back({p.id, o ? *o : p.target_path, m ? m->name : std::string("已恢复项目")});
    }
  }

  bool index_warning = false;
  if (version >= 2) {
    for (const auto& t : targets)
      if (const ProjectBackupInfo* m = manifest_entry(t.id); m && !m->has(BackupSection::Indexes)) index_warning = true;
  }

  for (std::size_t n = 0; n < targets.size(); ++n) {
    const RestoreTarget& t = targets[n];
    emit_backup_progress("import", "restoring", n + 1, targets.size(), fmt::format("正在恢复项目: {}", t.name));
    ProjectRestoreResult pr{t.id, t.target_path, t.name, false, std::nullopt};
    std::error_code ec;
    stdfs::create_directories(t.target_path, ec);
    if (ec) {
      // Only this project fails: the settings are already written and the others may still restore.
      pr.error = fmt::format("创建项目目录失败 {}: {}", t.target_path, files::error_text(ec));
      r.projects.push_back(std::move(pr));
      continue;
    }
    auto extracted = extract_zip_subtree(*zip, fmt::format("projects/{}/", t.id), t.target_path, t.name, r.warnings);
    if (!extracted.ok()) {
      pr.error = extracted.error();
      r.projects.push_back(std::move(pr));
      continue;
    }
    try {
      files::migrate_legacy_folder(t.target_path, ".virelle", ".kavi");
      files::migrate_legacy_folder(t.target_path, "wiki", "KZ");
    } catch (const CommandError& e) {
      r.warnings.push_back(fmt::format("项目 {} 目录迁移失败: {}", t.name, e.what()));
    }
    pr.success = true;
    r.projects.push_back(std::move(pr));
  }

  if (index_warning) r.warnings.push_back("备份未包含向量与检索索引；模型配置就绪后可在项目中重建索引");
  emit_backup_progress("import", "done", 1, 1, "导入完成");
  r.success = true;
  for (const auto& p : r.projects)
    if (!p.success) r.success = false;
  return r;
}

ImportResult run_import_backup(const ImportParams& params) {
  auto dir = platform::app_data_dir();
  if (!dir.path) throw CommandError(fmt::format("无法获取 app_data_dir: {}", dir.error));
  auto flushed = app_state::flush_app_state_store();
  if (!flushed.ok()) throw CommandError(fmt::format("导入前保存当前应用状态失败: {}", *flushed.error));
  ImportResult r = restore_backup_zip(params, *dir.path);
  if (r.app_state) {
    auto saved = save_app_state_store(*dir.path, *r.app_state);
    if (!saved.ok()) throw CommandError(saved.error());
  }
  return r;
}

}  // namespace kavi::backup
