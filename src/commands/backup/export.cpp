/*
 * Writes the chosen settings and project folders into one zip archive. Names are checked first,
 * then the archive grows in a temporary file beside the destination and is renamed over it once
 * complete. The manifest, settings, browser storage and project registry go in before the project
 * folders. Problems take two routes: a CommandError ends the export and the temporary file is
 * removed, while trouble inside a folder copy becomes a warning and packing goes on. The file
 * count and warnings gather in a single ExportResult that the helpers share by reference.
 */
#include "commands/backup/export.hpp"

#include <cerrno>
#include <chrono>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "app_state/instance.hpp"
#include "commands/backup/credentials.hpp"
#include "commands/backup/manifest.hpp"
#include "commands/backup/names.hpp"
#include "commands/backup/strict_json.hpp"
#include "commands/backup/zip_writer.hpp"
#include "files/fs_util.hpp"
#include "files/index_folder.hpp"
#include "lib/events.hpp"
#include "lib/ipc.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kavi::backup {

namespace stdfs = std::filesystem;

namespace {

std::uint32_t entry_time_now() { return dos_time_utc(platform::clock()->now()); }

// The strict handler makes dump throw on invalid UTF-8, so callers must be ready for a json
// exception.
std::string pretty(const json& v) { return v.dump(2, ' ', false, json::error_handler_t::strict); }

// Device and inode together name a file whatever path leads to it, so the archive is recognised
// even through another spelling of its path or a hard link.
struct FileId {
  dev_t dev;
  ino_t ino;
};

// What one folder copy works with.
struct CopyContext {
  // The references point into the running export, so a context must not outlive the copy it was
  // made for.
  ZipWriter& zip;
  std::uint64_t& file_count;
  std::vector<std::string>& warnings;
  // Turns the problem with one file into the copy's own warning text.
  std::function<std::string(const std::string&)> file_warning;
  // The archive being written (and what it replaces): never read into itself.
  const std::vector<FileId>& skip;
  // Set by add_directory_to_zip before the walk; entries of one folder copy share it.
  std::uint32_t time = 0;
};

// The split of ".kavi": which first components are kept, and whether the rerank settings
// directly inside it are filtered.
struct KaviOptions {
  bool analysis = false;
  bool indexes = false;
  bool include_credentials = true;
};

// The index folder follows one flag and everything else in ".kavi" follows the other. With only
// indexes chosen, the index folder is kept and its neighbours are left out; with both chosen,
// nothing is filtered.
bool keep_in_kavi(const KaviOptions& k, std::string_view first_component) {
  bool index = ascii_iequal(first_component, files::kIndexFolderName);
  if (k.analysis && k.indexes) return true;
  return index ? k.indexes : k.analysis;
}

// A file that cannot be opened is a warning and counts as done. Once its entry has been started, a
// failure is returned instead, and walk then stops the whole folder copy.
Done copy_file(CopyContext& ctx, const std::string& full, const std::string& entry) {
  int fd = -1;
  if (auto ec = files::injected_fault("open", full)) {
    // The fault is passed on through errno so that the branch below reports it just like a real
    // failed open.
    errno = ec.value();
  } else {
    // walk saw a regular file here, but it may have been swapped for a link since; O_NOFOLLOW
    // makes the open fail rather than read the link's target.
    fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    // One unreadable file costs only itself: the rest of its folder is still copied.
    ctx.warnings.push_back(ctx.file_warning(fmt::format("打开文件失败 {}: {}", full, files::errno_text(errno))));
    return done();
  }
  struct stat st{};
  ::fstat(fd, &st);
  auto begun = ctx.zip.begin_file(entry, ctx.time, static_cast<std::uint64_t>(st.st_size));
  if (!begun.ok()) {
    ::close(fd);
    return fail(fmt::format("创建 zip 文件条目失败: {}", begun.error()));
  }
  // One 64 KiB buffer per thread is reused for all files. That works because copy_file never calls
  // itself while the buffer is in use.
  static thread_local std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before any data came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved at once, since closing the file and the entry may overwrite errno.
      int e = errno;
      ::close(fd);
      (void)ctx.zip.end_file();
      return fail(fmt::format("写入 zip 失败: {}", files::errno_text(e)));
    }
    if (n == 0) break;
    auto w = ctx.zip.write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!w.ok()) {
      ::close(fd);
      (void)ctx.zip.end_file();
      return fail(fmt::format("写入 zip 失败: {}", w.error()));
    }
  }
  ::close(fd);
  auto ended = ctx.zip.end_file();
  if (!ended.ok()) return fail(fmt::format("写入 zip 失败: {}", ended.error()));
  // Counted only when the entry is complete, so skipped and failed files do not show in the total.
  ++ctx.file_count;
  return done();
}

