// The decoders of encodings.hpp as walks that hand each code point to a callable, so that a
// reader can clean or count the text without building it first. decode_utf8 and its siblings
// are these walks feeding append_utf8; there is one decoder per encoding.
#pragma once

#include <cstdint>
#include <string_view>

#include "formats/gb18030_index.hpp"

namespace kavi::formats::detail {

inline constexpr char32_t kReplacement = 0xFFFD;

// Code point of a four-byte GB18030 pointer by the ranges index; 0 when the pointer has none.
std::uint32_t gb18030_ranges_code_point(std::uint32_t pointer);

// `odd_byte_is_error`: the standard's decoder ends an odd last byte with U+FFFD.
template <class Emit>
void utf16_each(std::string_view bytes, bool little_endian, bool odd_byte_is_error, Emit&& emit) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t pairs = bytes.size() / 2;
  std::uint32_t pending_high = 0;
  for (std::size_t k = 0; k < pairs; ++k, p += 2) {
    std::uint32_t unit = little_endian ? (p[0] | p[1] << 8) : (p[0] << 8 | p[1]);
    if (unit - 0xD800u >= 0x800u && !pending_high) {  // the common case: no surrogate in play
      emit(static_cast<char32_t>(unit));
      continue;
    }
    if (pending_high) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        emit(static_cast<char32_t>(0x10000 + ((pending_high - 0xD800) << 10) + (unit - 0xDC00)));
        pending_high = 0;
        continue;
      }
      emit(kReplacement);
      pending_high = 0;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      pending_high = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      emit(kReplacement);
    } else {
      emit(static_cast<char32_t>(unit));
    }
  }
  // A lone high surrogate or an odd byte at the end is one error, as the standard's decoder ends.
  if (pending_high || (odd_byte_is_error && bytes.size() % 2)) emit(kReplacement);
}

// The standard's UTF-8 decoder: a malformed sequence gives one U+FFFD for its longest valid
// prefix, and the byte that broke it is read again.
template <class Emit>
void utf8_each(std::string_view bytes, Emit&& emit) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::uint32_t cp = 0;
  int needed = 0, seen = 0;
  std::uint8_t lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < n;) {
    std::uint8_t b = s[i];
    if (needed == 0) {
      ++i;
      if (b <= 0x7F) {
        emit(static_cast<char32_t>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0xF;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x7;
      } else {
        emit(kReplacement);
      }
      continue;
    }
    if (b < lower || b > upper) {
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      emit(kReplacement);
      continue;  // the byte is read again as the start of a sequence
    }
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++seen;
    ++i;
    if (seen == needed) {
      emit(static_cast<char32_t>(cp));
      cp = 0;
      needed = seen = 0;
    }
  }
  if (needed) emit(kReplacement);
}

// The standard's gbk decoder, which is its gb18030 decoder.
template <class Emit>
void gbk_each(std::string_view bytes, Emit&& emit) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t b = s[i];
    if (b <= 0x7F) {
      emit(static_cast<char32_t>(b));
      ++i;
      continue;
    }
    if (b == 0x80) {
      emit(static_cast<char32_t>(0x20AC));
      ++i;
      continue;
    }
    if (b == 0xFF) {
      emit(kReplacement);
      ++i;
      continue;
    }
    // b is a lead byte 0x81..0xFE.
    if (i + 1 >= n) {
      emit(kReplacement);
      ++i;
      continue;
    }
    std::uint8_t b2 = s[i + 1];
    if (b2 >= 0x30 && b2 <= 0x39) {
      // Four-byte sequence: lead, digit, lead-range byte, digit.
      if (i + 2 >= n) {
        // End of input inside the sequence: one error for all that was buffered.
        emit(kReplacement);
        i = n;
        continue;
      }
      std::uint8_t b3 = s[i + 2];
      if (b3 < 0x81 || b3 > 0xFE) {
        // The second and third bytes are read again.
        emit(kReplacement);
        i += 1;
        continue;
      }
      if (i + 3 >= n) {
        emit(kReplacement);
        i = n;
        continue;
      }
      std::uint8_t b4 = s[i + 3];
      if (b4 < 0x30 || b4 > 0x39) {
        emit(kReplacement);
        i += 1;
        continue;
      }
      std::uint32_t pointer = (b - 0x81) * (10 * 126 * 10) + (b2 - 0x30) * (10 * 126) + (b3 - 0x81) * 10 + (b4 - 0x30);
      std::uint32_t cp = gb18030_ranges_code_point(pointer);
      emit(static_cast<char32_t>(cp ? cp : kReplacement));
      i += 4;
      continue;
    }
    std::uint32_t cp = 0;
    if ((b2 >= 0x40 && b2 <= 0x7E) || (b2 >= 0x80 && b2 <= 0xFE)) {
      std::uint32_t offset = b2 < 0x7F ? 0x40 : 0x41;
      cp = kGb18030Index[(b - 0x81) * 190 + (b2 - offset)];
    }
    if (cp) {
      emit(static_cast<char32_t>(cp));
      i += 2;
    } else {
      emit(kReplacement);
      // An ASCII trail byte is given back to the stream; any other is consumed with the lead.
      i += b2 <= 0x7F ? 1 : 2;
    }
  }
}

}  // namespace kavi::formats::detail
