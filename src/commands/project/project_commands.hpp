// The six project commands, callable without the dispatcher.
#pragma once

#include <string>

#include "commands/project/layout.hpp"

namespace kavi::project {

// Throws CommandError when the folder is refused; validation may add missing files to an accepted
// one.
ProjectInfo open_project(const std::string& path);
ProjectInfo create_project(const std::string& name, const std::string& path);
// Callers must go on with the returned path, as the old one is gone.
ProjectInfo rename_project(const std::string& path, const std::string& name);
std::string save_project_cover(const std::string& path, const std::string& source);
void open_project_folder(const std::string& path);
void move_project_to_system_trash(const std::string& path);

}  // namespace kavi::project
