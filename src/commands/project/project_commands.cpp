/*
 * Carries out operations on whole project folders and registers them as dispatcher commands at the
 * end. Opening or showing a folder needs only validate_project_folder, while renaming and trashing
 * take their target from resolve_project_dir_strict, which asks for stronger evidence before
 * anything moves. Those two then report the vanished path through files::notice_changed. Refusals
 * and failures leave as CommandError with the text to show. No state is kept here between calls,
 * so each starts again from the path it is given.
 */
#include "commands/project/project_commands.hpp"

#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>
#include <chrono>

#include <fmt/format.h>

#include "files/change_notices.hpp"
#include "files/fs_util.hpp"
#include "files/legacy_path.hpp"
#include "commands/project/project_dir.hpp"
#include "lib/command_table.hpp"
#include "platform/atomic_file.hpp"
#include "platform/opener.hpp"
#include "platform/trash.hpp"
#include "platform/utf8.hpp"
#include "runtime/runtime.hpp"

namespace kavi::project {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kBadName = "小说名称不能为空，也不能包含路径符号。";

// Adds a slash only where the base lacks one: "/" and "novel" give "/novel", not "//novel".
std::string join(const std::string& base, const std::string& rel) {
  if (!base.empty() && base.back() == '/') return base + rel;
  return base + "/" + rel;
}

// Folds only A to Z. Bytes of multi-byte UTF-8 characters are 0x80 or above, so none of them is
// mistaken for a letter.
bool ascii_case_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

namespace {
constexpr std::chrono::minutes kStaleTempAge{5};
}  // namespace

ProjectInfo open_project(const std::string& path) {
  validate_project_folder(path);
  files::migrate_legacy_folder(path, ".virelle", ".kavi");
  // The catalogue hears of the knowledge folder's move; a novel opened as it was needs no look at
  // its thousands of pages (the catalogue follows them while it is open, and checks every stamp
  // when it opens).
  if (files::migrate_legacy_folder(path, "wiki", "KZ")) {
    // Both names are reported because one appeared and the other vanished.
    files::notice_changed(join(path, "KZ"));
    files::notice_changed(join(path, "wiki"));
  }
  // Writers killed half-way leave their temporary files behind; those older than any write
  // still at work go, away from the interface thread.
  runtime::instance().spawn_blocking([path] {
    // The task holds its own copy of the path, since it may still run after this call has returned
    // and the caller's string is gone.
    platform::remove_stale_temp_files(path, kStaleTempAge, /*recursive=*/true, ::geteuid());
  });
  // Trailing slashes are dropped first, so "/books/novel/" yields "novel" and not an empty name.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.find_last_of('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  // The root leaves an empty name here. The fallback touches the name alone; the path is returned
  // as it was given.
  if (name.empty() || name == "/" || name == "." || name == ".." || !is_valid_utf8(name)) name = "Unknown";
  return ProjectInfo{name, path};
}

ProjectInfo create_project(const std::string& name, const std::string& path) {
  // The name becomes a folder inside `path`: it must not climb out of it or name another place.
  if (!is_valid_project_name(trim_unicode_space(name))) throw CommandError(kBadName);
  return create_project_layout(name, path);
}

// The new name is trimmed and checked before the folder is resolved, so a bad name fails before
// validation can add files to the folder.
ProjectInfo rename_project(const std::string& path, const std::string& name) {
  std::string new_name = trim_unicode_space(name);
  if (!is_valid_project_name(new_name)) throw CommandError(kBadName);
  ProjectDir dir = resolve_project_dir_strict(path);
  std::string old_path = join(dir.parent, dir.name);
  std::string new_path = join(dir.parent, new_name);
  // Renaming "Book" to "book" where case is ignored finds one entry under both paths and stops
  // here. Where case counts, "book" is absent and the rename goes on.
  if (new_name != dir.name && ascii_case_equal(new_name, dir.name) && same_entry(old_path, new_path))
    // Only where the file system ignores letter case does the new name already mean this folder.
    throw CommandError("Windows 不区分大小写，请使用不同的小说名称。");
  struct stat st;
  // lstat also sees a dangling link as taken. Without this test a POSIX rename could replace an
  // empty folder silently. An unchanged name ends here too, as the folder itself exists.
  if (::lstat(new_path.c_str(), &st) == 0) throw CommandError(fmt::format("目录已存在：'{}'", new_path));
  std::error_code ec;
  stdfs::rename(old_path, new_path, ec);
  if (ec) throw CommandError(fmt::format("重命名小说失败：{}", files::error_text(ec)));
  files::notice_changed(old_path);
  return ProjectInfo{new_name, new_path};
}

std::string save_project_cover(const std::string& path, const std::string& source) {
  std::string src = files::map_legacy_project_path(source);
  auto ext = files::lower_extension(src);
  // A file without an extension is refused like an unsupported one, before any folder is made.
  if (!ext || !(*ext == "png" || *ext == "jpg" || *ext == "jpeg" || *ext == "webp" || *ext == "gif"))
    throw CommandError("封面仅支持 PNG、JPEG、WebP 或 GIF。");
  ProjectDir dir = resolve_project_dir(path);
  std::string covers = join(join(join(dir.parent, dir.name), ".kavi"), "covers");
  std::error_code ec;
  // An existing covers folder is no error, so later covers pass through here as well.
  stdfs::create_directories(covers, ec);
  if (ec) throw CommandError(fmt::format("创建封面文件夹失败：{}", files::error_text(ec)));
  // A second PNG overwrites cover.png, but a JPEG may go to cover.jpg; callers should use the
  // returned path.
  std::string target = join(covers, "cover." + *ext);
  stdfs::copy_file(src, target, stdfs::copy_options::overwrite_existing, ec);
  if (ec) throw CommandError(fmt::format("保存封面失败：{}", files::error_text(ec)));
  return target;
}

void open_project_folder(const std::string& path) {
  validate_project_folder(path);
  // Given a null buffer, realpath allocates the result with malloc, hence the copy into a string
  // and the matching free.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) throw CommandError(fmt::format("Failed to resolve project path '{}': {}", path, files::errno_text(errno)));
  std::string canonical(real);
  std::free(real);
  auto opener = platform::file_opener();
  auto opened = opener->open_path(canonical);
  if (opened) return;
  // Revealing is tried only after opening failed, and the final error carries both reasons.
  auto revealed = opener->reveal_item(canonical);
  if (revealed) return;
  throw CommandError(fmt::format("Failed to open project folder: {}; reveal fallback also failed: {}", opened.error(),
                                 revealed.error()));
}

void move_project_to_system_trash(const std::string& path) {
  ProjectDir dir = resolve_project_dir_strict(path);
  std::string target = join(dir.parent, dir.name);
  if (auto moved = platform::move_to_trash(target); !moved) throw CommandError(moved.error());
  files::notice_changed(target);
}

// Argument names pair with the lambda parameters by position. create_project takes name then path,
// rename_project path then name; both are strings, so the compiler would not notice a swap.
KAVI_COMMANDS(project_commands) {
  return {
      command("open_project", Mode::S, guarded(), {"path"},
              [](const Ctx&, std::string path) { return to_json(open_project(path)); }),
      command("create_project", Mode::S, guarded(), {"name", "path"},
              [](const Ctx&, std::string name, std::string path) { return to_json(create_project(name, path)); }),
      command("rename_project", Mode::S, guarded(), {"path", "name"},
              [](const Ctx&, std::string path, std::string name) { return to_json(rename_project(path, name)); }),
      command("save_project_cover", Mode::S, guarded(), {"path", "source"},
              [](const Ctx&, std::string path, std::string source) { return save_project_cover(path, source); }),
      command("open_project_folder", Mode::S, guarded(), {"path"},
              [](const Ctx&, std::string path) { open_project_folder(path); }),
      command("move_project_to_system_trash", Mode::I, guarded(), {"path"},
              [](const Ctx&, std::string path) { move_project_to_system_trash(path); }),
  };
}

}  // namespace kavi::project
