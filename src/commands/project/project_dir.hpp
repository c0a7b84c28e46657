// Routines the project commands share: splitting a project path into parent and name, moving a
// legacy sub-folder to its current name, the rules for a project's name, and the stricter test
// used before a project folder is renamed or thrown away.
#pragma once

#include <optional>
#include <string>

namespace kavi::project {

struct ProjectDir {
  std::string parent;
  std::string name;
};

// Maps the path, validates the folder, and splits it. Throws CommandError.
ProjectDir resolve_project_dir(const std::string& path);

// As resolve_project_dir, for commands that move or remove the whole folder: the folder must
// really be a project (schema.md with a knowledge folder, or a project identity file) and must
// not be the root or the home folder; nothing is written to a folder that fails this.
ProjectDir resolve_project_dir_strict(const std::string& path);

// Unicode white space trimmed from both ends.
std::string trim_unicode_space(const std::string& s);

// Whether a (trimmed) name may name a project folder: not empty, not "." or "..", no path or
// reserved characters, no control characters.
bool is_valid_project_name(const std::string& name);

// Whether `a` and `b` name the same entry, as on a file system that ignores letter case.
bool same_entry(const std::string& a, const std::string& b);

}  // namespace kavi::project
