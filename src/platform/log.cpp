#include "platform/log.hpp"

#include "platform/fd_io.hpp"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace kavi {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // C1 controls (U+0080–U+009F) act as escape introducers on some terminals too.
    bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c >= 0x20 && c != 0x7F && !c1) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c1) c = static_cast<unsigned char>(text[++i]);
    out += c1 ? "\\u00" : "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

void log_line(std::string_view line) {
  std::string buf = escape_log_text(line);
  buf.push_back('\n');
  // A failed write means there is nowhere to log to; the caller still goes on.
  (void)platform::write_fd_all(STDERR_FILENO, buf);
}

}  // namespace kavi
