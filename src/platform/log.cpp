#include "platform/log.hpp"

#include "platform/fd_io.hpp"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace kavi {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

namespace {

// The code point of a three-byte sequence (or U+061C's two) that splits a line or reorders what a
// reader sees: line and paragraph separators, and the bidirectional controls. 0 for anything else.
unsigned invisible_control(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  if (at(i) == 0xD8 && i + 1 < text.size() && at(i + 1) == 0x9C) return 0x061C;
  if (at(i) != 0xE2 || i + 2 >= text.size()) return 0;
  unsigned cp = ((at(i) & 0x0Fu) << 12) | ((at(i + 1) & 0x3Fu) << 6) | (at(i + 2) & 0x3Fu);
  if ((at(i + 1) & 0xC0) != 0x80 || (at(i + 2) & 0xC0) != 0x80) return 0;
  bool hidden = cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
  return hidden ? cp : 0;
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0xD8) {
      if (unsigned cp = invisible_control(text, i)) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 15]);
        i += cp == 0x061C ? 1 : 2;
        continue;
      }
    }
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
