// Replacing a file so that readers see the old bytes or the new, never a mixture, and a crash
// leaves one of the two on disk: temporary file beside the target, flush, rename, flush the folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "platform/result.hpp"

namespace kavi::platform {

struct AtomicWriteFailure {
  enum Stage { Write, Move } stage;  // writing the temporary file, or moving it onto the target
  std::error_code error;
};

// `temp` must lie in the target's folder. A failed move removes the temporary file; a failed
// write leaves it for the caller (some callers report it). `mode` applies to a new file.
Result<Unit, AtomicWriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                       const std::filesystem::path& temp, std::string_view bytes,
                                                       mode_t mode = 0644);

// The steps of one strict atomic write, in order.
enum class AtomicStep { Create, Write, Sync, Move };

struct AtomicStepFailure {
  AtomicStep step;
  std::error_code error;
};

// Consulted before each step; an error makes that step fail as if the system had reported it.
// Only tests install one (permission and disk failures cannot be staged for root).
using AtomicFaultHook = std::function<std::error_code(AtomicStep)>;

// Like write_file_atomically, for files whose loss matters most: the temporary file must be new
// (a name in use is never truncated), a failed flush fails the write, and every failure after
// the temporary file exists removes it. The folder is flushed after the move, unless the caller
// writes several files into one folder and flushes it once after the last move (sync_folder_of).
Result<Unit, AtomicStepFailure> write_file_atomically_strict(const std::filesystem::path& target,
                                                             const std::filesystem::path& temp,
                                                             std::string_view bytes, mode_t mode,
                                                             const AtomicFaultHook& fault = {},
                                                             bool sync_folder = true);

// Makes a rename into the target's folder durable (best effort).
void sync_folder_of(const std::filesystem::path& target);

// The endings of this program's temporary files: a file written beside its target, a backup
// archive being written, an exported work being written.
inline constexpr std::string_view kTempSuffix = ".tmp";
inline constexpr std::string_view kBackupTempSuffix = ".backup.tmp";
inline constexpr std::string_view kExportTempSuffix = ".export.tmp";

// ".<name>.<stamp>" followed by `suffix` (one of the three above). The name is cut at a character
// boundary so that the whole stays within a file name's 255 bytes: a target whose own name is
// near that length is still written through its temporary file.
std::string temp_file_name(std::string_view name, std::int64_t stamp, std::string_view suffix);

// ".<name>.<nanoseconds>.tmp" beside the target ("fallback" when the path has no file name).
std::filesystem::path temp_path_beside(const std::filesystem::path& target, std::string_view fallback);

// Whether a file name is exactly one temp_file_name gives for a nanosecond stamp (19 digits, from
// 2001 to 2286), with any of the three endings: a writer's own ".notes.2023.tmp" is not ours.
bool is_temp_file_name(std::string_view name);

// Removes temporary files of ours that a killed writer left in `folder` (and its subfolders when
// `recursive`; links are never followed): regular files named as is_temp_file_name knows them,
// owned by `owner`, last changed at least `min_age` ago. Gives how many were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder, std::chrono::seconds min_age,
                                    bool recursive, uid_t owner);

}  // namespace kavi::platform