// Used when credentials are left out. The file is read whole because members can only be removed
// from parsed JSON. Unlike in copy_file, a file that cannot be read is a failure and ends the walk
// of ".kavi".
Done copy_rerank_filtered(CopyContext& ctx, const std::string& full, const std::string& entry) {
  std::string text;
  std::error_code ec = files::injected_fault("open", full);
  if (!ec) ec = files::read_whole_file(full, text);
  // Invalid UTF-8 is turned into an error code so that it shares the read failure's message.
  if (!ec && !is_valid_utf8(text)) ec = std::make_error_code(std::errc::illegal_byte_sequence);
  if (ec) return fail(fmt::format("读取 Rerank 配置失败 {}: {}", full, files::error_text(ec)));
  json value;
  try {
    value = json::parse(text);
  } catch (const json::exception& e) {
    // Text that does not parse cannot be filtered, and copying it as it stands could carry a key
    // into the backup, so the file is left out with a warning.
    ctx.warnings.push_back(fmt::format("Rerank 配置无法安全移除凭据，已跳过 {}: {}", full, json_error_text(e.what())));
    return done();
  }
  strip_credentials(value);
  std::string out;
  try {
    out = pretty(value);
  } catch (const json::exception& e) {
    return fail(fmt::format("序列化 Rerank 配置失败: {}", e.what()));
  }
  auto begun = ctx.zip.begin_file(entry, ctx.time, out.size());
  if (!begun.ok()) return fail(fmt::format("创建 zip 文件条目失败: {}", begun.error()));
  auto w = ctx.zip.write(out);
  // The entry is ended even after a failed write, and the write's error is reported first because
  // it came first.
  auto ended = ctx.zip.end_file();
  if (!w.ok()) return fail(fmt::format("写入 zip 失败: {}", w.error()));
  if (!ended.ok()) return fail(fmt::format("写入 zip 失败: {}", ended.error()));
  ++ctx.file_count;
  return done();
}

