// One program per settings folder, and the temporary work it must clean up after a kill.
//
// The program that starts first takes an advisory lock on "instance.lock" in the settings folder
// and holds it for its whole life; a second kavi-serve or kavi-writer on the same folder is told
// so and stops. Only the holder removes temporary files: those of the settings folder itself, and
// those it noted in "temp-work.json" before writing them elsewhere (an archive written beside the
// writer's chosen file, an exported work, a restore staged inside a novel's folder).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace kavi::app_state {

namespace fs = std::filesystem;

inline constexpr const char* kInstanceLockName = "instance.lock";
inline constexpr const char* kTempWorkName = "temp-work.json";

// Takes the lock of `folder` (created 0700 when missing) for the rest of the process. Done when
// this process holds it (now or already); else a failure with the Chinese text that tells the
// writer another program uses the folder.
Done claim_settings_folder(const fs::path& folder);
// Whether this process holds the lock of `folder`.
bool holds_settings_folder(const fs::path& folder);
// Test seam: lets go of the lock so that a test can claim it again.
void release_settings_folder_for_testing();

// The temporary work this program leaves outside the settings folder while it runs.
enum class TempWork {
  File,           // one temporary file (".{name}.{ns}.backup.tmp", ".{name}.{ns}.export.tmp")
  RestoreFolder,  // a novel's folder where a restore stages ".{name}.{ns}.tmp" files
};
// Noted before the work starts and struck when it ends (success or failure). Best effort: a
// settings folder that cannot be written only means nothing is noted.
void note_temp_work(TempWork kind, const std::string& path);
void end_temp_work(const std::string& path);

// Whether a file name is exactly one this program gives its temporary files: a dot, a name, a
// dot, a nanosecond stamp of 19 digits, and ".tmp", ".backup.tmp" or ".export.tmp".
bool is_own_temp_name(std::string_view name);

// At start-up, by the holder only: removes what killed programs left (the settings folder's own
// temporary files and everything noted) and strikes each note it dealt with; a note whose place
// cannot be reached now (a drive not mounted, a folder link that loops) stays for the next start.
// Gives how many files it removed.
std::size_t clean_temp_work(const fs::path& folder);

}  // namespace kavi::app_state
