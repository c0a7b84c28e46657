#include <fmt/format.h>

#include "formats/encodings.hpp"
#include "formats/file_bytes.hpp"
#include "formats/text_routines.hpp"
#include "platform/utf8.hpp"

namespace kavi::formats {

std::string decode_text_bytes(std::string_view bytes) {
  if (bytes.empty()) return {};
  bool utf8_bom = bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF";
  if (utf8_bom && is_valid_utf8(bytes.substr(3))) return std::string(bytes.substr(3));
  if (is_valid_utf8(bytes)) return std::string(bytes);
  if (utf8_bom) return decode_utf8(bytes.substr(3));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16le(bytes.substr(2));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16be(bytes.substr(2));
  return decode_gbk(bytes);
}

TextResult read_text_file_lossy(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes.ok) {
    return TextResult::failure(fmt::format("Failed to read text file '{}': {}", path, bytes.error));
  }
  // Text that is UTF-8 already is handed on as read: a novel is tens of megabytes.
  if (is_valid_utf8(bytes.bytes) && !std::string_view(bytes.bytes).starts_with("\xEF\xBB\xBF"))
    return TextResult::success(std::move(bytes.bytes));
  return TextResult::success(decode_text_bytes(bytes.bytes));
}

}  // namespace kavi::formats
