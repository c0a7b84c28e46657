// Agent output that reaches a log or the user: lines that may carry a credential are hidden, URL
// query strings (where keys often travel) are cut, Cursor keys and the values after a "key=" are
// hidden in place, and every secret the program knows by value (the settings' keys, the Cursor
// credentials handed to children, the proxy's access key) is hidden wherever it appears.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavi::cli_resolver {

inline constexpr std::string_view kHiddenText = "[敏感内容已隐藏]";
// Shorter secrets are not hidden by value: a short value would blank ordinary words.
inline constexpr std::size_t kMinSecretValueBytes = 8;

// The secrets known by value, kept in named groups ("settings", "cursor-credentials", ...):
// setting a group replaces what it held before. Values are trimmed; blank and short ones are
// dropped. Safe from any thread.
void set_known_secrets(std::string_view group, const std::vector<std::string>& values);

// True when the line's ASCII-lower-case form names an authorization header, a bearer token, an
// API key, a token or an "sk-" key.
bool looks_secret(std::string_view line);
// The line with known secret values, Cursor keys ("crsr_…", "key_…") and the value after a
// name ending in "key" followed by "=" or ":" each replaced by the hidden text; nothing else
// changes.
std::string hide_secret_values(std::string_view line);
// One log line: a secret-looking line becomes the hidden text; otherwise secret values are hidden
// in place and query strings of http(s) addresses become "?" followed by the hidden text.
std::string redact_log_line(std::string_view line);
// A text of several lines (an agent's whole output) redacted line by line; line feeds are kept.
std::string redact_text(std::string_view text);
// At most 8 non-empty trimmed lines, secrets hidden, each cut to 500 characters, joined with
// " | "; nothing when no line is left.
std::optional<std::string> summarize_stderr_lines(std::string_view text);

}  // namespace kavi::cli_resolver
