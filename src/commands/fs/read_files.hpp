// read_files: many files of one project in one call. A page that gathers a whole novel would
// otherwise pay one bridge round trip per chapter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavi::fs {

struct ReadFilesLimits {
  std::size_t max_paths = 4096;
  std::uint64_t max_file_bytes = 16ull << 20;    // one file, as stored
  std::uint64_t max_total_bytes = 128ull << 20;  // all texts of one answer together
};

// One entry per path, in the order given: {path, text} or {path, error}. A path outside the
// project or a missing or unreadable file is an error of its own entry; only a bad project folder
// or too many paths fail the call. A file larger than one entry may be, and every entry past the
// total budget, carry `deferred: true` and the confined `readPath`: the caller reads those alone.
nlohmann::json read_files(const std::string& project_path, const std::vector<std::string>& paths,
                          const ReadFilesLimits& limits = {});

}  // namespace kavi::fs
