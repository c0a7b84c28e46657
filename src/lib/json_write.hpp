// Writing JSON text straight from values, for answers too large to build as a value tree.
#pragma once

#include <string>
#include <string_view>

namespace kavi {

// Appends `s` as a JSON string literal. Invalid UTF-8 becomes U+FFFD, as in every other answer.
// TOML's basic strings are written the same way, except that DEL must be escaped there too.
void append_json_string(std::string& out, std::string_view s, bool escape_delete = false);

}  // namespace kavi