// Lists a folder whole before anything below it is opened, so deep trees hold one descriptor.
std::vector<std::string> list_names(CopyContext& ctx, const std::string& dir) {
  // Trouble while listing is a warning, and the names read up to then are still returned. They
  // come in the folder's own order, unsorted.
  std::vector<std::string> names;
  if (auto ec = files::injected_fault("enumerate", dir)) {
    ctx.warnings.push_back(fmt::format("备份遍历跳过: {}: {}", dir, files::error_text(ec)));
    return names;
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    ctx.warnings.push_back(fmt::format("备份遍历跳过: {}: {}", dir, files::errno_text(errno)));
    return names;
  }
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno) ctx.warnings.push_back(fmt::format("备份遍历跳过: {}: {}", dir, files::errno_text(errno)));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Makes the name stored in the archive: valid UTF-8 with forward slashes. The path used to open
// the file keeps its raw bytes.
std::string entry_text(std::string_view raw) {
  std::string s = utf8_lossy(raw);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// Goes depth first. The relative path is empty at the source itself and grows with each level,
// while the archive name stays the same. The options are null except for ".kavi". A returned
// failure passes up through all levels and ends this folder copy; entries already written stay in
// the archive.
Done walk(CopyContext& ctx, const std::string& dir, const std::string& rel, const std::string& archive_name,
          const KaviOptions* kavi) {
  for (const std::string& name : list_names(ctx, dir)) {
    const std::string full = dir + "/" + name;
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    if (kavi) {
      std::string_view first = child_rel;
      // For "a/b/c" this gives "a"; without a slash, find returns npos and the whole name is
      // taken. Deeper levels get the same answer as their top folder.
      first = first.substr(0, first.find('/'));
      if (!keep_in_kavi(*kavi, first)) continue;
    }
    struct stat st;
    // lstat describes a link itself and not its target, which lets the type tests below leave
    // links out.
    if (::lstat(full.c_str(), &st) != 0) {
      ctx.warnings.push_back(fmt::format("备份遍历跳过: {}: {}", full, files::errno_text(errno)));
      continue;
    }
    const std::string entry = archive_name + "/" + entry_text(child_rel);
    if (S_ISDIR(st.st_mode)) {
      // Folders get entries of their own, so an empty folder is kept in the archive too.
      auto added = ctx.zip.add_directory(entry + "/", ctx.time);
      if (!added.ok()) return fail(fmt::format("创建 zip 目录失败: {}", added.error()));
      auto below = walk(ctx, full, child_rel, archive_name, kavi);
      if (!below.ok()) return below;
    } else if (S_ISREG(st.st_mode)) {
      bool is_destination = false;
      // This matters when the backup is saved inside a project being packed: the walk then meets
      // the growing temporary file and perhaps an earlier archive at the destination.
      for (const auto& id : ctx.skip)
        if (id.dev == st.st_dev && id.ino == st.st_ino) is_destination = true;
      if (is_destination) continue;
      // The whole relative path is compared, so only a file directly inside ".kavi" is filtered;
      // one of the same name in a subfolder is copied as it is.
      Done copied = kavi && !kavi->include_credentials && ascii_iequal(child_rel, "rerank-config.json")
                        ? copy_rerank_filtered(ctx, full, entry)
                        : copy_file(ctx, full, entry);
      if (!copied.ok()) return copied;
    }
    // Links (to files or folders) and special files are neither followed nor stored.
  }
  return done();
}

// One folder copy: a fresh entry time, then the walk below the source (itself followed if a link).
Done add_directory_to_zip(CopyContext& ctx, const std::string& source, const std::string& archive_name,
                          const KaviOptions* kavi = nullptr) {
  ctx.time = entry_time_now();
  return walk(ctx, source, "", archive_name, kavi);
}

// stat follows links, so a project's top folder may itself be a link and still be packed, whereas
// walk leaves out links found below it.
bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The archive file while it is written: removed unless it was moved into place.
struct TempArchive {
  // An empty path means there is no file to remove.
  stdfs::path path;
  bool keep = false;
  bool noted = false;  // in the settings folder's note of temporary work, for a start after a kill
  // Runs on every way out, including a thrown CommandError. The file is removed before its note is
  // ended, so a kill between the two steps leaves a note without a file and not a file without a
  // note.
  ~TempArchive() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
    if (noted) app_state::end_temp_work(path.string());
  }
};

// The temporary file sits in the destination's folder because rename cannot cross file systems.
// The time in nanoseconds helps keep the names of separate runs apart, and the fixed name serves a
// path without a file name.
stdfs::path archive_temp_path(const stdfs::path& target) {
  std::string name = target.has_filename() ? utf8_lossy(target.filename().string()) : std::string("kavi-backup");
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::clock()->now().time_since_epoch()).count();
  return target.parent_path() / platform::temp_file_name(name, static_cast<std::int64_t>(ns), platform::kBackupTempSuffix);
}

// Writes one entry whose bytes are already in memory. Each of the two message texts needs a single
// "{}" for the error; they arrive at run time, so fmt cannot check them while compiling. The entry
// is ended even when the write failed.
void write_entry_or_throw(ZipWriter& zip, const std::string& name, std::uint32_t time, const std::string& data,
                          std::string_view create_text, std::string_view write_text) {
  auto begun = zip.begin_file(name, time, data.size());
  if (!begun.ok()) throw CommandError(fmt::format(fmt::runtime(create_text), begun.error()));
  auto w = zip.write(data);
  auto ended = zip.end_file();
  if (!w.ok()) throw CommandError(fmt::format(fmt::runtime(write_text), w.error()));
  if (!ended.ok()) throw CommandError(fmt::format(fmt::runtime(write_text), ended.error()));
}

// Turns a json exception into a CommandError, so that text the strict handler rejects ends the
// export with a proper message.
template <class F>
std::string serialize_or_throw(F&& make, std::string_view text) {
  try {
    return make();
  } catch (const json::exception& e) {
    throw CommandError(fmt::format(fmt::runtime(text), e.what()));
  }
}

