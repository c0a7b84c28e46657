/*
 * Creates, replaces and deletes single files and folders for the page, and turns every failure
 * into a CommandError that names the path. Each call first maps the path. The three file writers
 * then make the parent folders and record the write as the program's own before they touch the
 * file, and a change notice goes out only after success. They differ in what a failure or a second
 * writer meets: writing in place, creating only if absent, or renaming a finished temporary file
 * over the target. Deletion first asks is_protected_folder, then removes through retry_file_op.
 */
#include "commands/fs/file_writes.hpp"

#include "platform/fd_io.hpp"

#include <chrono>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "files/change_notices.hpp"
#include "files/fs_util.hpp"
#include "files/legacy_path.hpp"
#include "files/own_writes.hpp"
#include "lib/command_table.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "platform/file_remover.hpp"

namespace kavi::fs {

namespace stdfs = std::filesystem;

namespace {

std::error_code write_all(int fd, std::string_view bytes) { return platform::write_fd_all(fd, bytes); }

// Comes before each open, because O_CREAT makes the file but not the folders missing above it.
void make_parents(const std::string& mapped) {
  if (auto ec = files::create_parent_dirs(mapped))
    throw CommandError(fmt::format("Failed to create parent dirs for '{}': {}", mapped, files::error_text(ec)));
}

}  // namespace

// Writes in place: an existing file is emptied at open, so a reader may meet it empty or partly
// written until the call ends. write_file_atomic is the one that keeps the old contents until the
// new are complete.
void write_file(const std::string& path, const std::string& contents) {
  std::string mapped = files::map_legacy_project_path(path);
  make_parents(mapped);
  files::record_own_write(mapped);
  int fd = ::open(mapped.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::error_code ec;
  if (fd < 0) {
    ec = {errno, std::generic_category()};
  } else {
    // Asked only once the file is open, so an injected fault takes the same path as a real failed
    // write, close included.
    ec = files::injected_fault("write", mapped);
    if (!ec) ec = write_all(fd, contents);
    // close can report a write error that came late, so its result counts unless an earlier error
    // is already held. EINTR is passed over: on Linux the descriptor is released by then, and
    // closing it again could hit another file.
    if (::close(fd) != 0 && !ec && errno != EINTR) ec = {errno, std::generic_category()};
  }
  if (ec) throw CommandError(fmt::format("Failed to write file '{}': {}", mapped, files::error_text(ec)));
  files::notice_changed(mapped);
}

// True means this call made the file and its contents were flushed with fsync; false means the
// name was already taken and what is there was left alone.
bool write_file_if_absent(const std::string& path, const std::string& contents) {
  std::string mapped = files::map_legacy_project_path(path);
  make_parents(mapped);
  files::record_own_write(mapped);
  // One create-new call decides: of several callers exactly one gets the file.
  int fd = ::open(mapped.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // With O_EXCL any existing entry counts as taken, a folder or a dangling link included. This
    // is an ordinary answer, not an error.
    if (errno == EEXIST) return false;
    throw CommandError(fmt::format("Failed to create file '{}': {}", mapped, files::errno_text(errno)));
  }
  // A file left half written would make every later call answer false, so a failure removes it.
  auto fail = [&](const char* what, std::error_code ec) {
    ::close(fd);
    ::unlink(mapped.c_str());
    throw CommandError(fmt::format("Failed to {} file '{}': {}", what, mapped, files::error_text(ec)));
  };
  std::error_code ec = files::injected_fault("write", mapped);
  if (!ec) ec = write_all(fd, contents);
  // fail always throws, so nothing below runs after it. The error was stored in ec beforehand, so
  // the close and unlink inside fail cannot change what is reported.
  if (ec) fail("write", ec);
  ec = files::injected_fault("sync", mapped);
  if (!ec && ::fsync(fd) != 0) ec = {errno, std::generic_category()};
  if (ec) fail("sync", ec);
  ::close(fd);
  files::notice_changed(mapped);
  return true;
}

// The contents go to a temporary file beside the target, which is then moved over it, so the
// target name holds either the old text or the whole new one.
void write_file_atomic(const std::string& path, const std::string& contents, bool sync_folder) {
  std::string mapped = files::map_legacy_project_path(path);
  make_parents(mapped);
  stdfs::path target(mapped);
  // Two writers may read the same clock value; the temporary file must be new, so a taken name
  // is simply tried again with a fresh stamp.
  for (int attempt = 0;; ++attempt) {
    stdfs::path temp = platform::temp_path_beside(target, "virelle-file");
    // Recorded inside the loop because each try has a new temporary name; the target is recorded
    // too, since the move changes it.
    files::record_own_write(temp.string());
    files::record_own_write(mapped);
    auto written = platform::write_file_atomically_strict(
        target, temp, contents, 0644, [&](platform::AtomicStep step) -> std::error_code {
          // Called with the step at hand; an error returned here stands for a failure of that
          // step. Creation has no injected fault.
          switch (step) {
            case platform::AtomicStep::Write: return files::injected_fault("write", temp);
            case platform::AtomicStep::Sync: return files::injected_fault("sync", temp);
            case platform::AtomicStep::Move: return files::injected_fault("move", temp);
            default: return {};
          }
        },
        sync_folder);
    if (written) {
      files::notice_changed(mapped);
      return;
    }
    const platform::AtomicStepFailure& failure = written.failure();
    const std::string temp_text = temp.string();
    switch (failure.step) {
      case platform::AtomicStep::Create:
        // Attempts count from 0 and repeat while below 16, so at most 17 names are tried. Any
        // other creation error falls through and is reported as a failed write.
        if (failure.error == std::errc::file_exists && attempt < 16) continue;
        [[fallthrough]];
      case platform::AtomicStep::Write:
        throw CommandError(
            fmt::format("Failed to write temp file '{}': {}", temp_text, files::error_text(failure.error)));
      case platform::AtomicStep::Sync:
        throw CommandError(
            fmt::format("Failed to sync temp file '{}': {}", temp_text, files::error_text(failure.error)));
      case platform::AtomicStep::Move:
        throw CommandError(fmt::format("Failed to move temp file '{}' to '{}': {}", temp_text, mapped,
                                       files::error_text(failure.error)));
    }
  }
}

void create_directory(const std::string& path) {
  std::string mapped = files::map_legacy_project_path(path);
  std::error_code ec;
  // Makes every missing folder on the way. A folder that is already there is no error, and the
  // notice below is sent then as well.
  stdfs::create_directories(mapped, ec);
  if (ec) throw CommandError(fmt::format("Failed to create directory '{}': {}", mapped, files::error_text(ec)));
  files::notice_changed(mapped);
}

// Returns the last error and does not throw, so the caller words the message. The sleeps block the
// calling thread, for up to 1,750 ms in all.
std::error_code retry_file_op(const stdfs::path& p, bool is_dir) {
  auto delay = std::chrono::milliseconds(250);
  for (int attempt = 1;; ++attempt) {
    auto remover = platform::file_remover();
    std::error_code ec = is_dir ? remover->remove_tree(p) : remover->remove_file(p);
    if (!ec) return ec;
    // An error that waiting cannot cure is returned at once, and the fourth failure is returned
    // without another sleep.
    if (attempt == 4 || !files::is_retryable_removal_error(ec)) return ec;
    platform::clock()->sleep_for(delay);
    delay *= 2;
  }
}

namespace {

std::optional<stdfs::path> canonical_or_none(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Compares whole path components, not characters: /home/anna is not within /home/ann. A folder
// counts as within itself.
bool is_within(const stdfs::path& inner, const stdfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

bool is_protected_folder(const stdfs::path& p) {
  // A link is removed as a link, never followed, so only the real folder counts.
  struct stat lst;
  if (::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return false;
  auto target = canonical_or_none(p);
  // A path that cannot be resolved, such as a missing one, is not protected.
  if (!target) return false;
  if (*target == target->root_path()) return true;
  std::vector<stdfs::path> guarded;
  const char* home = std::getenv("HOME");
  if (home && *home) guarded.emplace_back(home);
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // XDG_DATA_HOME counts only when absolute, as the XDG base directory rules say; otherwise the
  // data folder is looked for under HOME. With neither set there is no data folder to guard.
  stdfs::path data = (xdg && *xdg && xdg[0] == '/') ? stdfs::path(xdg)
                     : (home && *home)              ? stdfs::path(home) / ".local" / "share"
                                                    : stdfs::path();
  if (!data.empty()) guarded.push_back(data / platform::kAppIdentifier);
  for (const auto& g : guarded) {
    auto c = canonical_or_none(g);
    // A guarded folder that does not exist yet cannot be resolved, so its cleaned-up text is
    // compared instead, and the folders above it stay protected.
    stdfs::path real = c ? *c : g.lexically_normal();
    // The guarded folder is the inner one here. With HOME=/home/ann both /home and /home/ann are
    // refused, while /home/ann/books may be deleted.
    if (is_within(real, *target)) return true;
  }
  return false;
}

void delete_file(const std::string& path) {
  std::string mapped = files::map_legacy_project_path(path);
  if (is_protected_folder(mapped))
    throw CommandError(fmt::format(
        "Refusing to delete '{}': it is the file system root, the home folder or the application data folder, "
        "or holds one of them",
        mapped));
  struct stat st;
  // Decides between removing a tree and removing one file. When stat fails the single-file removal
  // is tried, and its error, if any, is the one reported.
  if (::stat(mapped.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto ec = retry_file_op(mapped, true))
      throw CommandError(fmt::format("Failed to delete directory '{}': {}", mapped, files::error_text(ec)));
    files::notice_changed(mapped);
    return;
  }
  if (auto ec = retry_file_op(mapped, false))
    throw CommandError(fmt::format("Failed to delete file '{}': {}", mapped, files::error_text(ec)));
  files::notice_changed(mapped);
}

// write_file_atomic is called here without sync_folder, so it takes the default of true and the
// page needs no flush of its own.
KAVI_COMMANDS(fs_write_commands) {
  return {
      command("write_file", Mode::B, guarded(), {"path", "contents"},
              [](const Ctx&, std::string path, std::string contents) { write_file(path, contents); }),
      command("write_file_if_absent", Mode::B, guarded(), {"path", "contents"},
              [](const Ctx&, std::string path, std::string contents) { return write_file_if_absent(path, contents); }),
      command("write_file_atomic", Mode::B, guarded(), {"path", "contents"},
              [](const Ctx&, std::string path, std::string contents) { write_file_atomic(path, contents); }),
      command("create_directory", Mode::B, guarded(), {"path"},
              [](const Ctx&, std::string path) { create_directory(path); }),
      command("delete_file", Mode::B, guarded(), {"path"}, [](const Ctx&, std::string path) { delete_file(path); }),
  };
}

}  // namespace kavi::fs
