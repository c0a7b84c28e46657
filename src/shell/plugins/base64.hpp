// Bytes travel to and from the page as standard Base64 text inside JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavi::plugins {

std::string base64_encode(std::string_view bytes);
// Nothing when the text is not standard Base64 (padding optional, no white space).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kavi::plugins
