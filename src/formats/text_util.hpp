// Small text helpers shared by the document readers.
#pragma once

#include <string>
#include <string_view>

namespace kavi::formats {

// Unicode White_Space (ideographic space U+3000 included, which Chinese texts indent with).
bool is_white_space(char32_t c);

// Trims Unicode white space from both ends of UTF-8 text.
std::string_view trim(std::string_view utf8);
inline bool is_blank(std::string_view utf8) { return trim(utf8).empty(); }

// The seven references the plain-text walks of XML decode, in one left-to-right pass.
std::string decode_xml_entities(std::string_view text);

// "|" becomes "\|"; with `line_feeds` a line feed becomes "<br>" so a cell stays on its row.
std::string escape_cell(std::string_view text, bool line_feeds);

// Appends a Markdown table: first row, separator line of `width` columns, further rows, then "\n".
void append_table_row(std::string& out, const std::string* cells, std::size_t count);
void append_separator(std::string& out, std::size_t width);

}  // namespace kavi::formats
