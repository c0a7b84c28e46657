/*
 * Decodes by trying the strictest reading first: valid UTF-8, then a byte-order mark, and GBK for
 * whatever is left. A mark that was recognised does not appear in the text.
 */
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
  // The mark settles the encoding even when later bytes are damaged, so such a file does not fall
  // through to GBK.
  if (utf8_bom) return decode_utf8(bytes.substr(3));
  // Neither FF nor FE occurs in valid UTF-8, so the earlier tests cannot claim a file with a
  // UTF-16 mark.
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16le(bytes.substr(2));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16be(bytes.substr(2));
  return decode_gbk(bytes);
}

Result<std::string> read_text_file_lossy(const std::string& path) {
  auto bytes = read_file_bytes(path, std::numeric_limits<std::uint64_t>::max(), "text file");
  // Text that is UTF-8 already is handed on as read: a novel is tens of megabytes.
  if (!bytes || (is_valid_utf8(bytes.value()) && !std::string_view(bytes.value()).starts_with("\xEF\xBB\xBF")))
    return bytes;
  return decode_text_bytes(bytes.value());
}

}  // namespace kavi::formats
