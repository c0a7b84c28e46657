// RESOURCE_DIR: the program's resource folder, set once at start-up.
#pragma once

#include <optional>
#include <string>

namespace kavi {

// Stores the folder unless one is already stored (the first value wins).
void set_resource_dir(const std::string& dir);
std::optional<std::string> resource_dir();

// Where installed resources live: <prefix>/share/kavi-writer beside a bin/ folder, or the
// executable's own folder in a build tree. Nothing when the executable path is unreadable.
std::optional<std::string> resolve_resource_dir();

}  // namespace kavi
