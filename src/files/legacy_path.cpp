/*
 * Translates project paths between old and new folder names. An incoming path is cut at "/", the
 * project folder on it is sought by its markers, and candidate spellings below that folder are
 * tried against the disk. Existence is asked through a callable, so the choice can be run without
 * a real disk. Outgoing text is a plain substitution with no disk access, and the folder migration
 * is the one step that changes the disk.
 */
#include "files/legacy_path.hpp"

#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "files/fs_util.hpp"
#include "lib/ipc.hpp"
#include "platform/utf8.hpp"

namespace kavi::files {

namespace {

// The views point into path, so its text must outlive them. "/a/b" gives "", "a" and "b", and
// joining them with "/" restores the leading slash.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = path.find('/', start);
    if (pos == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string join_segments(const std::vector<std::string_view>& segs, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += segs[i];
  }
  return out;
}

// Rewrites the matching segments after index `after` (all of them when `after` is npos).
std::optional<std::string> replace_from(const std::vector<std::string_view>& segs, std::size_t after,
                                        std::string_view legacy, std::string_view current) {
  bool any = false;
  std::string out;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i) out += '/';
    if ((after == std::string::npos || i > after) && segs[i] == legacy) {
      out += current;
      any = true;
    } else {
      out += segs[i];
    }
  }
  if (!any) return std::nullopt;
  return out;
}

// The index of the first folder on the path that holds a project's markers, looking only at
// folders above the last segment that a rewrite would touch.
std::size_t project_root_index(const std::vector<std::string_view>& segs, std::size_t last_match,
                               const ExistsFn& exists) {
  static constexpr std::string_view kMarkers[] = {"schema.md", ".kavi", ".virelle", ".novel"};
  // Goes from the outermost folder inwards and stops short of the last match, so the outermost
  // marked folder wins.
  for (std::size_t i = 0; i < last_match; ++i) {
    std::string folder = join_segments(segs, i + 1);
    // An absolute path has an empty first segment; the filesystem root is not probed.
    if (folder.empty()) continue;
    for (auto m : kMarkers) {
      if (exists(folder + "/" + std::string(m))) return i;
    }
  }
  // With no project found, replace_from takes this value as leave to rename along the whole path.
  return std::string::npos;
}

std::size_t last_index_of(const std::vector<std::string_view>& segs, std::string_view a, std::string_view b) {
  std::size_t last = std::string::npos;
  for (std::size_t i = 0; i < segs.size(); ++i)
    if (segs[i] == a || segs[i] == b) last = i;
  return last;
}

}  // namespace

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> replace_path_segment(std::string_view path, std::string_view legacy,
                                                std::string_view current) {
  return replace_from(split_segments(path), std::string::npos, legacy, current);
}

std::string map_legacy_project_path(std::string_view path) { return map_legacy_project_path(path, path_exists); }

std::string map_legacy_project_path(std::string_view path, const ExistsFn& exists) {
  // "\\" is an ordinary file-name character here, never a separator: a folder named `bs\\dir` is one folder.
  std::string n(path);
  auto segs = split_segments(n);
  std::size_t last = last_index_of(segs, ".virelle", "wiki");
  if (last == std::string::npos) return n;  // nothing to rewrite: no disk access at all
  // For "/w/wiki/book/wiki/a.md" with markers only in "/w/wiki/book", root is 3, so only the
  // segment at index 4 becomes "KZ" and the folder above the project keeps its name.
  std::size_t root = project_root_index(segs, last, exists);

  if (auto a = replace_from(segs, root, ".virelle", ".kavi")) {
    if (exists(*a)) return *a;
    // When the received form alone exists, ".virelle" stays and just "wiki" is tried below.
    if (!exists(n)) return *a;
  }
  auto b = replace_from(segs, root, "wiki", "KZ");
  if (!b) return n;
  if (exists(*b)) return *b;
  if (exists(n)) return n;
  return *b;
}

std::string entry_path_text_of(std::string_view text) {
  std::string t = utf8_lossy(text);
  // The slashes on both sides keep a name such as "KZ2" from matching.
  constexpr std::string_view from = "/KZ/";
  if (t.find(from) != std::string::npos) {
    std::string out;
    std::size_t i = 0;
    while (i < t.size()) {
      if (t.compare(i, from.size(), from) == 0) {
        out += "/wiki/";
        i += from.size();
      } else {
        out += t[i++];
      }
    }
    return out;
  }
  if (t.size() >= 3 && t.compare(t.size() - 3, 3, "/KZ") == 0) return t.substr(0, t.size() - 3) + "/wiki";
  return t;
}

std::string entry_path_text(const std::filesystem::path& p) { return entry_path_text_of(p.native()); }

bool migrate_legacy_folder(const std::string& root, const std::string& legacy, const std::string& current) {
  auto join = [&](const std::string& rel) {
    return !root.empty() && (root.back() == '/' || root.back() == '\\') ? root + rel : root + "/" + rel;
  };
  std::string from = join(legacy);
  std::string to = join(current);
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return false;
  // lstat does not follow links, so even a dangling link at the target stops the move; without the
  // check, rename could replace an empty folder there.
  if (::lstat(to.c_str(), &st) == 0) return false;
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) throw CommandError(fmt::format("迁移目录 '{}' 到 '{}' 失败：{}", from, to, error_text(ec)));
  return true;
}

}  // namespace kavi::files
