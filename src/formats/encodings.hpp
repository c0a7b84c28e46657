// Decoders of the WHATWG Encoding Standard for the encodings writers' files come in: UTF-8,
// UTF-16LE, UTF-16BE and GBK (whose decoder also reads the four-byte GB18030 sequences).
// None of them fails or looks at a byte-order mark; malformed input becomes U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavi::formats {

void append_utf8(std::string& out, std::uint32_t code_point);

std::string decode_utf8(std::string_view bytes);
// `odd_byte_is_error`: the standard's decoder answers an odd last byte with U+FFFD; the legacy
// Word reader takes bytes in pairs and lets a last odd byte fall away.
std::string decode_utf16le(std::string_view bytes, bool odd_byte_is_error = true);
std::string decode_utf16be(std::string_view bytes, bool odd_byte_is_error = true);

std::string decode_gbk(std::string_view bytes);

// `bytes` cut into at most `parts` pieces of about the same length that decode as GBK one by one
// exactly as the whole does (how decode_gbk shares a long text among threads).
std::vector<std::string_view> gbk_parts(std::string_view bytes, std::size_t parts);

}  // namespace kavi::formats
