#include "commands/fs/write_files.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include <openssl/evp.h>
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
constexpr std::size_t kMaxReplacements = 256;
constexpr std::uint64_t kMaxSourceBytes = 64ull << 20;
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

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw CommandError("SHA-256 计算失败");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// A file the copy may read: inside the project as it really is, a regular file.
std::optional<std::string> readable_source(const std::string& path, const std::string& root, std::string& why) {
  if (path.find('\0') != std::string::npos) {
    why = "复制来源的路径中含有空字符 (NUL)";
    return std::nullopt;
  }
  const std::string given = !path.empty() && path.front() == '/' ? path : root + "/" + path;
  const std::string mapped = files::map_legacy_project_path(given);
  const auto real = has_dot_segment(stdfs::path(mapped)) ? std::nullopt : files::real_path(mapped);
  struct stat st {};
  if (!real || !files::path_is_inside(*real, root) || ::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = fmt::format("复制来源不在项目文件夹内或不是文件：'{}'", path);
    return std::nullopt;
  }
  return *real;
}

// Left to right: where the first pair (in the order given) whose text starts, its replacement is
// written and the scan goes on after it; every other byte is kept.
std::string replaced(std::string_view text, const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::size_t i = 0;
  while (i < text.size()) {
    bool hit = false;
    for (const auto& [from, to] : pairs) {
      if (text.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        hit = true;
        break;
      }
    }
    if (!hit) out.push_back(text[i++]);
  }
  return out;
}

// The text a copy entry names: its range of the source, unchanged since the page read it (the
// digest says so), with the replacements made.
std::string copied_text(const json& copy, const std::string& root) {
  if (!copy.is_object()) throw CommandError("复制说明必须是对象");
  const auto source = copy.value("source", std::string());
  const auto sha = copy.value("sha256", std::string());
  const json& offset = copy.value("offset", json());
  const json& length = copy.value("length", json());
  if (source.empty() || sha.size() != 64 || !offset.is_number_unsigned() || !length.is_number_unsigned())
    throw CommandError("复制说明不完整：需要 source、offset、length 与 sha256");
  std::vector<std::pair<std::string, std::string>> pairs;
  if (copy.contains("replace")) {
    const json& list = copy["replace"];
    if (!list.is_array() || list.size() > kMaxReplacements)
      throw CommandError(fmt::format("替换表必须是至多 {} 对文本的列表", kMaxReplacements));
    for (const auto& p : list) {
      if (!p.is_array() || p.size() != 2 || !p[0].is_string() || !p[1].is_string() || p[0].get_ref<const std::string&>().empty())
        throw CommandError("替换表的每一项必须是两段文本，且第一段不能为空");
      pairs.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
    }
  }
  std::string why;
  const auto real = readable_source(source, root, why);
  if (!real) throw CommandError(why);
  std::string bytes;
  // A copy entry stays within what one call may carry anyway.
  if (auto ec = files::read_whole_file(*real, bytes, kMaxSourceBytes))
    throw CommandError(fmt::format("无法读取复制来源 '{}'：{}", source, files::error_text(ec)));
  const auto from = offset.get<std::uint64_t>();
  const auto count = length.get<std::uint64_t>();
  if (from > bytes.size() || count > bytes.size() - from) throw CommandError("复制来源已改变：范围超出文件");
  const std::string_view range(bytes.data() + from, count);
  if (sha256_hex(range) != sha) throw CommandError("复制来源已改变：内容与读取时不同");
  return replaced(range, pairs);
}

}  // namespace

json write_files_atomic(const std::string& project_path, const std::vector<std::string>& paths,
                        const std::vector<std::string>& contents, const json& copies) {
  if (!copies.is_null() && (!copies.is_array() || copies.size() != paths.size()))
    throw CommandError(fmt::format("复制说明与路径的数目不一致：{} 个路径", paths.size()));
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
        const json* copy = copies.is_array() && !copies[i].is_null() ? &copies[i] : nullptr;
        if (copy)
          write_file_atomic(targets[i], copied_text(*copy, *root), /*sync_folder=*/false);
        else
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
      command("write_files_atomic", Mode::B, guarded(), {"projectPath", "paths", "contents", "copies"},
              [](const Ctx&, std::string project_path, std::vector<std::string> paths,
                 std::vector<std::string> contents, std::optional<json> copies) {
                return write_files_atomic(project_path, paths, contents, copies.value_or(json()));
              }),
  };
}

}  // namespace kavi::fs
