// Address patterns of the plugin scopes, and the safe way to name an address in a message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavi::plugins {

// Glob match: '*' (and '**') stand for any run of characters, '/' included; everything else
// matches itself, letters without regard to case.
bool glob_match(std::string_view pattern, std::string_view text);

// The scheme of an address in lower case ("" when it has none).
std::string url_scheme(std::string_view url);

// An address fit for a message or a log: scheme, host, port and path, without user
// information, query string or fragment (keys travel there). "" when the address cannot be parsed.
std::string redacted_url(std::string_view url);

// Whether `url` matches an entry {"url": pattern} of `allow` and none of `deny`. Entries that
// are not such objects match nothing. An http or https address without a host matches nothing.
bool url_in_scope(std::string_view url, const std::vector<nlohmann::json>& allow,
                  const std::vector<nlohmann::json>& deny);

}  // namespace kavi::plugins
