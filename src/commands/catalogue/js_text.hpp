// The page's string rules (JavaScript's white space, line terminators, trim and Number()) over
// UTF-8 text, so that a fact the catalogue computes is the fact the page's own function gives.
// Text handed in is valid UTF-8; a code point stands for the one or two UTF-16 units the page sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavi::catalogue {

// The code point starting at `i` and its length in bytes (U+FFFD, 1 for a stray byte).
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len);
// The length of the code point that ends just before `end` (0 at the start).
std::size_t length_before(std::string_view s, std::size_t end);

// What a regular expression's \s matches.
bool is_js_space(char32_t c);
// Where `.` stops and `^`/`$` match in multi-line mode: \n, \r, U+2028, U+2029.
bool is_line_terminator(char32_t c);

// String.prototype.trim().
std::string_view js_trim(std::string_view s);
// The offset of the first code point at or after `i` that is not \s.
std::size_t skip_js_space(std::string_view s, std::size_t i);
// Whether a line terminator lies in [from, to).
bool has_line_terminator(std::string_view s, std::size_t from, std::size_t to);
// The offset of the first line terminator at or after `i` (s.size() when none).
std::size_t next_line_terminator(std::string_view s, std::size_t i);
// Whether offset `i` is where a multi-line `^` matches: the start, or just after a terminator.
bool at_line_start(std::string_view s, std::size_t i);

// Number(text) as the page computes it; NaN when the text is not a number.
double js_number(std::string_view text);

// value.replace(/^["']|["']$/g, ''): a leading and a trailing quote removed, each on its own.
std::string_view strip_loose_quotes(std::string_view v);

void append_utf8(std::string& out, char32_t c);

}  // namespace kavi::catalogue
