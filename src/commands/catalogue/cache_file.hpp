// The persisted catalogue of a project: one file per project in the program's cache folder
// ($XDG_CACHE_HOME/com.tarnwick.writer/catalogue/, never the writer's project folder), named by
// a hash of the project's real path and holding that path, so that a second open of the novel
// reads only the files whose size or time changed. Written whole through a temporary file that
// replaces the old one; a file that is damaged or belongs to another path is ignored (and then
// replaced by the next write), so a crash leaves the old cache, the new one, or a rebuilt one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "commands/catalogue/project_catalogue.hpp"
#include "platform/result.hpp"

namespace kavi::catalogue {

struct CachedCatalogue {
  std::map<std::string, Entry> entries;
  std::uint64_t version = 0;
};

// $XDG_CACHE_HOME (absolute) or ~/.cache, then com.tarnwick.writer/catalogue.
std::filesystem::path default_cache_dir();
std::filesystem::path cache_file_path(const std::filesystem::path& cache_dir, const std::filesystem::path& root);

std::string encode_cache(const std::filesystem::path& root, const std::map<std::string, Entry>& entries,
                         std::uint64_t version);
std::optional<CachedCatalogue> decode_cache(std::string_view bytes, const std::filesystem::path& root);

std::optional<CachedCatalogue> load_cache(const std::filesystem::path& cache_dir, const std::filesystem::path& root);
// A failed write says why (the catalogue goes on without it).
Done save_cache(const std::filesystem::path& cache_dir, const std::filesystem::path& root,
                const std::map<std::string, Entry>& entries, std::uint64_t version);

}  // namespace kavi::catalogue
