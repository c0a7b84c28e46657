// Replacing a file so that readers see the old bytes or the new, never a mixture, and a crash
// leaves one of the two on disk: temporary file beside the target, flush, rename, flush the folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace kavi::platform {

struct AtomicWriteFailure {
  enum Stage { Write, Move } stage;  // writing the temporary file, or moving it onto the target
  std::error_code error;
};

// `temp` must lie in the target's folder. A failed move removes the temporary file; a failed
// write leaves it for the caller (some callers report it). `mode` applies to a new file.
std::optional<AtomicWriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                        const std::filesystem::path& temp, std::string_view bytes,
                                                        mode_t mode = 0644);

// ".<name>.<nanoseconds>.tmp" beside the target ("fallback" when the path has no file name).
std::filesystem::path temp_path_beside(const std::filesystem::path& target, std::string_view fallback);

}  // namespace kavi::platform
