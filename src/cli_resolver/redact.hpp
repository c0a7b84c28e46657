// Agent error output that reaches a log or the user: lines that may carry a credential are
// hidden, URL query strings (where keys often travel) are cut.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavi::cli_resolver {

inline constexpr std::string_view kHiddenText = "[敏感内容已隐藏]";

// True when the line's ASCII-lower-case form names an authorization header, a bearer token, an
// API key, a token or an "sk-" key.
bool looks_secret(std::string_view line);
// One log line: a secret-looking line becomes the hidden text; query strings of http(s)
// addresses become "?" followed by the hidden text.
std::string redact_log_line(std::string_view line);
// At most 8 non-empty trimmed lines, secrets hidden, each cut to 500 characters, joined with
// " | "; nothing when no line is left.
std::optional<std::string> summarize_stderr_lines(std::string_view text);

}  // namespace kavi::cli_resolver
