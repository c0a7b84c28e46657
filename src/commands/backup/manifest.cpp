/*
 * Turns a BackupManifest into JSON text and back, and previews an archive without unpacking its
 * projects. The preview runs open_backup_archive, read_backup_entry and parse_manifest in that
 * order, then fills in the sections an old manifest leaves out and checks whether each recorded
 * path's volume can be reached. Parsing reports trouble through Result, while the steps that touch
 * the archive throw CommandError with the text for the user. The only shared state is the
 * replaceable root probe, guarded by its mutex.
 */
#include "commands/backup/manifest.hpp"

#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/backup/strict_json.hpp"
#include "files/fs_util.hpp"
#include "lib/ipc.hpp"

namespace kavi::backup {

namespace {

std::mutex probe_mu;
std::function<bool(const std::string&)> root_probe;

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The replaceable probe is called with probe_mu held, so it must not call
// set_root_probe_for_testing itself.
bool probe_root(const std::string& root) {
  {
    std::lock_guard lock(probe_mu);
    if (root_probe) return root_probe(root);
  }
  struct stat st;
  return ::stat(root.c_str(), &st) == 0;
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  // Division truncates towards zero, so a time before 1970 leaves a negative fraction. One
  // nanosecond before the epoch gives secs 0 and frac -1, which becomes secs -1 and frac
  // 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Picks the shortest form that loses nothing: 120000000 ns gives ".120", 120500000 gives
  // ".120500", and 1 gives ".000000001".
  if (frac != 0) {
    if (frac % 1'000'000 == 0)
      out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0)
      out += fmt::format(".{:06}", frac / 1'000);
    else
      out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

std::string manifest_text(const BackupManifest& m) {
  ojson o = ojson::object();
  o["backup_version"] = m.backup_version;
  o["created_at"] = m.created_at;
  o["app_version"] = m.app_version;
  o["contents"] = m.contents ? to_json(*m.contents) : ojson(nullptr);
  ojson projects = ojson::array();
  for (const auto& p : m.projects) projects.push_back(to_json(p));
  o["projects"] = std::move(projects);
  // Non-ASCII text stays as UTF-8, and the strict handler makes dump throw on invalid UTF-8
  // instead of replacing the bytes.
  return o.dump(2, ' ', false, ojson::error_handler_t::strict);
}

Result<BackupManifest> parse_manifest(std::string_view bytes) {
  // Field errors name their place in the document ("missing field `created_at` at line 5 column 1").
  ValuePositions positions;
  json tree;
  auto parsed = parse_strict_json(bytes, positions, tree);
  if (!parsed.ok()) return fail(parsed.error());
  try {
    // The scope must be alive while read_value runs, since it is what ties field errors to the
    // positions collected by the parse.
    PositionScope scope(positions);
    BackupManifest m = read_value<BackupManifest>(tree);
    return m;
  } catch (const ReadError& e) {
    return fail(e.what());
  }
}

// From version 2 on an empty list stays empty: the project was saved without any section.
std::vector<BackupSection> effective_sections(std::uint32_t version, const std::vector<BackupSection>& given) {
  if (version < 2 && given.empty())
    return {BackupSection::Content, BackupSection::Memory, BackupSection::Analysis, BackupSection::Indexes,
            BackupSection::Trash};
  return given;
}

std::optional<std::string> windows_prefix(std::string_view p) {
  // True for an ASCII letter and a colon at offset i; the size test comes first, so short input is
  // never indexed past its end.
  auto drive_at = [&](std::size_t i) {
    return p.size() >= i + 2 && ((p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= 'a' && p[i] <= 'z')) && p[i + 1] == ':';
  };
  if (drive_at(0)) return std::string(p.substr(0, 2));
  if (p.size() < 2 || !is_sep(p[0]) || !is_sep(p[1])) return std::nullopt;
  // Verbatim and device forms: \\?\ and \\.\ (only backslashes count for these).
  if (p.size() >= 4 && p[0] == '\\' && p[1] == '\\' && (p[2] == '?' || p[2] == '.') && p[3] == '\\') {
    std::string_view rest = p.substr(4);
    if (p[2] == '?') {
      if (rest.size() >= 4 && (rest.substr(0, 4) == "UNC\\")) {
        // Offset 4 skips "UNC\". For \\?\UNC\srv\data\x the server ends at 7 and the share at 12
        // in rest, so the first 16 characters are returned. A missing share takes whatever is
        // left.
        std::size_t server_end = rest.find('\\', 4);
        std::size_t share_end = server_end == std::string_view::npos ? rest.size() : rest.find('\\', server_end + 1);
        if (share_end == std::string_view::npos) share_end = rest.size();
        return std::string(p.substr(0, 4 + share_end));
      }
      if (rest.size() >= 2 && drive_at(4)) return std::string(p.substr(0, 6));
    }
    // Any other verbatim or device name runs to the next backslash: \\.\pipe\x gives \\.\pipe.
    std::size_t end = rest.find('\\');
    return std::string(p.substr(0, 4 + (end == std::string_view::npos ? rest.size() : end)));
  }
  // \\server\share
  std::string_view rest = p.substr(2);
  std::size_t server_end = 0;
  while (server_end < rest.size() && !is_sep(rest[server_end])) ++server_end;
  // Both a server and a share are required, so "//srv" and "//srv/" have no prefix, while
  // "//srv/data/x" gives "//srv/data".
  if (server_end == 0 || server_end == rest.size()) return std::nullopt;
  std::size_t share_end = server_end + 1;
  while (share_end < rest.size() && !is_sep(rest[share_end])) ++share_end;
  if (share_end == server_end + 1) return std::nullopt;
  return std::string(p.substr(0, 2 + share_end));
}

bool path_accessible(std::string_view path) {
  auto prefix = windows_prefix(path);
  // Without a volume prefix only an absolute path names a folder at all: a relative one (or one
  // with NUL) cannot be reached, and the panel asks for a new folder as for a missing drive.
  if (!prefix) return path.find('\0') == std::string_view::npos && !path.empty() && path.front() == '/';
  // A bare "D:" means the current folder of that drive on Windows, so the root is asked for as
  // "D:\".
  std::string root = prefix->size() == 2 ? *prefix + "\\" : *prefix;
  return probe_root(root);
}

void set_root_probe_for_testing(std::function<bool(const std::string&)> probe) {
  std::lock_guard lock(probe_mu);
  root_probe = std::move(probe);
}

std::unique_ptr<formats::ZipArchive> open_backup_archive(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CommandError(fmt::format("打开备份文件失败: {}", files::errno_text(errno)));
  struct stat st;
  // Opening a folder read-only succeeds on Linux, so it is turned away here with the error text
  // for a folder.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw CommandError(fmt::format("打开备份文件失败: {}", files::errno_text(EISDIR)));
  }
  auto zip = formats::ZipArchive::from_fd(fd);
  if (!zip) throw CommandError(fmt::format("读取备份文件失败，可能已损坏: {}", zip.error()));
  return std::move(zip.value());
}

std::optional<std::string> read_backup_entry(const formats::ZipArchive& zip, const std::string& name) {
  auto index = zip.index_of(name);
  if (!index) return std::nullopt;
  auto r = zip.read(*index, kMaxGlobalEntryBytes);
  if (r) return std::move(r.value());
  // Unreadable leaves the switch for the general message below, which carries the reader's own
  // error text.
  switch (r.failure().kind) {
    case formats::EntryFailure::TooLarge:
      throw CommandError(fmt::format("读取 zip 内文件 {} 失败: 条目超过 {} MiB 上限", name, kMaxGlobalEntryBytes >> 20));
    case formats::EntryFailure::Missing:
      throw CommandError(fmt::format("访问 zip 内文件 {} 失败: 找不到条目", name));
    case formats::EntryFailure::Unreadable: break;
  }
  throw CommandError(fmt::format("读取 zip 内文件 {} 失败: {}", name, r.error()));
}

ManifestSummary read_backup_manifest(const std::string& zip_path) {
  struct stat st;
  // Asked first so that a missing file gets its own message rather than a failed open.
  if (::stat(zip_path.c_str(), &st) != 0) throw CommandError("备份文件不存在");
  auto zip = open_backup_archive(zip_path);
  auto bytes = read_backup_entry(*zip, kManifestName);
  if (!bytes) throw CommandError("备份文件缺少 manifest.json");
  auto manifest = parse_manifest(*bytes);
  if (!manifest.ok()) throw CommandError(fmt::format("解析 manifest.json 失败: {}", manifest.error()));
  const BackupManifest& m = manifest.value();
  ManifestSummary s;
  s.backup_version = m.backup_version;
  s.contents = m.contents.value_or(BackupContents{});
  for (const auto& p : m.projects) {
    ManifestProjectInfo info;
    info.id = p.id;
    info.path = p.path;
    info.name = p.name;
    // Uses the archive's version, so a version 1 project with an empty list shows all five
    // sections.
    info.sections = effective_sections(m.backup_version, p.sections);
    info.path_accessible = path_accessible(p.path);
    s.projects.push_back(std::move(info));
  }
  return s;
}

}  // namespace kavi::backup
