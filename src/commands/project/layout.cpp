/*
 * Builds the folder tree and starting files of a new project, and checks whether an existing
 * folder can be opened as one. The check also writes: a folder that passes without schema.md or a
 * knowledge folder is given them. Both paths put their texts on disk through write_seed_file and
 * report failure by throwing CommandError. Neither undoes earlier steps when a later one fails, so
 * a half-made project can stay behind and block a second creation under the same name.
 */
#include "commands/project/layout.hpp"

#include <cerrno>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "files/fs_util.hpp"
#include "commands/project/seed_texts.hpp"
#include "lib/ipc.hpp"
#include "platform/clock.hpp"

namespace kavi::project {

namespace stdfs = std::filesystem;
using files::error_text;

nlohmann::json to_json(const ProjectInfo& p) { return nlohmann::json{{"name", p.name}, {"path", p.path}}; }

namespace {

// stat follows links, so a link to a folder counts as one. A failed lookup of whatever kind reads
// as false.
bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Both "/p" and "/p/" joined with "KZ" give "/p/KZ". An empty base leaves `rel` relative.
std::string join(const std::string& base, std::string_view rel) {
  if (base.empty()) return std::string(rel);
  if (base.back() == '/') return base + std::string(rel);
  return base + "/" + std::string(rel);
}

// Whether the folder holds, as its own entry, a name whose extension is exactly "md".
bool has_top_level_markdown(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    auto dot = n.rfind('.');
    // dot != 0 keeps a file called just ".md" from counting. The entry's type is not looked at, so
    // a folder named "x.md" counts too.
    if (dot != std::string_view::npos && dot != 0 && n.substr(dot + 1) == "md") {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

// Truncates whatever is there and writes in place, so a failure midway leaves a partial file.
// Callers here use it only in a freshly made project or after finding the file absent.
void write_seed_file(const std::string& file, std::string_view text) {
  if (auto ec = files::create_parent_dirs(file))
    throw CommandError(fmt::format("Failed to create parent dirs for '{}': {}", file, files::error_text(ec)));
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::error_code ec;
  if (fd < 0) {
    ec = {errno, std::generic_category()};
  } else {
    const char* p = text.data();
    std::size_t left = text.size();
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; a call
    // interrupted by a signal is simply repeated.
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        // errno is saved before close, which could overwrite it.
        ec = {errno, std::generic_category()};
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  if (ec) throw CommandError(fmt::format("Failed to write file '{}': {}", file, files::error_text(ec)));
}

ProjectInfo create_project_layout(const std::string& name, const std::string& path) {
  const std::string project = join(path, name);
  struct stat st;
  // lstat does not follow links, so even a dangling link with this name counts as taken.
  if (::lstat(project.c_str(), &st) == 0) throw CommandError(fmt::format("目录已存在：'{}'", project));

  static constexpr std::string_view kFolders[] = {
      "raw/sources",    "raw/assets",   "KZ/entities", "KZ/concepts", "KZ/sources",       "KZ/queries",
      "KZ/comparisons", "KZ/synthesis", "KZ/chapters", "KZ/outlines", ".kavi", ".novel/snapshots",
  };
  for (auto rel : kFolders) {
    std::error_code ec;
    // Parents are made as needed, so the first entry also creates the project folder itself.
    stdfs::create_directories(join(project, rel), ec);
    if (ec) throw CommandError(fmt::format("创建目录 '{}' 失败：{}", rel, files::error_text(ec)));
  }

  const std::string date = platform::local_date_text(platform::clock()->now());
  write_seed_file(join(project, "schema.md"), seeds::kSchemaFull);
  write_seed_file(join(project, "purpose.md"), seeds::kPurpose);
  write_seed_file(join(project, "KZ/index.md"), seeds::kIndex);
  // The template is a runtime format string: its placeholder takes the date, and a literal brace
  // in it would have to be doubled.
  write_seed_file(join(project, "KZ/log.md"), fmt::format(fmt::runtime(std::string(seeds::kLogTemplate)), date));
  write_seed_file(join(project, "KZ/overview.md"), seeds::kOverview);

  std::error_code ec;
  stdfs::create_directories(join(project, ".obsidian"), ec);
  if (ec) throw CommandError(fmt::format("Failed to create .obsidian: {}", files::error_text(ec)));
  write_seed_file(join(project, ".obsidian/app.json"), seeds::kObsidianApp);
  write_seed_file(join(project, ".obsidian/appearance.json"), seeds::kObsidianAppearance);
  write_seed_file(join(project, ".obsidian/core-plugins.json"), seeds::kObsidianCorePlugins);

  return ProjectInfo{name, project};
}

void validate_project_folder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw CommandError(fmt::format("路径不存在：'{}'", path));
  if (!S_ISDIR(st.st_mode)) throw CommandError(fmt::format("路径不是文件夹：'{}'", path));

  const bool has_schema = exists(join(path, "schema.md"));
  // Taken before anything is written, and used twice: as one of the signs that accept a folder
  // without schema.md, and to decide whether KZ must be made.
  const bool has_knowledge = is_dir(join(path, "KZ")) || is_dir(join(path, "wiki"));
  if (!has_schema) {
    const bool has_novel = is_dir(join(path, ".novel"));
    // Without schema.md, one sign is enough: a knowledge folder, .novel, or a Markdown name at the
    // top level. A folder that has schema.md skips this test.
    if (!has_knowledge && !has_novel && !has_top_level_markdown(path))
      throw CommandError(
          fmt::format("不是有效的项目文件夹（未找到 schema.md、wiki 目录或 Markdown 文件）：'{}'", path));
    try {
      write_seed_file(join(path, "schema.md"), seeds::kSchemaShort);
    } catch (const CommandError& e) {
      throw CommandError(fmt::format("自动创建 schema.md 失败：{}", e.what()));
    }
  }
  // KZ is made only when wiki is absent as well. An empty KZ beside an existing wiki would hide
  // its pages from find_related_wiki_pages, which looks in KZ first.
  if (!has_knowledge) {
    std::error_code ec;
    stdfs::create_directories(join(path, "KZ"), ec);
    if (ec) throw CommandError(fmt::format("自动创建 wiki 目录失败：{}", files::error_text(ec)));
  }
}

}  // namespace kavi::project
