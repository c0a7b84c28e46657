// Two folder names of a project changed over time (".virelle" is now ".kavi", "wiki" is now
// "KZ"), and the page still addresses the knowledge folder as "wiki/". Paths coming in are
// mapped to what is on disk; paths going out write "KZ" back as "wiki".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavi::files {

// Whether a path exists (links followed); unreadable metadata counts as missing.
bool path_exists(const std::string& path);

using ExistsFn = std::function<bool(const std::string&)>;

// Replaces every "/"-separated segment equal to `legacy` by `current`; nothing when none is.
std::optional<std::string> replace_path_segment(std::string_view path, std::string_view legacy,
                                                std::string_view current);

// The path a file command works with ("\" is an ordinary character); the renamed form wins when it exists
// or when neither form exists; the path as received only when it alone exists. When the path
// runs through a project folder (one holding schema.md, .kavi, .virelle or .novel), only the
// segments inside that project are renamed, so a folder named "wiki" above a project is kept.
std::string map_legacy_project_path(std::string_view path);
std::string map_legacy_project_path(std::string_view path, const ExistsFn& exists);

// Renames root/legacy to root/current when the first exists and nothing is at the second (the
// old folder then stays where it is); gives whether it renamed. Throws CommandError
// "迁移目录 '{}' 到 '{}' 失败：{}".
bool migrate_legacy_folder(const std::string& root, const std::string& legacy, const std::string& current);

// The text a path found on disk goes back to the page as: "/" separators, "KZ" as "wiki".
std::string entry_path_text(const std::filesystem::path& p);
std::string entry_path_text_of(std::string_view text);

}  // namespace kavi::files
