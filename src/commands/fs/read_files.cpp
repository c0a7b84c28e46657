#include "commands/fs/read_files.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/fs/read_file.hpp"
#include "files/fs_util.hpp"
#include "files/legacy_path.hpp"
#include "lib/command_table.hpp"

namespace kavi::fs {

namespace {

json failed(const std::string& path, std::string error) { return json{{"path", path}, {"error", std::move(error)}}; }

// Confined already; `readPath` is what a single read of it takes.
json deferred(const std::string& path, const std::string& real, std::string why = "本次批量读取已达总量上限，请单独读取") {
  return json{{"path", path}, {"error", std::move(why)}, {"deferred", true}, {"readPath", real}};
}

// Kinds whose answer is made from the file's bytes; the others answer a short placeholder.
bool reads_contents(ReadKind kind) {
  return kind == ReadKind::Office || kind == ReadKind::LegacyDoc || kind == ReadKind::PlainText ||
         kind == ReadKind::Other;
}

std::string size_text(std::uint64_t bytes) {
  return bytes >= (1u << 20) ? fmt::format("{} MiB", bytes >> 20) : fmt::format("{} 字节", bytes);
}

}  // namespace

json read_files(const std::string& project_path, const std::vector<std::string>& paths, const ReadFilesLimits& limits) {
  if (paths.size() > limits.max_paths)
    throw CommandError(fmt::format("一次最多读取 {} 个文件，本次给出了 {} 个", limits.max_paths, paths.size()));
  const std::string root_mapped = files::map_legacy_project_path(project_path);
  const auto root = files::real_path(root_mapped);
  struct stat root_st {};
  if (project_path.empty() || !root || ::stat(root->c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode))
    throw CommandError(fmt::format("项目文件夹不存在：'{}'", root_mapped));

  json out = json::array();
  std::uint64_t total = 0;
  bool budget_spent = false;
  for (const auto& path : paths) {
    if (path.find('\0') != std::string::npos) {
      out.push_back(failed(path, "路径中含有空字符 (NUL)"));
      continue;
    }
    // A relative path is taken inside the project, never against the process's own folder.
    const std::string given = !path.empty() && path.front() == '/' ? path : *root + "/" + path;
    const std::string mapped = files::map_legacy_project_path(given);
    const auto real = files::real_path(mapped);
    if (!real) {
      out.push_back(failed(path, fmt::format("File does not exist: '{}'", mapped)));
      continue;
    }
    // Links are followed before judging, so a link inside the project to a file outside it is
    // refused like the outside path itself.
    if (!files::path_is_inside(*real, *root)) {
      out.push_back(failed(path, fmt::format("路径不在项目文件夹内：'{}'", path)));
      continue;
    }
    if (budget_spent) {
      out.push_back(deferred(path, *real));
      continue;
    }
    struct stat st {};
    const bool regular = ::stat(real->c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const auto size = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (regular && reads_contents(read_kind_of(files::lower_extension(*real)))) {
      if (size > limits.max_file_bytes) {
        out.push_back(deferred(path, *real, fmt::format("文件超过 {}，请单独读取", size_text(limits.max_file_bytes))));
        continue;
      }
      if (total + size > limits.max_total_bytes) {
        budget_spent = true;
        out.push_back(deferred(path, *real));
        continue;
      }
    }
    try {
      std::string text = read_file(*real);
      // Extracted text may outgrow its file: the budget then closes after this entry.
      total += text.size();
      if (total >= limits.max_total_bytes) budget_spent = true;
      out.push_back(json{{"path", path}, {"text", std::move(text)}});
    } catch (const CommandError& e) {
      out.push_back(failed(path, e.what()));
    }
  }
  return out;
}

KAVI_COMMANDS(fs_read_many_commands) {
  return {
      command("read_files", Mode::B, guarded(), {"projectPath", "paths"},
              [](const Ctx&, std::string project_path, std::vector<std::string> paths) {
                return read_files(project_path, paths);
              }),
  };
}

}  // namespace kavi::fs
