// The desktop's recycle bin (the freedesktop Trash, through GIO).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kavi::platform {

struct TrashFailure {
  // True when no trash can take the item at all (none on that file system, no GIO support);
  // false when the trash exists but the move failed.
  bool unavailable = false;
  std::string error;
};

// Moves a file or a folder with everything in it to the trash.
std::optional<TrashFailure> move_to_trash(const std::filesystem::path& p);

}  // namespace kavi::platform
