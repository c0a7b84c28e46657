// Reading a whole file, with a ceiling where a format can make us hold too much.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kavi::formats {

// Ceilings on what one document may make us hold in memory. A small file must never be able to
// claim gigabytes: a deflate bomb, a legacy file of any size, a sheet of endless repeats.
inline constexpr std::uint64_t kMaxEntryBytes = 128ull << 20;      // one archive entry, uncompressed
inline constexpr std::uint64_t kMaxLegacyDocBytes = 128ull << 20;  // a legacy .doc file
inline constexpr std::uint64_t kMaxSheetCells = 2'000'000;         // cells of one sheet's used range

// The file's bytes. A failure says it whole: too_large_message past `max_bytes`, else
// "Failed to read {what} '{path}': {the system's text}".
[[nodiscard]] Result<std::string> read_file_bytes(const std::string& path,
                                                  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max(),
                                                  std::string_view what = "file");

// The same read into `out`, which is emptied first and keeps its capacity: a caller reading file
// after file into one buffer touches no fresh memory once it is large enough.
[[nodiscard]] Done read_file_bytes_into(std::string& out, const std::string& path,
                                        std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max(),
                                        std::string_view what = "file");

// The system's text for an errno value.
std::string system_error_text(int error);

// "'{path}' is too large to read: more than {n} MB" — the English text every cap answers with.
std::string too_large_message(const std::string& path, std::uint64_t limit, const char* what = "data");

}  // namespace kavi::formats
