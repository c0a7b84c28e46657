#include "commands/fs/write_files.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/fs/file_writes.hpp"
#include "files/fs_util.hpp"
#include "files/legacy_path.hpp"
#include "lib/command_table.hpp"
#include "platform/atomic_file.hpp"

namespace kavi::fs {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kMaxPaths = 1024;
// Syncs of different files running at once share the file system's journal commits.
constexpr std::size_t kWriters = 32;

bool has_dot_segment(const stdfs::path& p) {
  return std::any_of(p.begin(), p.end(), [](const stdfs::path& s) { return s == "." || s == ".."; });
}

// The target when it may be written: inside the project as its nearest existing folder really is
// (a link inside the project to a folder outside it is refused like the outside path).
std::optional<std::string> confined(const std::string& path, const std::string& root, std::string& why) {
  if (path.find('\0') != std::string::npos) {
    why = "路径中含有空字符 (NUL)";
    return std::nullopt;
  }
  const std::string given = !path.empty() && path.front() == '/' ? path : root + "/" + path;
  const stdfs::path mapped(files::map_legacy_project_path(given));
  if (has_dot_segment(mapped) || !mapped.has_filename()) {
    why = fmt::format("路径不在项目文件夹内：'{}'", path);
    return std::nullopt;
  }
  stdfs::path existing = mapped.parent_path();
  std::error_code ec;
  while (!existing.empty() && !stdfs::exists(existing, ec) && existing != existing.root_path())
    existing = existing.parent_path();
  const auto real = files::real_path(existing.string());
  if (!real || (*real != root && !files::path_is_inside(*real, root))) {
    why = fmt::format("路径不在项目文件夹内：'{}'", path);
    return std::nullopt;
  }
  // The written file itself must not be a link that leads elsewhere.
  struct stat lst {};
  if (::lstat(mapped.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    const auto target = files::real_path(mapped.string());
    if (!target || !files::path_is_inside(*target, root)) {
      why = fmt::format("路径不在项目文件夹内：'{}'", path);
      return std::nullopt;
    }
  }
  return mapped.string();
}

}  // namespace

json write_files_atomic(const std::string& project_path, const std::vector<std::string>& paths,
                        const std::vector<std::string>& contents) {
  if (paths.size() != contents.size())
    throw CommandError(fmt::format("路径与内容的数目不一致：{} 个路径，{} 份内容", paths.size(), contents.size()));
  if (paths.size() > kMaxPaths)
    throw CommandError(fmt::format("一次最多写入 {} 个文件，本次给出了 {} 个", kMaxPaths, paths.size()));
  const std::string root_mapped = files::map_legacy_project_path(project_path);
  const auto root = files::real_path(root_mapped);
  struct stat root_st {};
  if (project_path.empty() || !root || ::stat(root->c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode))
    throw CommandError(fmt::format("项目文件夹不存在：'{}'", root_mapped));

  std::vector<std::string> errors(paths.size());
  std::vector<std::string> targets(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (auto t = confined(paths[i], *root, errors[i])) targets[i] = std::move(*t);
  }
  // Two entries for one file would race for its name: the later one alone is written.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!errors[i].empty()) continue;
    for (std::size_t j = i + 1; j < paths.size(); ++j)
      if (errors[j].empty() && targets[j] == targets[i]) {
        errors[i] = "同一批写入中此文件出现多次，只写入最后一份";
        break;
      }
  }

  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < paths.size();) {
      if (!errors[i].empty()) continue;
      try {
        write_file_atomic(targets[i], contents[i], /*sync_folder=*/false);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    }
  };
  {
    std::vector<std::jthread> writers;
    const std::size_t n = std::min(kWriters, paths.size());
    for (std::size_t k = 1; k < n; ++k) writers.emplace_back(work);
    work();
  }
  // Each folder once, after its last rename: a batch of one folder's records costs one folder
  // flush instead of one per file, and no entry is answered before its rename is durable.
  std::vector<stdfs::path> folders;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (errors[i].empty()) folders.push_back(stdfs::path(targets[i]).parent_path());
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const auto& folder : folders) platform::sync_folder_of(folder / "x");

  json out = json::array();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    json entry{{"path", paths[i]}};
    if (!errors[i].empty()) entry["error"] = errors[i];
    out.push_back(std::move(entry));
  }
  return out;
}

KAVI_COMMANDS(fs_write_many_commands) {
  return {
      command("write_files_atomic", Mode::B, guarded(), {"projectPath", "paths", "contents"},
              [](const Ctx&, std::string project_path, std::vector<std::string> paths,
                 std::vector<std::string> contents) { return write_files_atomic(project_path, paths, contents); }),
  };
}

}  // namespace kavi::fs
