/*
 * Stores extracted text behind a record line and gives it back while that line still fits the
 * source. Writing and reading both build the line with record_line from a fresh stat, and the
 * reader compares it byte for byte, so a change to its format turns existing cache files into
 * misses. write_text_cache turns to the fallback folder when the one beside the source cannot be
 * made, and read_cached_text looks in the same two places in the same order. A failed check while
 * reading gives no text rather than an error.
 */
#include "formats/text_cache.hpp"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "formats/file_bytes.hpp"
#include "formats/text_routines.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/atomic_file.hpp"
#include "platform/utf8.hpp"

namespace kavi::formats {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordPrefix = "kavi-text-cache ";

std::string file_name_text(const std::string& source) {
  fs::path p(source);
  return utf8_lossy(p.filename().string());
}

// JSON escapes line feeds, so even a path containing one stays on a single line and the first line
// feed in the file ends the record. The nanoseconds tell apart two saves within the same second.
std::string record_line(const std::string& source, const struct stat& st) {
  nlohmann::json rec = {{"source", source},
                        {"size", static_cast<std::uint64_t>(st.st_size)},
                        {"mtimeSec", static_cast<std::int64_t>(st.st_mtim.tv_sec)},
                        {"mtimeNsec", static_cast<std::int64_t>(st.st_mtim.tv_nsec)}};
  return std::string(kRecordPrefix) + rec.dump() + "\n";
}

// Makes one folder of ours: created 0700 when missing; an existing one must be a real folder
// (not a link) owned by us, and loses any group or other access.
Done ensure_private_dir(const fs::path& dir) {
  // An existing entry is no failure yet; the checks below decide whether it can be used. Type and
  // owner are tested before chmod, which would follow a link.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_error_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(system_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("'{}' is not a folder", dir.string()));
  if (st.st_uid != ::geteuid()) return fail(fmt::format("'{}' belongs to another user", dir.string()));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail(system_error_text(errno));
  return done();
}

fs::path cache_home() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is ignored, as the base directory specification asks. With HOME
  // unset or empty too, the result is "/.cache".
  if (xdg && xdg[0] == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  return fs::path(home && home[0] ? home : "/") / ".cache";
}

}  // namespace

fs::path text_cache_path(const std::string& source) {
  fs::path p(source);
  fs::path folder = p.parent_path();
  // A bare file name has no parent, so "a.docx" maps to "./.cache/a.docx.txt".
  if (folder.empty()) folder = ".";
  return folder / ".cache" / (file_name_text(source) + ".txt");
}

fs::path fallback_cache_dir() { return cache_home() / platform::kAppIdentifier / "kavi-cache"; }

// The folder is flat: "/a/x.docx" and "/b/x.docx" share "x.docx.txt". The later write replaces the
// earlier, and the source named in the record makes the file a miss for the other.
fs::path fallback_cache_path(const std::string& source) {
  return fallback_cache_dir() / (file_name_text(source) + ".txt");
}

std::optional<std::string> read_cached_text(const std::string& source) {
  struct stat src {};
  if (::stat(source.c_str(), &src) != 0) return std::nullopt;
  fs::path candidate = text_cache_path(source);
  struct stat st {};
  // The fallback is tried only when nothing can be found beside the source; an outdated file there
  // ends in a miss without a second look.
  if (::stat(candidate.c_str(), &st) != 0) {
    candidate = fallback_cache_path(source);
    // The fallback folder counts only when it is ours and private.
    struct stat dir {};
    if (::lstat(fallback_cache_dir().c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != ::geteuid() ||
        (dir.st_mode & 077) != 0)
      return std::nullopt;
    if (::stat(candidate.c_str(), &st) != 0) return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  auto file = read_file_bytes(candidate.string());
  if (!file) return std::nullopt;
  std::string_view bytes = file.value();
  std::size_t eol = bytes.find('\n');
  if (eol == std::string_view::npos || bytes.substr(0, kRecordPrefix.size()) != kRecordPrefix) return std::nullopt;
  if (bytes.substr(0, eol + 1) != record_line(source, src)) return std::nullopt;
  std::string_view text = bytes.substr(eol + 1);
  if (!is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

Done write_text_cache(const std::string& source, const std::string& text,
                      const std::function<void(const std::string&)>& before_write) {
  struct stat src {};
  if (::stat(source.c_str(), &src) != 0) return fail(fmt::format("Failed to write cache: {}", system_error_text(errno)));
  fs::path target = text_cache_path(source);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  // Beside the source the file is readable by others, subject to the writer's handling of the
  // mode; in the private folder it is for the owner alone.
  mode_t mode = 0644;
  if (ec) {
    fs::path dir = fallback_cache_dir();
    fs::path app = dir.parent_path();
    std::error_code home_ec;
    // Folders above ours are made in the ordinary way and keep their access rights. Our own two
    // follow from the outside in, because mkdir makes one level at a time.
    fs::create_directories(app.parent_path(), home_ec);
    if (home_ec) return fail(fmt::format("Failed to create fallback cache directory: {}", home_ec.message()));
    for (const fs::path& own : {app, dir})
      if (auto made = ensure_private_dir(own); !made)
        return fail(fmt::format("Failed to create fallback cache directory: {}", made.error()));
    target = fallback_cache_path(source);
    mode = 0600;
  }
  // Hears the final path, not the temporary one, and is called even if the write then fails.
  if (before_write) before_write(target.string());
  auto written = platform::write_file_atomically(target, platform::temp_path_beside(target, "kavi-cache.txt"),
                                                 record_line(source, src) + text, mode);
  if (!written) return fail(fmt::format("Failed to write cache: {}", written.failure().error.message()));
  return done();
}

}  // namespace kavi::formats
