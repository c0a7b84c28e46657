// The bridge's own files under the home folder: private folders, files only the user can read,
// and reads of the user's start-up and login files that never follow a link out of home.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kavi::cursor_cli {

// Creates the folder with its missing parents (new ones 0700) and makes the folder itself 0700.
// A folder that is a link is refused. The failure is the system's error text.
Result<Unit> make_private_dir(const std::string& path);

// The whole file when it is a regular file whose real place lies inside the real home folder;
// nothing for a missing, unreadable or outside file (a link pointing out of home counts as
// outside).
std::optional<std::string> read_file_inside_home(const std::string& home, const std::string& path);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::string& path);

// Replaces the file in one step (temporary file beside it, flushed, then renamed), with `mode`.
// The failure is the system's error text.
Result<Unit> write_private_file(const std::string& path, std::string_view bytes, unsigned mode = 0600);

}  // namespace kavi::cursor_cli
