#include "platform/log.hpp"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace kavi {

void log_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  const char* p = buf.data();
  std::size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to log to; the caller still goes on
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace kavi
