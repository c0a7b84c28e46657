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

bool write_all(int fd, std::string_view bytes) { return !write_fd_all(fd, bytes); }

}  // namespace

void sync_folder_of(const std::filesystem::path& target) {
  auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::filesystem::path temp_path_beside(const std::filesystem::path& target, std::string_view fallback) {
  std::string name = target.has_filename() ? utf8_lossy(target.filename().string()) : std::string(fallback);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return target.parent_path() / ("." + name + "." + std::to_string(ns) + ".tmp");
}

std::optional<AtomicWriteFailure> write_file_atomically(const std::filesystem::path& target,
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
  if (::close(fd) != 0 && errno != EINTR) return AtomicWriteFailure{AtomicWriteFailure::Write, last_error()};
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    auto ec = last_error();
    ::unlink(temp.c_str());
    return AtomicWriteFailure{AtomicWriteFailure::Move, ec};
  }
  // Make the rename itself durable.
  sync_folder_of(target);
  return std::nullopt;
}

std::optional<AtomicStepFailure> write_file_atomically_strict(const std::filesystem::path& target,
                                                              const std::filesystem::path& temp,
                                                              std::string_view bytes, mode_t mode,
                                                              const AtomicFaultHook& fault) {
  auto staged = [&](AtomicStep step) -> std::error_code { return fault ? fault(step) : std::error_code{}; };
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
  sync_folder_of(target);
  return std::nullopt;
}

}  // namespace kavi::platform
