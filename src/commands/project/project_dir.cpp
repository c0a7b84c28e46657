/*
 * Turns a project path into a parent and a name, and holds the checks made before a folder is
 * changed. Both resolve functions map a legacy path, validate the folder and split it; the strict
 * one puts its own tests ahead of validation, because validation may write into the folder. The
 * name routines work on code points and make sure the text is valid UTF-8 before decode_at sees
 * it.
 */
#include "commands/project/project_dir.hpp"

#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

#include <fmt/format.h>

#include "files/fs_util.hpp"
#include "files/legacy_path.hpp"
#include "commands/project/layout.hpp"
#include "lib/ipc.hpp"
#include "platform/utf8.hpp"

namespace kavi::project {

namespace stdfs = std::filesystem;

namespace {

// stat follows links, so a link to a folder counts as one. A failed lookup reads as false,
// whatever its cause.
bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join(const std::string& base, const std::string& rel) {
  if (!base.empty() && base.back() == '/') return base + rel;
  return base + "/" + rel;
}

// Decodes one UTF-8 code point at s[i]; the text is known to be valid.
char32_t decode_at(const std::string& s, std::size_t i, std::size_t& len) {
  // Plain char may be signed, and a lead byte kept as a negative number would pass the one-byte
  // test below.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c < 0xE0) {
    len = 2;
    return (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  // The lead byte alone settles the length, as the text is valid. E3 80 80 gives 0x3000, the
  // ideographic space, with len 3.
  if (c < 0xF0) {
    len = 3;
    return (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  len = 4;
  return (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) | (char32_t(b(i + 2) & 0x3F) << 6) |
         (b(i + 3) & 0x3F);
}

// Zero-width characters such as U+200B are not in this set and stay in the name.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The last component and what comes before it, a trailing separator ignored.
bool split_last(const std::string& path, std::string& parent, std::string& name) {
  // "/books/novel/" gives "/books" and "novel"; "/novel" gives "/" and "novel". A bare "novel"
  // succeeds with an empty parent, which split_project then refuses.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) {
    parent.clear();
    name = p;
    return true;
  }
  name = p.substr(slash + 1);
  parent = slash == 0 ? "/" : p.substr(0, slash);
  return !name.empty();
}

std::optional<stdfs::path> canonical_or_none(const std::string& p) {
  // With an error code, a path that cannot be resolved gives no value instead of an exception.
  std::error_code ec;
  auto c = stdfs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

ProjectDir split_project(const std::string& mapped) {
  std::string parent, name;
  bool has_name = split_last(mapped, parent, name);
  // The root needs its own test because split_last gives it the parent "/", which is not empty.
  if (mapped == "/" || parent.empty()) throw CommandError("小说目录没有可写入的上级文件夹。");
  if (!has_name || name == "." || name == ".." || !is_valid_utf8(name)) throw CommandError("小说目录名称无法读取。");
  return ProjectDir{parent, name};
}

}  // namespace

std::string trim_unicode_space(const std::string& s) {
  // decode_at relies on valid text, so malformed bytes are converted before the scan.
  std::string t = utf8_lossy(s);
  std::size_t start = 0, end = t.size();
  while (start < end) {
    std::size_t len = 0;
    char32_t c = decode_at(t, start, len);
    if (!is_unicode_space(c)) break;
    start += len;
  }
  // Walk back over whole code points.
  while (end > start) {
    // Continuation bytes have the top bits 10. A trailing U+3000 ends in two of them, so b steps
    // back twice to its lead byte E3 before decoding.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(t[b]) & 0xC0) == 0x80) --b;
    std::size_t len = 0;
    char32_t c = decode_at(t, b, len);
    if (!is_unicode_space(c)) break;
    end = b;
  }
  // Text made only of white space leaves start equal to end and gives an empty string, which
  // is_valid_project_name refuses.
  return t.substr(start, end - start);
}

bool is_valid_project_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Must come before the loop: decode_at reads following bytes without a bounds check.
  if (!is_valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 0;
    char32_t c = decode_at(name, i, len);
    i += len;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    switch (c) {
      // A slash would name a deeper path. The others are reserved on Windows and are refused here
      // on every platform.
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return false;
      default: break;
    }
  }
  return true;
}

bool same_entry(const std::string& a, const std::string& b) {
  // Links are compared as themselves, not as their targets. The device is needed too, since inode
  // numbers repeat between file systems.
  struct stat sa, sb;
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

ProjectDir resolve_project_dir(const std::string& path) {
  std::string mapped = files::map_legacy_project_path(path);
  validate_project_folder(mapped);
  return split_project(mapped);
}

ProjectDir resolve_project_dir_strict(const std::string& path) {
  std::string mapped = files::map_legacy_project_path(path);
  struct stat st;
  if (::stat(mapped.c_str(), &st) != 0) throw CommandError(fmt::format("路径不存在：'{}'", mapped));
  if (!S_ISDIR(st.st_mode)) throw CommandError(fmt::format("路径不是文件夹：'{}'", mapped));

  // Resolved paths are compared, so a link to the home folder is caught as well. If HOME is unset,
  // empty or unresolvable, only the root test applies.
  auto real = canonical_or_none(mapped);
  const char* home = std::getenv("HOME");
  auto real_home = home && *home ? canonical_or_none(home) : std::nullopt;
  if (real && (*real == real->root_path() || (real_home && *real == *real_home)))
    throw CommandError(fmt::format("不能对系统根目录或用户主目录执行此操作：'{}'", mapped));

  // KZ without schema.md is not enough, but a single identity file is.
  const bool has_schema = is_file(join(mapped, "schema.md"));
  const bool has_knowledge = is_dir(join(mapped, "KZ")) || is_dir(join(mapped, "wiki"));
  const bool has_identity = is_file(join(mapped, ".kavi/project.json")) ||
                            is_file(join(mapped, ".virelle/project.json")) ||
                            is_file(join(mapped, ".novel/project-meta.json"));
  if (!(has_schema && has_knowledge) && !has_identity)
    throw CommandError(
        fmt::format("不是小说项目文件夹（需要 schema.md 和知识库目录，或项目标识文件）：'{}'", mapped));

  // Runs last because it may add files, which a folder refused above must not receive.
  validate_project_folder(mapped);
  return split_project(mapped);
}

}  // namespace kavi::project
