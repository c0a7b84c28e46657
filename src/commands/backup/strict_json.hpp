// A JSON reader for documents that come from archives: one value and nothing but white space
// after it, no key twice in one object ("duplicate field `k`"), at most 128 levels of nesting.
#pragma once

#include <string_view>

#include "commands/backup/result.hpp"
#include "lib/json_read.hpp"

namespace kavi::backup {

inline constexpr std::size_t kMaxJsonDepth = 128;

Result<json> parse_strict_json(std::string_view text);

// The JSON reader's message without the text it last read: settings documents hold secrets, and
// the message reaches warnings and the page.
std::string json_error_text(std::string_view message);

}  // namespace kavi::backup
