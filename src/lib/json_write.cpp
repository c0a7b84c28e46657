/*
 * Appends a quoted and escaped JSON string to a buffer in one pass, copying each stretch between
 * escaped bytes as a block. Broken UTF-8 is mended before the pass starts.
 */
#include "lib/json_write.hpp"

#include "platform/utf8.hpp"

namespace kavi {

void append_json_string(std::string& out, std::string_view s, bool escape_delete) {
  static const char* hex = "0123456789abcdef";
  std::string fixed;
  if (!is_valid_utf8(s)) {
    fixed = utf8_lossy(s);
    // `s` now views `fixed`, which is declared outside this block so that it lives until the last
    // append.
    s = fixed;
  }
  out.push_back('"');
  std::size_t run = 0;  // start of the pending stretch that needs no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && !(escape_delete && c == 0x7f)) continue;
    // For `a"b` this writes `a` at i = 1 and moves `run` to 2; the escape follows, and the append
    // after the loop writes `b`.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

}  // namespace kavi
