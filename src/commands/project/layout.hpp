// What a novel project folder holds when it is made, and when an existing folder counts as one.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kavi::project {

struct ProjectInfo {
  std::string name;
  std::string path;  // "\" turned into "/"
};
nlohmann::json to_json(const ProjectInfo& p);

// Makes the folder `name` in the parent folder `path` with its layout and seed files.
ProjectInfo create_project_layout(const std::string& name, const std::string& path);

// Accepts a folder as a project (adding a short schema.md and an empty KZ when missing) or
// throws CommandError with the reason.
void validate_project_folder(const std::string& path);

// Creates the parent folders of `file` and writes `text` over whatever it held.
void write_seed_file(const std::string& file, std::string_view text);

}  // namespace kavi::project
