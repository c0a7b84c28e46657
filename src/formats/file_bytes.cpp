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
  return fmt::format("'{}' holds too much {} to read: more than {} MB", path, what, limit >> 20);
}

FileBytes read_file_bytes(const std::string& path, std::uint64_t max_bytes) {
  FileBytes out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = system_error_text(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = system_error_text(errno);
    ::close(fd);
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.error = system_error_text(EISDIR);
    ::close(fd);
    return out;
  }
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    out.too_large = true;
    ::close(fd);
    return out;
  }
  if (S_ISREG(st.st_mode)) out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = system_error_text(errno);
      ::close(fd);
      out.bytes.clear();
      return out;
    }
    if (n == 0) break;
    if (out.bytes.size() + static_cast<std::uint64_t>(n) > max_bytes) {
      // A file that grows while read, or a device without a size.
      out.too_large = true;
      out.bytes.clear();
      ::close(fd);
      return out;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.ok = true;
  return out;
}

}  // namespace kavi::formats
