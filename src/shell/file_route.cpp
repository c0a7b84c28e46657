/*
 * Turns a requested path and an optional Range header into a complete answer held in memory. The
 * request is resolved to a real path, checked against the scope, narrowed to a byte span and then
 * read, and each step that fails ends the request early. The scope is the one piece of changing
 * state shared between calls; until it is set, all paths are answered 404. The header list and the
 * query's path are worked out separately, from their arguments alone.
 */
#include "shell/file_route.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "files/fs_util.hpp"
#include "files/legacy_path.hpp"
#include "lib/command_table.hpp"
#include "shell/binary_call.hpp"

namespace kavi::shell {
namespace {

// Guards scope_real. Readers take a copy under the lock, so no file work happens while it is held.
std::mutex scope_mu;
std::string scope_real;  // the scope's real path, links resolved; empty when unset

using files::path_is_inside;
using files::real_path;

// Both ends are inclusive, so the length is last - first + 1. The pair 1, 0 marks a range that
// cannot be satisfied.
struct Range {
  std::uint64_t first;
  std::uint64_t last;
};

bool parse_number(std::string_view s, std::uint64_t& out) {
  // Nineteen digits always fit in 64 bits, while twenty may not, so the length check rules out
  // overflow in the loop.
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" (one range); nullopt when absent or malformed (whole
// file), a range with first > last when it cannot be satisfied.
std::optional<Range> parse_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (header.substr(0, unit.size()) != unit) return std::nullopt;
  std::string_view spec = header.substr(unit.size());
  // A list of several ranges is treated as no range at all.
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  std::uint64_t x = 0, y = 0;
  if (a.empty()) {
    if (!parse_number(b, y) || y == 0) return Range{1, 0};
    // A suffix counts from the end: with 1000 bytes, "bytes=-200" gives 800 to 999, and
    // "bytes=-5000" gives the whole file.
    return Range{size > y ? size - y : 0, size ? size - 1 : 0};
  }
  if (!parse_number(a, x)) return std::nullopt;
  // This also turns away an empty file, so size - 1 below cannot wrap.
  if (x >= size) return Range{1, 0};
  if (b.empty()) return Range{x, size - 1};
  if (!parse_number(b, y) || y < x) return std::nullopt;
  // An end past the file is cut to it: "bytes=900-5000" of 1000 bytes gives 900 to 999.
  return Range{x, std::min(y, size - 1)};
}

bool read_span(const std::string& path, std::uint64_t first, std::uint64_t count, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.resize(count);
  std::uint64_t done = 0;
  while (done < count) {
    // One pread may return less than asked, so each turn continues at first + done.
    ssize_t n = ::pread(fd, out.data() + done, count - done, static_cast<off_t>(first + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early, for instance because it shrank after its size was taken;
    // the caller then gets false.
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return done == count;
}

// Whole files beyond this are answered in a first range, and every range is cut to it (a video's
// first request asks for "bytes=0-"); media players ask for the rest.
constexpr std::uint64_t kWholeFileLimit = 64ull << 20;

}  // namespace

void set_file_route_scope(std::string folder) {
  std::string real;
  // Resolved before the lock is taken, as this touches the file system. A folder that does not
  // resolve clears the scope, just as an empty one does.
  if (!folder.empty()) real = real_path(files::map_legacy_project_path(folder)).value_or("");
  std::lock_guard lk(scope_mu);
  scope_real = std::move(real);
}

std::string file_route_scope() {
  std::lock_guard lk(scope_mu);
  return scope_real;
}

std::string file_route_content_type(std::string_view name) {
  // Only the text after the last dot counts, lowercased, so "A.PNG" is image/png; a name without a
  // dot falls through to the generic type.
  auto dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char*, const char*> kTypes[] = {
      {"png", "image/png"},       {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},    {"gif", "image/gif"},
      {"webp", "image/webp"},     {"bmp", "image/bmp"},       {"ico", "image/x-icon"},   {"svg", "image/svg+xml"},
      {"avif", "image/avif"},     {"tif", "image/tiff"},      {"tiff", "image/tiff"},    {"heic", "image/heic"},
      {"heif", "image/heif"},     {"mp4", "video/mp4"},       {"m4v", "video/mp4"},      {"webm", "video/webm"},
      {"mov", "video/quicktime"}, {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"}, {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},       {"ogg", "audio/ogg"},       {"flac", "audio/flac"},    {"aac", "audio/aac"},
      {"m4a", "audio/mp4"},       {"pdf", "application/pdf"},
  };
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

std::uint64_t file_route_answer_limit() { return kWholeFileLimit; }

std::vector<std::pair<std::string, std::string>> file_route_headers(const FileRouteAnswer& a) {
  std::vector<std::pair<std::string, std::string>> out = {
      {"Content-Security-Policy", kFileRouteContentPolicy},
      {"X-Content-Type-Options", "nosniff"},
  };
  // Types a browser would run as a document of their own; the policy above already sandboxes
  // them, and a download is what any other such file would get.
  const std::string& t = a.content_type;
  bool active = t.find("svg") != std::string::npos || t.find("html") != std::string::npos ||
                t.find("xml") != std::string::npos;
  if (active && t != "image/svg+xml") out.emplace_back("Content-Disposition", "attachment");
  return out;
}

std::string file_route_query_path(std::string_view query) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string_view part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    // Decoding comes after the split, so an encoded "&" stays part of the path. The first "path="
    // wins.
    if (part.substr(0, 5) == "path=") return percent_decode(part.substr(5));
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return {};
}

FileRouteAnswer answer_file_route(std::string_view path, std::string_view range) {
  FileRouteAnswer a;
  std::string scope = file_route_scope();
  if (scope.empty() || path.empty()) return a;
  auto real = real_path(files::map_legacy_project_path(path));
  // Both sides are resolved paths, so a link inside the project that points outside it is refused.
  if (!real || !path_is_inside(*real, scope)) return a;
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return a;
  auto size = static_cast<std::uint64_t>(st.st_size);
  a.total = size;
  a.content_type = file_route_content_type(*real);
  auto r = parse_range(range, size);
  if (r && r->first > r->last) {
    // The total is already filled in, as a 416 answer reports the file's size.
    a.status = 416;
    return a;
  }
  if (!r && size > kWholeFileLimit) r = Range{0, kWholeFileLimit - 1};
  // For a 100 MiB file, "bytes=0-" is cut to 0 to 67108863, which is 64 MiB.
  if (r && r->last - r->first + 1 > kWholeFileLimit) r->last = r->first + kWholeFileLimit - 1;
  std::uint64_t first = r ? r->first : 0;
  std::uint64_t count = size == 0 ? 0 : (r ? r->last - r->first + 1 : size);
  if (!read_span(*real, first, count, a.body)) {
    // Starting afresh drops the partial body, type and size, leaving a plain 404.
    a = FileRouteAnswer{};
    return a;
  }
  // A large file cut by the limit is answered 206 even when no range was asked for.
  a.status = r ? 206 : 200;
  a.first = first;
  a.last = count ? first + count - 1 : 0;
  return a;
}

namespace {

// A new scope applies to requests that start afterwards; an answer under way keeps the copy it
// took.
KAVI_COMMANDS(file_route_commands) {
  return {
      command("set_asset_scope", Mode::S, guarded(), {"path"},
              [](const Ctx&, std::string path) { set_file_route_scope(std::move(path)); }),
  };
}

}  // namespace
}  // namespace kavi::shell
