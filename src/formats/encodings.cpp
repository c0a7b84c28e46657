#include "formats/encodings.hpp"

#include <algorithm>

#include "formats/gb18030_index.hpp"

namespace kavi::formats {

namespace {
constexpr std::uint32_t kReplacement = 0xFFFD;

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Code point of a four-byte pointer by the ranges index; 0 when the pointer has none.
std::uint32_t ranges_code_point(std::uint32_t pointer) {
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

std::string decode_utf16(std::string_view bytes, bool little_endian, bool odd_byte_is_error) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  std::uint32_t pending_high = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    std::uint32_t unit = little_endian ? (byte_at(bytes, i) | byte_at(bytes, i + 1) << 8)
                                       : (byte_at(bytes, i) << 8 | byte_at(bytes, i + 1));
    if (pending_high) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((pending_high - 0xD800) << 10) + (unit - 0xDC00));
        pending_high = 0;
        continue;
      }
      append_utf8(out, kReplacement);
      pending_high = 0;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      pending_high = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  // A lone high surrogate or an odd byte at the end is one error, as the standard's decoder ends.
  if (pending_high || (odd_byte_is_error && i < bytes.size())) append_utf8(out, kReplacement);
  return out;
}
}  // namespace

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
  // The standard's decoder: a malformed sequence gives one U+FFFD for its longest valid prefix,
  // and the byte that broke it is read again.
  std::string out;
  out.reserve(bytes.size());
  std::uint32_t cp = 0;
  int needed = 0, seen = 0;
  std::uint8_t lower = 0x80, upper = 0xBF;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    std::uint8_t b = byte_at(bytes, i);
    if (needed == 0) {
      start = i;
      ++i;
      if (b <= 0x7F) {
        out += static_cast<char>(b);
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
        append_utf8(out, kReplacement);
      }
      continue;
    }
    if (b < lower || b > upper) {
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      append_utf8(out, kReplacement);
      continue;  // the byte is read again as the start of a sequence
    }
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++seen;
    ++i;
    if (seen == needed) {
      // Whole sequences are copied as they were, which equals re-encoding the code point.
      out.append(bytes.substr(start, i - start));
      cp = 0;
      needed = seen = 0;
    }
  }
  if (needed) append_utf8(out, kReplacement);
  return out;
}

std::string decode_utf16le(std::string_view bytes, bool odd_byte_is_error) {
  return decode_utf16(bytes, true, odd_byte_is_error);
}
std::string decode_utf16be(std::string_view bytes, bool odd_byte_is_error) {
  return decode_utf16(bytes, false, odd_byte_is_error);
}

std::u32string to_code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::uint8_t b = byte_at(s, i);
    std::uint32_t cp;
    int extra;
    if (b < 0x80) {
      cp = b;
      extra = 0;
    } else if (b < 0xE0) {
      cp = b & 0x1F;
      extra = 1;
    } else if (b < 0xF0) {
      cp = b & 0x0F;
      extra = 2;
    } else {
      cp = b & 0x07;
      extra = 3;
    }
    ++i;
    for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (byte_at(s, i) & 0x3F);
    out.push_back(cp);
  }
  return out;
}

std::string decode_gbk(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t b = byte_at(bytes, i);
    if (b <= 0x7F) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b == 0x80) {
      append_utf8(out, 0x20AC);
      ++i;
      continue;
    }
    if (b == 0xFF) {
      append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    // b is a lead byte 0x81..0xFE.
    if (i + 1 >= n) {
      append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    std::uint8_t b2 = byte_at(bytes, i + 1);
    if (b2 >= 0x30 && b2 <= 0x39) {
      // Four-byte sequence: lead, digit, lead-range byte, digit.
      if (i + 2 >= n) {
        // End of input inside the sequence: one error for all that was buffered.
        append_utf8(out, kReplacement);
        i = n;
        continue;
      }
      std::uint8_t b3 = byte_at(bytes, i + 2);
      if (b3 < 0x81 || b3 > 0xFE) {
        // The second and third bytes are read again.
        append_utf8(out, kReplacement);
        i += 1;
        continue;
      }
      if (i + 3 >= n) {
        append_utf8(out, kReplacement);
        i = n;
        continue;
      }
      std::uint8_t b4 = byte_at(bytes, i + 3);
      if (b4 < 0x30 || b4 > 0x39) {
        append_utf8(out, kReplacement);
        i += 1;
        continue;
      }
      std::uint32_t pointer = (b - 0x81) * (10 * 126 * 10) + (b2 - 0x30) * (10 * 126) + (b3 - 0x81) * 10 + (b4 - 0x30);
      std::uint32_t cp = ranges_code_point(pointer);
      append_utf8(out, cp ? cp : kReplacement);
      i += 4;
      continue;
    }
    std::uint32_t offset = b2 < 0x7F ? 0x40 : 0x41;
    std::uint32_t cp = 0;
    if ((b2 >= 0x40 && b2 <= 0x7E) || (b2 >= 0x80 && b2 <= 0xFE)) {
      std::uint32_t pointer = (b - 0x81) * 190 + (b2 - offset);
      cp = kGb18030Index[pointer];
    }
    if (cp) {
      append_utf8(out, cp);
      i += 2;
    } else {
      append_utf8(out, kReplacement);
      // An ASCII trail byte is given back to the stream; any other is consumed with the lead.
      i += b2 <= 0x7F ? 1 : 2;
    }
  }
  return out;
}

}  // namespace kavi::formats
