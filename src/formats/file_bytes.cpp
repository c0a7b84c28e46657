/*
 * Reads a whole file into memory under a byte limit and words the errors for it. A regular file
 * over the limit is refused by its reported size before any byte is read. The read loop checks the
 * limit again for each block, which also covers pipes and devices. After a failed read the
 * caller's buffer may hold part of the file.
 */
#include "formats/file_bytes.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kavi::formats {

std::string system_error_text(int error) { return std::strerror(error); }

std::string too_large_message(const std::string& path, std::uint64_t limit, const char* what) {
  // The shift rounds down to whole units of 1048576 bytes: a limit of 5767168 is shown as 5 MB.
  return fmt::format("'{}' holds too much {} to read: more than {} MB", path, what, limit >> 20);
}

Done read_file_bytes_into(std::string& bytes, const std::string& path, std::uint64_t max_bytes, std::string_view what) {
  bytes.clear();
  auto failed = [&](int error) { return fail(fmt::format("Failed to read {} '{}': {}", what, path, system_error_text(error))); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int error = errno;
    ::close(fd);
    return failed(error);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    // Opening a directory for reading succeeds, so it is turned away here.
    return failed(EISDIR);
  }
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return fail(too_large_message(path, max_bytes));
  }
  if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return failed(error);
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::uint64_t>(n) > max_bytes) {
      // A file that grows while read, or a device without a size.
      ::close(fd);
      return fail(too_large_message(path, max_bytes));
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return done();
}

Result<std::string> read_file_bytes(const std::string& path, std::uint64_t max_bytes, std::string_view what) {
  std::string bytes;
  auto read = read_file_bytes_into(bytes, path, max_bytes, what);
  if (!read) return fail(read.error());
  return bytes;
}

}  // namespace kavi::formats
