// "{program} --version" under a time limit, as both agent detections run it.
#pragma once

#include <chrono>
#include <string>

#include "platform/result.hpp"

namespace kavi::cli_resolver {

// The program's trimmed standard output, or a failure that says why not. `name` is how messages
// call the program ("claude", "codex"); `path` the resolved file.
Result<std::string> run_version_check(const std::string& name, const std::string& path,
                               std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace kavi::cli_resolver
