// The desktop's recycle bin (the freedesktop Trash, through GIO).
#pragma once

#include <filesystem>

#include "platform/result.hpp"

namespace kavi::platform {

// Moves a file or a folder with everything in it to the trash. A failure is the writer's sentence:
// one when no trash can take the item at all (none on that file system, no GIO support), another
// when the trash exists but the move failed.
Done move_to_trash(const std::filesystem::path& p);

}  // namespace kavi::platform
