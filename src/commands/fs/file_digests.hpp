// file_digests: the SHA-256 of many files of one project in one call. A page that keys its caches
// by the digests of a book's chapters would otherwise carry every chapter's text across the
// bridge only to hash it and throw it away.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavi::fs {

// One entry per path, in the order given: {path, sha256} — the lower-case hex digest of the UTF-8
// text read_files answers for that path, so a page hashing the text it read gets the same value —
// or {path, error}, with read_files' confinement and errors. Only what fails read_files as a whole
// (a bad project folder, too many paths) fails the call.
// The lower-case hex SHA-256 of `bytes`, as file_digests and the copy entries of a batched write
// compare them with the page's.
std::string sha256_hex(std::string_view bytes);

nlohmann::json file_digests(const std::string& project_path, const std::vector<std::string>& paths);

}  // namespace kavi::fs
