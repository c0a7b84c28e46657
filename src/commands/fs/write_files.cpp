#include "commands/fs/write_files.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "commands/fs/file_digests.hpp"
#include "files/change_notices.hpp"
#include "files/fs_util.hpp"
#include "files/legacy_path.hpp"
#include "files/own_writes.hpp"
#include "lib/command_table.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fd_io.hpp"

namespace kavi::fs {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kMaxPaths = 1024;
constexpr std::size_t kMaxReplacements = 256;
constexpr std::uint64_t kMaxSourceBytes = 64ull << 20;
// What the replacements of one call may produce, all copy entries with replacements together: a
// short pair can multiply its source many times over, and nothing of it may be written half.
constexpr std::size_t kMaxReplacedBytes = 64u << 20;

// The replacements of an entry went past what is left of kMaxReplacedBytes.
struct ReplacedTooLarge : std::runtime_error {
  ReplacedTooLarge() : std::runtime_error("替换后的内容超过上限") {}
};
// Temporary files are made and filled side by side; the flushes then go one after another.
constexpr std::size_t kWriters = 8;
// Temporary files open at once: a batch of a thousand files stays well inside the process's
// descriptor limit.
constexpr std::size_t kOpenAtOnce = 64;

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
// written and the scan goes on after it; every other byte is kept. Throws ReplacedTooLarge as soon
// as the result passes `limit` bytes. Only the places holding the first byte of some pair are
// tried, and only against the pairs starting with that byte: a result file of tens of kilobytes
// with dozens of ids to relabel is otherwise compared pair by pair at every byte.
std::string replaced(std::string_view text, const std::vector<std::pair<std::string, std::string>>& pairs,
                     std::size_t limit) {
  if (text.size() > limit) throw ReplacedTooLarge{};
  if (pairs.empty()) return std::string(text);
  // The pairs by their first byte, each list in the given order.
  std::array<std::vector<std::uint16_t>, 256> by_first;
  for (std::size_t k = 0; k < pairs.size(); ++k)
    by_first[static_cast<unsigned char>(pairs[k].first.front())].push_back(static_cast<std::uint16_t>(k));
  std::string out;
  out.reserve(std::min(limit, text.size() + text.size() / 16));
  auto keep = [&](std::size_t from, std::size_t to) {
    if (to - from > limit - out.size()) throw ReplacedTooLarge{};
    out.append(text.data() + from, to - from);
  };
  std::size_t kept = 0;  // bytes before it are in `out`
  std::size_t i = 0;
  while (i < text.size()) {
    const auto& candidates = by_first[static_cast<unsigned char>(text[i])];
    const std::pair<std::string, std::string>* hit = nullptr;
    for (const auto k : candidates)
      if (text.compare(i, pairs[k].first.size(), pairs[k].first) == 0) {
        hit = &pairs[k];
        break;
      }
    if (!hit) {
      ++i;
      continue;
    }
    keep(kept, i);
    if (hit->second.size() > limit - out.size()) throw ReplacedTooLarge{};
    out += hit->second;
    i += hit->first.size();
    kept = i;
  }
  keep(kept, text.size());
  return out;
}

bool has_replacements(const json& copy) {
  if (!copy.is_object()) return false;
  auto it = copy.find("replace");
  return it != copy.end() && it->is_array() && !it->empty();
}

// The text a copy entry names: its range of the source, unchanged since the page read it (the
// digest says so), with the replacements made, at most `limit` bytes (else ReplacedTooLarge).
std::string copied_text(const json& copy, const std::string& root, std::size_t limit = kMaxSourceBytes) {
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
  return replaced(range, pairs, limit);
}

// One batch of files, each replaced as the single atomic write replaces one (a new temporary
// file beside it, its bytes flushed, then the rename), in three passes: every temporary file is
// made and filled and its bytes set on their way to the disk, side by side; then each is flushed,
// one after another — once the bytes are on their way a flush mostly waits for a journal commit
// that the next flushes share, where flushes racing each other queue commit after commit; then
// the renames. An entry that fails keeps its old file and leaves no temporary file behind.
template <class TextOf>
void write_staged(const std::vector<std::string>& targets, std::vector<std::string>& errors, const TextOf& text_of,
                  std::size_t from, std::size_t to) {
  struct Staged {
    stdfs::path temp;
    int fd = -1;
  };
  std::vector<Staged> staged(to - from);
  auto fail = [&](std::size_t i, Staged& st, const std::string& why) {
    if (st.fd >= 0) ::close(st.fd);
    st.fd = -1;
    if (!st.temp.empty()) ::unlink(st.temp.c_str());
    errors[i] = why;
  };
  auto last_error = [] { return std::error_code(errno, std::generic_category()); };

  std::atomic<std::size_t> next{from};
  auto fill = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < to;) {
      if (!errors[i].empty()) continue;
      Staged& st = staged[i - from];
      const std::string& target = targets[i];
      std::string made;
      const std::string* text = nullptr;
      try {
        text = &text_of(i, made);
      } catch (const std::exception& e) {
        errors[i] = e.what();
        continue;
      }
      if (auto ec = files::create_parent_dirs(target)) {
        errors[i] = fmt::format("Failed to create parent dirs for '{}': {}", target, files::error_text(ec));
        continue;
      }
      // Two writers may read the same clock value; a taken name is tried again with a fresh stamp.
      for (int attempt = 0; attempt < 16 && st.fd < 0; ++attempt) {
        st.temp = platform::temp_path_beside(stdfs::path(target), "virelle-file");
        files::record_own_write(st.temp.string());
        st.fd = ::open(st.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (st.fd < 0 && errno != EEXIST) break;
      }
      if (st.fd < 0) {
        const auto ec = last_error();
        const std::string temp = st.temp.string();
        st.temp.clear();  // the name may be another writer's: not ours to remove
        errors[i] = fmt::format("Failed to write temp file '{}': {}", temp, files::error_text(ec));
        continue;
      }
      files::record_own_write(target);
      ::fchmod(st.fd, 0644);
      std::error_code ec = files::injected_fault("write", st.temp);
      if (!ec) ec = platform::write_fd_all(st.fd, *text);
      if (ec) {
        fail(i, st, fmt::format("Failed to write temp file '{}': {}", st.temp.string(), files::error_text(ec)));
        continue;
      }
      // Starts the bytes on their way; the flush below waits for them and makes them durable.
#ifdef SYNC_FILE_RANGE_WRITE
      ::sync_file_range(st.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    }
  };
  {
    std::vector<std::jthread> writers;
    const std::size_t n = std::min(kWriters, to - from);
    for (std::size_t k = 1; k < n; ++k) writers.emplace_back(fill);
    fill();
  }
  for (std::size_t i = from; i < to; ++i) {
    Staged& st = staged[i - from];
    if (st.fd < 0) continue;
    std::error_code ec = files::injected_fault("sync", st.temp);
    if (!ec && ::fsync(st.fd) != 0) ec = last_error();
    if (!ec && ::close(st.fd) != 0 && errno != EINTR) ec = last_error();
    st.fd = -1;
    if (ec) fail(i, st, fmt::format("Failed to sync temp file '{}': {}", st.temp.string(), files::error_text(ec)));
  }
  for (std::size_t i = from; i < to; ++i) {
    Staged& st = staged[i - from];
    if (!errors[i].empty() || st.temp.empty()) continue;
    std::error_code ec = files::injected_fault("move", st.temp);
    if (!ec && ::rename(st.temp.c_str(), targets[i].c_str()) != 0) ec = last_error();
    if (ec) {
      fail(i, st, fmt::format("Failed to move temp file '{}' to '{}': {}", st.temp.string(), targets[i], files::error_text(ec)));
      continue;
    }
    files::notice_changed(targets[i]);
  }
}

// The texts of the entries whose copies make replacements, made side by side (each reads its
// source, checks its digest and relabels it), within kMaxReplacedBytes for them all. Made one
// after another, entry i may make at most what the entries before it left; side by side, each
// writer takes the budget the finished ones left, so at most a writer's share past the ceiling is
// ever held. When the texts made would not all have fitted in order, they are made again one
// after another, which names the first entry past the ceiling and refuses the call.
void make_replaced_texts(const json& copies, const std::string& root, const std::vector<std::string>& paths,
                         std::vector<std::string>& errors, std::vector<std::optional<std::string>>& texts) {
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (errors[i].empty() && has_replacements(copies[i])) todo.push_back(i);
  if (todo.empty()) return;
  std::vector<std::string> why(paths.size());
  std::atomic<std::size_t> used{0};
  std::atomic<bool> over{false};
  std::atomic<std::size_t> next{0};
  std::exception_ptr fault;
  std::mutex fault_lock;
  auto make = [&] {
    for (std::size_t k; !over.load() && (k = next.fetch_add(1)) < todo.size();) {
      const std::size_t i = todo[k];
      const std::size_t taken = std::min(used.load(), kMaxReplacedBytes);
      try {
        texts[i] = copied_text(copies[i], root, kMaxReplacedBytes - taken);
        if (used.fetch_add(texts[i]->size()) + texts[i]->size() > kMaxReplacedBytes) over = true;
      } catch (const ReplacedTooLarge&) {
        over = true;
      } catch (const CommandError& e) {
        why[i] = e.what();
      } catch (...) {
        const std::lock_guard hold(fault_lock);
        if (!fault) fault = std::current_exception();
        over = true;
      }
    }
  };
  {
    std::vector<std::jthread> makers;
    const std::size_t n = std::min(kWriters, todo.size());
    for (std::size_t k = 1; k < n; ++k) makers.emplace_back(make);
    make();
  }
  if (fault) std::rethrow_exception(fault);
  // What the one-after-another making would have checked: each entry's range and text within
  // what the entries before it left.
  std::size_t total = 0;
  for (std::size_t k = 0; k < todo.size() && !over; ++k) {
    const std::size_t i = todo[k];
    if (!texts[i]) continue;
    const std::size_t left = kMaxReplacedBytes - total;
    if (copies[i]["length"].get<std::uint64_t>() > left || texts[i]->size() > left) over = true;
    else total += texts[i]->size();
  }
  if (!over) {
    for (const auto i : todo)
      if (!why[i].empty()) errors[i] = std::move(why[i]);
    return;
  }
  for (auto& t : texts) t.reset();
  total = 0;
  for (const auto i : todo) {
    try {
      texts[i] = copied_text(copies[i], root, kMaxReplacedBytes - total);
      total += texts[i]->size();
    } catch (const ReplacedTooLarge&) {
      throw CommandError(fmt::format("替换后的内容超过 {} MiB 上限（第 {} 项：'{}'），本次没有写入任何文件。",
                                     kMaxReplacedBytes >> 20, i + 1, paths[i]));
    } catch (const CommandError& e) {
      errors[i] = e.what();
    }
  }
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

  // Entries whose copies make replacements are made first, within one ceiling for the call: past
  // it the call is refused before any file is touched.
  std::vector<std::optional<std::string>> replaced_texts(paths.size());
  if (copies.is_array()) make_replaced_texts(copies, *root, paths, errors, replaced_texts);
  // Any other copy entry's text is made from its source by the writer that writes it.
  auto text_of = [&](std::size_t i, std::string& made) -> const std::string& {
    if (replaced_texts[i]) return *replaced_texts[i];
    if (!copies.is_array() || copies[i].is_null()) return contents[i];
    made = copied_text(copies[i], *root);
    return made;
  };
  for (std::size_t from = 0; from < paths.size(); from += kOpenAtOnce)
    write_staged(targets, errors, text_of, from, std::min(paths.size(), from + kOpenAtOnce));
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
