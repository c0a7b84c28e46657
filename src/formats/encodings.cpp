#include "formats/encodings.hpp"

#include <algorithm>

#include "formats/decode_each.hpp"

namespace kavi::formats {

std::uint32_t detail::gb18030_ranges_code_point(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return 0xE7C7;
  const auto* begin = kGb18030Ranges;
  const auto* end = kGb18030Ranges + kGb18030RangeCount;
  // Last entry whose pointer is not above the one asked for.
  const auto* it = std::upper_bound(begin, end, pointer,
                                    [](std::uint32_t p, const std::uint32_t(&entry)[2]) { return p < entry[0]; });
  if (it == begin) return 0;
  --it;
  return (*it)[1] + pointer - (*it)[0];
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  detail::utf8_each(bytes, [&](char32_t c) { append_utf8(out, c); });
  return out;
}

std::string decode_utf16le(std::string_view bytes, bool odd_byte_is_error) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  detail::utf16_each(bytes, true, odd_byte_is_error, [&](char32_t c) { append_utf8(out, c); });
  return out;
}

std::string decode_utf16be(std::string_view bytes, bool odd_byte_is_error) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  detail::utf16_each(bytes, false, odd_byte_is_error, [&](char32_t c) { append_utf8(out, c); });
  return out;
}

std::string decode_gbk(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  detail::gbk_each(bytes, [&](char32_t c) { append_utf8(out, c); });
  return out;
}

}  // namespace kavi::formats
