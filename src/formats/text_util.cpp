/*
 * Trims, decodes and escapes text and lays out Markdown rows. Trimming works on whole code points,
 * while the other functions go byte by byte, which suits UTF-8 because the characters they look
 * for are ASCII and never occur inside a longer sequence.
 */
#include "formats/text_util.hpp"

#include <cstdint>

namespace kavi::formats {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {
// Decodes the code point starting at i (valid UTF-8 assumed; a stray byte counts as itself).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  // The lead byte tells how many bytes follow. For U+3000, stored as E3 80 80, two follow; E3
  // contributes 3, and two shifts by six bits give 0x3000.
  int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  if (c >= 0x80 && c < 0xC0) extra = 0;
  // A sequence cut off by the end of the text counts as a single byte, so the loop below does not
  // read past the end.
  if (i + extra >= s.size() + (extra ? 0 : 1)) extra = 0;
  char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  len = 1 + extra;
  return cp;
}
}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len;
    char32_t c = decode_at(s, start, len);
    if (!is_white_space(c)) break;
    start += len;
  }
  std::size_t end = s.size();
  // Bytes alone would mislead here: "à" is C3 A0, and its last byte read by itself would pass for
  // a no-break space.
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t k = end - 1;
    while (k > start && (static_cast<std::uint8_t>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t len;
    char32_t c = decode_at(s, k, len);
    if (!is_white_space(c)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string decode_xml_entities(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kRefs[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#10;", "\n"}, {"&#13;", ""},
  };
  std::string out;
  out.reserve(s.size());
  // Replacements are not scanned again, so an escaped ampersand followed by "lt;" yields the text
  // of a reference, not a "<". An ampersand that starts no known reference is copied.
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      bool matched = false;
      for (const auto& [ref, rep] : kRefs) {
        if (s.substr(i, ref.size()) == ref) {
          out += rep;
          i += ref.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    out += s[i++];
  }
  return out;
}

std::string escape_cell(std::string_view text, bool line_feeds) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '|') {
      out += "\\|";
    } else if (line_feeds && c == '\r') {
      // A carriage return and line feed together make one break, not two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "<br>";
    } else if (line_feeds && c == '\n') {
      out += "<br>";
    } else {
      out += c;
    }
  }
  return out;
}

// `cells` must point to at least `count` strings in a row. An empty cell keeps its place: "a" and
// "" give "| a |  |".
void append_table_row(std::string& out, const std::string* cells, std::size_t count) {
  out += "| ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += " | ";
    out += cells[i];
  }
  out += " |\n";
}

void append_separator(std::string& out, std::size_t width) {
  out += "|";
  for (std::size_t i = 0; i < width; ++i) out += " --- |";
  out += "\n";
}

}  // namespace kavi::formats