void write_app_state_entry(ZipWriter& zip, const ExportParams& p, const stdfs::path& settings_file,
                           std::uint32_t time, ExportResult& r) {
  const std::string name = "global/app-state.json";
  struct stat st;
  if (::stat(settings_file.c_str(), &st) != 0) {
    // A missing settings file is no failure: an empty object takes its place, with a warning and
    // without adding to the file count.
    write_entry_or_throw(zip, name, time, "{}", "创建 app-state zip 条目失败: {}", "写入空 app-state 失败: {}");
    r.warnings.push_back("app-state.json 不存在，已写入空对象");
    return;
  }
  std::string text;
  auto ec = files::read_whole_file(settings_file, text);
  if (!ec && !is_valid_utf8(text)) ec = std::make_error_code(std::errc::illegal_byte_sequence);
  // From here on the file exists, and trouble with reading or parsing it ends the export instead
  // of leaving a backup that quietly lacks the settings.
  if (ec) throw CommandError(fmt::format("读取 app-state.json 失败: {}", files::error_text(ec)));
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    throw CommandError(fmt::format("解析 app-state.json 失败: {}", json_error_text(e.what())));
  }
  auto selected = select_app_state(std::move(doc), p.include_global_config, p.include_ui_preferences,
                                   p.include_credentials);
  if (!selected.ok()) throw CommandError(selected.error());
  std::string out = serialize_or_throw([&] { return pretty(selected.value()); }, "序列化 app-state.json 失败: {}");
  write_entry_or_throw(zip, name, time, out, "创建 app-state zip 条目失败: {}", "写入 app-state 到 zip 失败: {}");
  r.file_count += 1;
}

// Unlike a folder copy, a root file that exists but cannot be read throws, and that ends the whole
// export.
void write_root_file(ZipWriter& zip, const std::string& source, const std::string& entry, std::uint32_t time,
                     ExportResult& r) {
  std::string bytes;
  auto ec = files::injected_fault("open", source);
  if (!ec) ec = files::read_whole_file(source, bytes);
  if (ec) throw CommandError(fmt::format("读取文件失败 {}: {}", source, files::error_text(ec)));
  write_entry_or_throw(zip, entry, time, bytes, "创建 zip 文件条目失败: {}", "写入 zip 失败: {}");
  r.file_count += 1;
}

void pack_project(ZipWriter& zip, const ProjectBackupInfo& project, std::uint32_t time, bool include_credentials,
                  const std::vector<FileId>& skip, ExportResult& r) {
  const std::string p = project.path;
  const std::string a = "projects/" + project.id;
  // Each warning text has two places, first the project's name and then the problem. It serves
  // both single files, through the context, and a copy that stopped early. Either way the
  // project's next folder is still tried.
  auto copy = [&](const std::string& source, const std::string& archive_name, const std::string& warning,
                  const KaviOptions* kavi = nullptr) {
    CopyContext ctx{zip, r.file_count, r.warnings,
                    [&](const std::string& inner) { return fmt::format(fmt::runtime(warning), project.name, inner); },
                    skip};
    auto copied = add_directory_to_zip(ctx, source, archive_name, kavi);
    if (!copied.ok()) r.warnings.push_back(fmt::format(fmt::runtime(warning), project.name, copied.error()));
  };
  const bool content = project.has(BackupSection::Content);
  const bool memory = project.has(BackupSection::Memory);
  const bool analysis = project.has(BackupSection::Analysis);
  const bool indexes = project.has(BackupSection::Indexes);

  if (content) {
    // "KZ" is preferred and "wiki" is the fallback; the first one found is the only one copied.
    // Both land under "wiki" in the archive, so the archive layout does not depend on the name
    // used on disk.
    for (std::string knowledge : {"KZ", "wiki"}) {
      if (!is_dir(p + "/" + knowledge)) continue;
      copy(p + "/" + knowledge, a + "/wiki", "复制项目 {} 的知识目录(" + knowledge + ")失败: {}");
      break;
    }
    if (is_dir(p + "/raw")) copy(p + "/raw", a + "/raw", "复制项目 {} 的 raw 目录失败: {}");
    for (std::string root : {"soul.md", "schema.md", "purpose.md"})
      if (is_regular(p + "/" + root)) write_root_file(zip, p + "/" + root, a + "/" + root, time, r);
  }
  // With the content section chosen, the knowledge folder has already been copied with its memory
  // subfolder, and a second copy would repeat those entries.
  if (memory && !content) {
    for (std::string knowledge : {"KZ", "wiki"}) {
      if (!is_dir(p + "/" + knowledge + "/memory")) continue;
      copy(p + "/" + knowledge + "/memory", a + "/wiki/memory", "复制项目 {} 的结构化记忆失败: {}");
      break;
    }
  }
  if (memory && is_dir(p + "/.novel")) copy(p + "/.novel", a + "/.novel", "复制项目 {} 的 .novel 目录失败: {}");
  if (analysis && is_dir(p + "/book-analysis"))
    copy(p + "/book-analysis", a + "/book-analysis", "复制项目 {} 的拆书数据失败: {}");
  // Either section is reason enough to enter ".kavi"; keep_in_kavi then sorts out what belongs to
  // which.
  if ((analysis || indexes) && is_dir(p + "/.kavi")) {
    KaviOptions k{analysis, indexes, include_credentials};
    copy(p + "/.kavi", a + "/.kavi", "复制项目 {} 的 AI 工作数据失败: {}", &k);
  }
  if (indexes && is_dir(p + "/retrieval"))
    copy(p + "/retrieval", a + "/retrieval", "复制项目 {} 的检索索引失败: {}");
  if (project.has(BackupSection::Trash) && is_dir(p + "/.trash"))
    copy(p + "/.trash", a + "/.trash", "复制项目 {} 的回收站失败: {}");
}

}  // namespace

