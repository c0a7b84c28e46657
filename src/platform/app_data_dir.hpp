// The application data folder: $XDG_DATA_HOME/com.tarnwick.writer, or
// ~/.local/share/com.tarnwick.writer when XDG_DATA_HOME is unset or not absolute.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "platform/result.hpp"

namespace kavi::platform {

inline constexpr const char* kAppIdentifier = "com.tarnwick.writer";

// Resolves the folder without creating it; a failure says which variable is missing or unusable.
Result<std::filesystem::path> app_data_dir();

// Creates a folder and its missing ancestors, each new one with mode 0700 (settings and browser
// storage under it hold secrets). Existing folders keep their mode.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Test seam: replaces the resolution (nullptr restores the environment-based one).
void set_app_data_dir_resolver(std::function<Result<std::filesystem::path>()> resolver);

}  // namespace kavi::platform
