/*
 * Loops over write(2), moving past the bytes taken each time; an empty buffer makes no call and
 * succeeds, and EINTR repeats with nothing moved.
 */
#include "platform/fd_io.hpp"

#include <cerrno>

#include <unistd.h>

namespace kavi::platform {

std::error_code write_fd_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace kavi::platform
