#include "platform/log.hpp"

#include "platform/fd_io.hpp"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace kavi {

void log_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  // A failed write means there is nowhere to log to; the caller still goes on.
  (void)platform::write_fd_all(STDERR_FILENO, buf);
}

}  // namespace kavi
