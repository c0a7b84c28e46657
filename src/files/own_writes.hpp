// The program's own recent writes, so that a file watcher can tell them from the user's edits.
// A path is remembered for 4 seconds after the program writes it.
#pragma once

#include <chrono>
#include <string>

namespace kavi::files {

// Records `path` as written by the program now. Never fails.
void record_own_write(const std::string& path);
// The same routine under the name the backup and export code use.
inline void note_own_write(const std::string& path) { record_own_write(path); }

// The key a path is recorded under: canonical (the deepest existing ancestor made canonical for
// a path not yet there), "/" separators, lower case.
std::string own_write_key(const std::string& path);

// Whether the key of `path` is recorded and not yet expired at `now`.
bool is_own_write(const std::string& path, std::chrono::system_clock::time_point now);

}  // namespace kavi::files
