#include "app_state/instance.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"

namespace kavi::app_state {

namespace {

using json = nlohmann::json;

struct Held {
  std::mutex mu;
  fs::path folder;
  int fd = -1;
};

Held& held() {
  static Held* h = new Held();  // held until the process ends, statics or not
  return *h;
}

std::mutex& journal_mutex() {
  static std::mutex mu;
  return mu;
}

// Only the program that holds the settings folder notes its work there: it alone cleans up.
std::optional<fs::path> journal_path() {
  auto dir = platform::app_data_dir();
  if (!dir || !holds_settings_folder(dir.value())) return std::nullopt;
  return dir.value() / kTempWorkName;
}

// Far more than one run's work in progress: a note that grew past this is damage, not work.
constexpr std::uintmax_t kMaxJournalBytes = 4u << 20;
// Notes kept across starts because their file could not be reached (a drive not mounted, a
// folder not readable): the newest this many, so an unreachable place never grows the note.
constexpr std::size_t kMaxKeptNotes = 256;

// The noted work; a note that exists but cannot be read as one is set aside under a name of its
// own (never written over: it may name files still to be removed) and an empty list stands in.
json read_journal(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (!fs::exists(st)) return json::array();
  std::string bytes;
  bool readable = fs::is_regular_file(st) && fs::file_size(path, ec) <= kMaxJournalBytes && !ec;
  if (readable) {
    FILE* f = std::fopen(path.c_str(), "rb");
    readable = f != nullptr;
    if (f) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
      readable = !std::ferror(f);
      std::fclose(f);
    }
  }
  if (readable) {
    json v = json::parse(bytes, nullptr, false);
    if (v.is_array()) return v;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path aside = path.parent_path() / fmt::format("temp-work.damaged-{}.json", ns);
  fs::rename(path, aside, ec);
  log_line(ec ? fmt::format("[temp] 临时文件记录无法读取，也无法移到一旁: {}", ec.message())
              : fmt::format("[temp] 临时文件记录无法读取，已移到 '{}'", aside.string()));
  return json::array();
}

void write_journal(const fs::path& path, const json& entries) {
  if (auto st = write_file_atomic_impl(path, entries.dump()); !st.ok())
    log_line(fmt::format("[temp] 无法记录临时文件: {}", st.error()));
}

// The staged copy of a project's vector index that a killed restore left in ".kavi".
bool is_staged_index_name(std::string_view name) {
  auto at = name.find(".restoring-");
  if (name.empty() || name.front() != '.' || at == std::string_view::npos) return false;
  std::string_view digits = name.substr(at + 11);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

std::size_t clean_restore_folder(const fs::path& folder) {
  std::size_t removed = platform::remove_stale_temp_files(folder, std::chrono::seconds(0), true, ::geteuid());
  std::error_code ec;
  for (fs::directory_iterator it(folder / ".kavi", ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_staged_index_name(it->path().filename().string())) continue;
    std::error_code rm;
    if (it->is_directory(rm) && !it->is_symlink(rm)) removed += fs::remove_all(it->path(), rm) > 0 ? 1 : 0;
  }
  return removed;
}

}  // namespace

Done claim_settings_folder(const fs::path& folder) {
  Held& h = held();
  std::lock_guard lk(h.mu);
  if (h.fd >= 0 && h.folder == folder) return done();
  if (auto allowed = check_settings_folder(folder); !allowed) return allowed;
  if (auto ec = platform::create_private_dirs(folder))
    return fail(fmt::format("无法创建设置文件夹 '{}': {}", folder.string(), ec.message()));
  fs::path lock = folder / kInstanceLockName;
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("无法打开设置文件夹的锁文件 '{}': {}", lock.string(), std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK)
      return fail(fmt::format("澜笺AI写作已在运行：设置文件夹 '{}' 正被另一个程序使用。请切换到已打开的程序，或先关闭它再启动。",
                              folder.string()));
    return fail(fmt::format("无法锁定设置文件夹 '{}': {}", folder.string(), std::strerror(e)));
  }
  // The lock file holds the owner's process id, for a writer looking into the folder.
  if (::ftruncate(fd, 0) == 0) {
    std::string pid = std::to_string(::getpid()) + "\n";
    (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  }
  // A program has one settings folder; only a test moves between folders, taking its lock along.
  if (h.fd >= 0) ::close(h.fd);
  h.fd = fd;
  h.folder = folder;
  return done();
}

bool holds_settings_folder(const fs::path& folder) {
  Held& h = held();
  std::lock_guard lk(h.mu);
  return h.fd >= 0 && h.folder == folder;
}

void release_settings_folder_for_testing() {
  Held& h = held();
  std::lock_guard lk(h.mu);
  if (h.fd >= 0) ::close(h.fd);
  h.fd = -1;
  h.folder.clear();
}

bool is_own_temp_name(std::string_view name) { return platform::is_temp_file_name(name); }

void note_temp_work(TempWork kind, const std::string& path) {
  auto journal = journal_path();
  if (!journal) return;
  std::lock_guard lk(journal_mutex());
  json entries = read_journal(*journal);
  entries.push_back({{"kind", kind == TempWork::File ? "file" : "restore"}, {"path", path}});
  write_journal(*journal, entries);
}

void end_temp_work(const std::string& path) {
  auto journal = journal_path();
  if (!journal) return;
  std::lock_guard lk(journal_mutex());
  json entries = read_journal(*journal);
  json kept = json::array();
  bool struck = false;
  for (auto& e : entries) {
    if (!struck && e.is_object() && e.value("path", "") == path) {
      struck = true;  // one note per start: the same folder may be restored twice at once
      continue;
    }
    kept.push_back(e);
  }
  if (!struck) return;
  if (kept.empty()) {
    std::error_code ec;
    fs::remove(*journal, ec);
    return;
  }
  write_journal(*journal, kept);
}

std::size_t clean_temp_work(const fs::path& folder) {
  if (!holds_settings_folder(folder)) return 0;
  // Every temporary file in the settings folder is a copy of a settings file left by a killed writer.
  std::size_t removed = platform::remove_stale_temp_files(folder, std::chrono::seconds(0), false, settings_owner());
  std::lock_guard lk(journal_mutex());
  fs::path journal = folder / kTempWorkName;
  json entries = read_journal(journal);
  // A note whose place cannot be reached now is kept for the next start; one whose file is gone,
  // removed, or not ours is struck.
  json kept = json::array();
  auto unreachable = [](int error) { return error != ENOENT && error != ENOTDIR && error != ENAMETOOLONG; };
  for (const auto& e : entries) {
    if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) continue;
    fs::path p = e["path"].get<std::string>();
    if (!p.is_absolute()) continue;
    struct stat st {};
    if (e.value("kind", "") == "restore") {
      if (::stat(p.c_str(), &st) != 0) {
        if (unreachable(errno)) kept.push_back(e);
        continue;
      }
      removed += clean_restore_folder(p);
      continue;
    }
    // Only a regular file of ours under exactly a name we give: never a writer's own file.
    if (!is_own_temp_name(p.filename().string())) continue;
    if (::lstat(p.c_str(), &st) != 0) {
      if (unreachable(errno)) kept.push_back(e);
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlink(p.c_str()) == 0)
      ++removed;
    else if (unreachable(errno))
      kept.push_back(e);
  }
  if (kept.empty()) {
    std::error_code ec;
    fs::remove(journal, ec);
    return removed;
  }
  if (kept.size() > kMaxKeptNotes) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kMaxKeptNotes));
  log_line(fmt::format("[temp] {} 个临时文件暂时无法访问，下次启动时再清理", kept.size()));
  write_journal(journal, kept);
  return removed;
}

}  // namespace kavi::app_state