// The result of sending is ignored, because an export must not fail just because its progress
// could not be shown.
void emit_backup_progress(std::string_view operation, std::string_view stage, std::uint64_t current,
                          std::uint64_t total, const std::string& message) {
  BackupProgress p{std::string(operation), std::string(stage), current, total, message};
  (void)events().emit("backup-progress", to_json(p));
}

// Expects the settings file to be up to date on disk. Once the temporary file exists, any throw
// leaves the destination as it was, since only the rename near the end touches it.
ExportResult build_backup_zip(const ExportParams& params, const stdfs::path& settings_file) {
  ExportResult r;
  // Two steps besides the projects. With 3 projects the total is 5: collecting is 1, the projects
  // report 2, 3 and 4, and writing reports 5.
  const std::uint64_t total = params.projects.size() + 2;
  auto progress = [&](std::string_view stage, std::uint64_t current, const std::string& message) {
    emit_backup_progress("export", stage, current, total, message);
  };
  // Names that decide where things are written are checked before anything is: the archive's
  // path, each project's folder and its id (the folder "projects/{id}/" of the archive).
  if (auto why = absolute_path_refusal(params.save_path)) throw CommandError(fmt::format("无法创建备份文件: {}", *why));
  for (const auto& p : params.projects) {
    if (auto why = project_id_refusal(p.id)) throw CommandError(fmt::format("拒绝备份项目 {}: {}", p.name, *why));
    if (auto why = absolute_path_refusal(p.path))
      throw CommandError(fmt::format("拒绝备份项目 {}: 项目文件夹{}", p.name, *why));
  }
  progress("preparing", 0, "正在准备导出...");

  const stdfs::path save_path(params.save_path);
  TempArchive temp{archive_temp_path(save_path)};
  // Noted before it exists: a kill at any moment after leaves a name the next start can find.
  app_state::note_temp_work(app_state::TempWork::File, temp.path.string());
  temp.noted = true;
  // O_EXCL refuses a name that already exists, so no other file is overwritten. The archive may
  // hold credentials, so only the owner may read it, and the rename carries that mode over to the
  // finished backup.
  int fd = ::open(temp.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Kept before the clean-up calls, which may change errno.
    int e = errno;
    app_state::end_temp_work(temp.path.string());
    temp.noted = false;
    temp.path.clear();  // not ours: it was never created
    throw CommandError(fmt::format("无法创建备份文件: {}", files::errno_text(e)));
  }
  ::fchmod(fd, 0600);
  std::vector<FileId> skip;
  struct stat st;
  if (::fstat(fd, &st) == 0) skip.push_back({st.st_dev, st.st_ino});
  // When nothing stands at the destination yet, the list holds just the temporary file.
  if (::stat(save_path.c_str(), &st) == 0) skip.push_back({st.st_dev, st.st_ino});

  auto opened = ZipWriter::over_fd(fd);
  if (!opened.ok()) throw CommandError(fmt::format("无法创建备份文件: {}", opened.error()));
  ZipWriter& zip = *opened.value();

  // The manifest's date and the entries written directly here share this one moment; folder copies
  // take their own time.
  const auto now = platform::clock()->now();
  const std::uint32_t time = dos_time_utc(now);
  BackupManifest manifest;
  manifest.backup_version = 2;
  manifest.created_at = rfc3339_utc(now);
  manifest.app_version = kAppVersion;
  manifest.contents = BackupContents{params.include_global_config, params.include_ui_preferences,
                                     params.include_credentials};
  manifest.projects = params.projects;
  std::string manifest_json = serialize_or_throw([&] { return manifest_text(manifest); }, "序列化 manifest 失败: {}");
  write_entry_or_throw(zip, kManifestName, time, manifest_json, "写入 manifest 失败: {}", "写入 manifest 失败: {}");

  progress("collecting", 1, "正在收集全局配置...");
  if (params.include_global_config || params.include_ui_preferences)
    write_app_state_entry(zip, params, settings_file, time, r);

  if (params.include_ui_preferences) {
    // Works on a copy, as the caller's parameters must keep their credentials.
    json storage = params.local_storage_data;
    if (!params.include_credentials) strip_credentials(storage);
    std::string out = serialize_or_throw([&] { return pretty(storage); }, "序列化 localStorage 失败: {}");
    write_entry_or_throw(zip, "global/local-storage.json", time, out, "创建 local-storage zip 条目失败: {}",
                         "写入 local-storage 到 zip 失败: {}");
    r.file_count += 1;
  }

  // Lists the requested projects with their original paths and sections, including those skipped
  // below because their folder is missing. Like the manifest, this entry is not added to the file
  // count.
  json registry = {{"projects", json::array()}};
  for (const auto& p : params.projects) {
    json sections = json::array();
    for (auto s : p.sections) sections.push_back(std::string(section_name(s)));
    registry["projects"].push_back({{"id", p.id}, {"name", p.name}, {"path", p.path}, {"sections", sections}});
  }
  std::string registry_json = serialize_or_throw([&] { return pretty(registry); }, "序列化 registry 失败: {}");
  write_entry_or_throw(zip, "project-registry.json", time, registry_json, "创建 registry zip 条目失败: {}",
                       "写入 registry 到 zip 失败: {}");

  for (std::size_t i = 0; i < params.projects.size(); ++i) {
    const auto& project = params.projects[i];
    if (::stat(project.path.c_str(), &st) != 0) {
      r.warnings.push_back(fmt::format("项目路径不存在，已跳过: {} ({})", project.name, project.path));
      // No progress is sent for a skipped project, so the step number seen by the user can jump.
      continue;
    }
    progress("packing", i + 2, fmt::format("正在打包项目: {}", project.name));
    pack_project(zip, project, time, params.include_credentials, skip, r);
  }

  progress("writing", total, "正在写入备份文件...");
  // Must succeed before the rename, or an archive without its closing part could replace a good
  // older backup.
  auto finished = zip.finish();
  if (!finished.ok()) throw CommandError(fmt::format("完成 zip 写入失败: {}", finished.error()));
  // Only a complete archive replaces what was at the destination.
  if (::rename(temp.path.c_str(), save_path.c_str()) != 0)
    throw CommandError(fmt::format("完成 zip 写入失败: {}", files::errno_text(errno)));
  // The temporary name is gone after the rename, so the destructor has only the note left to end.
  temp.keep = true;
  platform::sync_folder_of(save_path);

  // A failed stat gives size 0 but does not undo the export, as the archive is already in place.
  r.total_size = ::stat(save_path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  progress("done", total, "导出完成");
  r.success = true;
  return r;
}

ExportResult run_export_backup(const ExportParams& params) {
  auto dir = platform::app_data_dir();
  if (!dir) throw CommandError(fmt::format("无法获取 app_data_dir: {}", dir.error()));
  // The backup reads the settings from disk, so changes still held in memory must be written out
  // first. If that fails, it is logged and the export uses the file as it stands.
  auto flushed = app_state::flush_app_state_store();
  if (!flushed.ok()) log_line(fmt::format("保存 app-state 存储失败: {}", flushed.error()));
  return build_backup_zip(params, dir.value() / app_state::kDocumentName);
}

}  // namespace kavi::backup
