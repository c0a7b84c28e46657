// A JSON reader for documents that come from archives: one value and nothing but white space
// after it, no key twice in one object ("duplicate field `k`"), at most 128 levels of nesting.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/json_read.hpp"
#include "platform/result.hpp"

namespace kavi::backup {

inline constexpr std::size_t kMaxJsonDepth = 128;

Result<json> parse_strict_json(std::string_view text);

// Where each value of a parsed document ends, as serde-style "line L column C" (1-based line, the
// column counting the bytes read on that line), keyed by the value's node in the tree.
using ValuePositions = std::map<const json*, std::string>;
// The same parse, also filling `positions` for the tree it answers; a duplicate key's message
// names the place after that key.
Result<json> parse_strict_json(std::string_view text, ValuePositions& positions, json& tree);

// While alive, record readers add " at line L column C" to the field errors they raise for nodes
// of `positions` (the manifest's rule); argument records, which have no text, get none.
class PositionScope {
 public:
  explicit PositionScope(const ValuePositions& positions);
  ~PositionScope();
  PositionScope(const PositionScope&) = delete;
  PositionScope& operator=(const PositionScope&) = delete;
};
// The place of a node while a scope is alive, or nothing.
const std::string* position_of(const json& node);

// The JSON reader's message without the text it last read: settings documents hold secrets, and
// the message reaches warnings and the page.
std::string json_error_text(std::string_view message);

}  // namespace kavi::backup
