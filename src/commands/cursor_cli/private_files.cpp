/*
 * Reads and writes files and creates folders with checks on links, file types and modes. Both
 * public readers end in the same routine, which opens the path, checks the open descriptor and
 * reads to the end; the home-bound one resolves home and file first. Readers turn every failure
 * into an empty optional, while the folder and write functions return the system's error text.
 */
#include "commands/cursor_cli/private_files.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_file.hpp"
#include "runtime/child_process.hpp"

namespace kavi::cursor_cli {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// An empty file gives an empty string, not nullopt. A read error discards the text gathered so
// far, so callers never see part of a file.
std::optional<std::string> read_fd(int fd) {
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> read_regular(const std::string& path, int extra_flags) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the flag is cleared again
  // once the file is known to be regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags);
  if (fd < 0) return std::nullopt;
  runtime::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return read_fd(fd);
}

}  // namespace

Result<Unit> make_private_dir(const std::string& path) {
  fs::path target(path);
  // Every folder made here starts private; existing parents are left as they are.
  std::vector<fs::path> missing;
  // Walks up to the first existing entry, then creates in reverse: for /h/a/b with only /h present
  // it collects b and a, and makes a first. symlink_status makes a dangling link count as
  // existing.
  for (fs::path p = target; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec))) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may create the folder between the check and this
    // call.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(runtime::os_error_text(errno));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(runtime::os_error_text(errno));
  runtime::Fd owned(fd);
  // Set through the descriptor, so the mode lands on the folder just opened, whatever the umask or
  // its earlier mode.
  if (::fchmod(fd, 0700) != 0) return fail(runtime::os_error_text(errno));
  return Unit{};
}

std::optional<std::string> read_file_inside_home(const std::string& home, const std::string& path) {
  auto real_home = real_path(home);
  auto real_file = real_path(path);
  if (!real_home || !real_file) return std::nullopt;
  // The closing slash stops /home/al from matching /home/alice/x. Root already ends in one, and a
  // second would match no resolved path.
  std::string prefix = *real_home == "/" ? "/" : *real_home + "/";
  if (real_file->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  // The resolved place itself is opened without following a link, so a link swapped in after
  // the check cannot lead elsewhere.
  return read_regular(*real_file, O_NOFOLLOW);
}

std::optional<std::string> read_whole_file(const std::string& path) { return read_regular(path, 0); }

Result<Unit> write_private_file(const std::string& path, std::string_view bytes, unsigned mode) {
  fs::path target(path);
  auto temp = platform::temp_path_beside(target, "kavi-cursor");
  if (auto written = platform::write_file_atomically(target, temp, bytes, static_cast<mode_t>(mode)); !written) {
    if (written.failure().stage == platform::AtomicWriteFailure::Write) {
      // The removal's own error is ignored, so the caller gets the error of the write.
      std::error_code ec;
      fs::remove(temp, ec);
    }
    return fail(runtime::os_error_text(written.failure().error.value()));
  }
  // The temporary file is always new, so the replaced file has `mode` whatever the old one had.
  return Unit{};
}

}  // namespace kavi::cursor_cli
