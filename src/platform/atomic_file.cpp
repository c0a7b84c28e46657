/*
 * Replaces files through a temporary file in the same folder and sweeps up temporaries that never
 * reached their rename. temp_path_beside makes the name that a caller passes to one of the two
 * writers; both write, flush, close and rename in that order, because a rename before the bytes
 * are complete would expose a partial target. The writers save errno before any cleanup call,
 * since close and unlink can overwrite it. temp_file_name and is_temp_file_name share one name
 * form, so a change to either must be made in both, or leftovers are no longer found.
 */
#include "platform/atomic_file.hpp"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_io.hpp"
#include "platform/utf8.hpp"

namespace kavi::platform {

namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }

// True on success; errno still holds the cause of a failure when the caller reads last_error()
// next.
bool write_all(int fd, std::string_view bytes) { return !write_fd_all(fd, bytes); }

}  // namespace

void sync_folder_of(const std::filesystem::path& target) {
  // A bare file name has no parent path, and opening an empty path would fail, so it stands for
  // the current folder.
  auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string temp_file_name(std::string_view name, std::int64_t stamp, std::string_view suffix) {
  constexpr std::size_t kMaxNameBytes = 255;
  const std::string digits = std::to_string(stamp);
  const std::size_t fixed = 2 + digits.size() + suffix.size();  // the two dots, the stamp, the ending
  std::size_t keep = name.size();
  if (fixed + keep > kMaxNameBytes) {
    // With a 19-digit stamp and ".tmp", fixed is 25, leaving 230 bytes. In a 255-byte name of
    // three-byte characters, byte 230 is the last of one, so the loop backs up to 228 and keeps 76
    // whole characters.
    keep = fixed < kMaxNameBytes ? kMaxNameBytes - fixed : 0;
    // Back to the start of a character: never half of one.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out;
  out.reserve(fixed + keep);
  out.push_back('.');
  out.append(name.substr(0, keep));
  out.push_back('.');
  out.append(digits);
  out.append(suffix);
  return out;
}

std::filesystem::path temp_path_beside(const std::filesystem::path& target, std::string_view fallback) {
  // utf8_lossy can lengthen the name, so it runs before temp_file_name measures and cuts it.
  std::string name = target.has_filename() ? utf8_lossy(target.filename().string()) : std::string(fallback);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return target.parent_path() / temp_file_name(name, static_cast<std::int64_t>(ns), kTempSuffix);
}

bool is_temp_file_name(std::string_view name) {
  // The longer endings first: ".backup.tmp" also ends in ".tmp".
  std::string_view rest;
  // Matching ".tmp" first on ".a.1700000000000000000.backup.tmp" would leave ".backup" where the
  // digits are expected, and the name would be refused.
  for (std::string_view suffix : {kBackupTempSuffix, kExportTempSuffix, kTempSuffix}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      rest = name.substr(0, name.size() - suffix.size());
      break;
    }
  }
  // ".", a name of at least one byte, ".", 19 digits.
  if (rest.size() < 1 + 1 + 1 + 19 || rest.front() != '.') return false;
  std::string_view digits = rest.substr(rest.size() - 19);
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  // The size test above keeps this index in range: for ".a." plus 19 digits, rest has 22 bytes and
  // the dot is looked for at index 2.
  return rest[rest.size() - 20] == '.';
}

std::size_t remove_stale_temp_files(const std::filesystem::path& folder, std::chrono::seconds min_age,
                                    bool recursive, uid_t owner) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  const auto cutoff = std::chrono::system_clock::now() - min_age;
  std::error_code ec;
  auto consider = [&](const fs::directory_entry& entry) {
    std::string name = entry.path().filename().string();
    if (!is_temp_file_name(name)) return;
    struct stat st {};
    // lstat looks at a link itself, so a link fails the regular-file test instead of lending its
    // target's age and owner.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner) return;
    auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (changed > cutoff) return;  // perhaps a writer at work right now
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  };
  // An iteration error ends the sweep and the count so far is returned; a folder that cannot be
  // opened gives 0.
  if (recursive) {
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) consider(*it);
  } else {
    fs::directory_iterator it(folder, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) consider(*it);
  }
  return removed;
}

Result<Unit, AtomicWriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                       const std::filesystem::path& temp, std::string_view bytes,
                                                       mode_t mode) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return AtomicWriteFailure{AtomicWriteFailure::Write, last_error()};
  if (!write_all(fd, bytes)) {
    auto ec = last_error();
    ::close(fd);
    return AtomicWriteFailure{AtomicWriteFailure::Write, ec};
  }
  ::fsync(fd);  // a failed flush does not stop the write
  // Linux has released the descriptor even when close reports EINTR, so that case counts as
  // closed.
  if (::close(fd) != 0 && errno != EINTR) return AtomicWriteFailure{AtomicWriteFailure::Write, last_error()};
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    auto ec = last_error();
    ::unlink(temp.c_str());
    return AtomicWriteFailure{AtomicWriteFailure::Move, ec};
  }
  // Make the rename itself durable.
  sync_folder_of(target);
  return Unit{};
}

Result<Unit, AtomicStepFailure> write_file_atomically_strict(const std::filesystem::path& target,
                                                             const std::filesystem::path& temp,
                                                             std::string_view bytes, mode_t mode,
                                                             const AtomicFaultHook& fault, bool sync_folder) {
  auto staged = [&](AtomicStep step) -> std::error_code { return fault ? fault(step) : std::error_code{}; };
  // ec arrives already evaluated, so the close and unlink here cannot change the reported cause.
  // Pass -1 once the descriptor is closed, or a number reused by another thread could be closed.
  auto failed = [&](AtomicStep step, std::error_code ec, int fd) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return AtomicStepFailure{step, ec};
  };

  if (auto ec = staged(AtomicStep::Create)) return AtomicStepFailure{AtomicStep::Create, ec};
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  // The name may belong to another writer: it is not ours to remove.
  if (fd < 0) return AtomicStepFailure{AtomicStep::Create, last_error()};
  // The creation mode is narrowed by the umask only; make it exact.
  ::fchmod(fd, mode);

  if (auto ec = staged(AtomicStep::Write)) return failed(AtomicStep::Write, ec, fd);
  if (!write_all(fd, bytes)) return failed(AtomicStep::Write, last_error(), fd);

  if (auto ec = staged(AtomicStep::Sync)) return failed(AtomicStep::Sync, ec, fd);
  if (::fsync(fd) != 0) return failed(AtomicStep::Sync, last_error(), fd);
  if (::close(fd) != 0 && errno != EINTR) return failed(AtomicStep::Sync, last_error(), -1);

  if (auto ec = staged(AtomicStep::Move)) return failed(AtomicStep::Move, ec, -1);
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(AtomicStep::Move, last_error(), -1);
  if (sync_folder) sync_folder_of(target);
  return Unit{};
}

}  // namespace kavi::platform
