// Calls with a binary body, as both bridges take them: the bytes raw, the other arguments as
// percent-encoded JSON in one field of the request ("X-Kavi-Args"), for a command that takes
// bytes (a BinaryArg) and no other.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/ipc.hpp"

namespace kavi::shell {

inline constexpr const char* kBinaryArgsField = "X-Kavi-Args";

// "%E4%B9%A6" → "书"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

// True when `command` takes a binary body.
bool takes_binary_body(std::string_view command);

// The arguments field read: a JSON object, or nothing for anything else.
std::optional<json> binary_call_args(std::string_view field);

// The window takes a binary call from the bridge's own script world only: the request carries the
// bridge's secret (`given`, null when absent), our page is the top frame, it is a POST, and the
// command takes bytes. The refusal's status and message, or nothing when the call may run.
struct BinaryCallRefusal {
  int status;
  std::string message;
};
std::optional<BinaryCallRefusal> window_binary_call_refusal(const char* given, std::string_view secret,
                                                            const char* page_uri, const char* method,
                                                            std::string_view command);

}  // namespace kavi::shell
