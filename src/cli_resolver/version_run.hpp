// "{program} --version" under a time limit, as both agent detections run it.
#pragma once

#include <chrono>
#include <string>

namespace kavi::cli_resolver {

struct VersionCheck {
  bool ok = false;
  std::string version;  // trimmed standard output, when ok
  std::string error;    // why not, otherwise
};

// `name` is how messages call the program ("claude", "codex"); `path` the resolved file.
VersionCheck run_version_check(const std::string& name, const std::string& path,
                               std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace kavi::cli_resolver
