// Text from the operating system (paths, program output) is bytes; the page gets UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kavi {

// Every invalid UTF-8 sequence becomes U+FFFD, as a path with a broken name is shown.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace kavi
