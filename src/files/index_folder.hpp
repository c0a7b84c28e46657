// The folder inside a project's ".kavi" where the vector store keeps the project's tables. The
// store writes there; backups split ".kavi" on it and restore it as one piece.
#pragma once

namespace kavi::files {

inline constexpr const char* kIndexFolderName = "vector-index";

}  // namespace kavi::files
