// Where the extracted text of a source document is kept between reads.
//
// Beside the source: "<folder>/.cache/<name>.txt". When that folder cannot be made, a private
// folder of ours under $XDG_CACHE_HOME (else ~/.cache) — never a shared /tmp folder, where another
// user could plant text that `read_file` would then answer for the user's own file.
//
// Each cache file starts with one record line naming the source, its size and its modification
// time; the cached text counts only while all three still match, so a restored older copy of a
// source, or another source of the same name, is never answered stale text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kavi::formats {

std::filesystem::path text_cache_path(const std::string& source);
std::filesystem::path fallback_cache_path(const std::string& source);

// The private folder that holds fallback cache files (created on demand, 0700, ours).
std::filesystem::path fallback_cache_dir();

}  // namespace kavi::formats
