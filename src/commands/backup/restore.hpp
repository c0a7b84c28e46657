// Restoring a backup archive: the settings merged into or replacing the current ones, the
// browser-storage data handed back, and each chosen project unpacked below its folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/backup/inputs.hpp"
#include "formats/zip/zip_reader.hpp"
#include "platform/result.hpp"

namespace kavi::backup {

// Called with a project's folder before its vector-index folder is replaced, so the running
// store closes its files first. The composition root installs it.
void set_index_releaser(std::function<void(const std::string& project)> release);

// The first components below "projects/{id}/" that a restore writes.
bool is_section_root(std::string_view first_component);

// The components of an entry's relative path below the base, after the path check: "." and
// empty pieces dropped, ".." taken back. Fails with one of the two path-check texts.
Result<std::vector<std::string>> check_entry_path(const std::string& entry_name, std::string_view relative);

// Ceilings of one restore, checked against what the archive declares before anything is written
// and again against what actually inflates while it streams.
inline constexpr std::uint64_t kMaxRestoreEntries = 200'000;                  // entries in one archive
inline constexpr std::uint64_t kMaxRestoreEntryBytes = 0xFFFF'FFFFull;        // one file: the archive format's own limit
inline constexpr std::uint64_t kMaxRestoreTotalBytes = 16ull << 30;           // all files of one restore: 16 GiB
inline constexpr std::uint64_t kMaxRestoreRatio = 200;                        // inflated : compressed, per file...
inline constexpr std::uint64_t kRatioFloorBytes = 1ull << 20;                 // ...of more than 1 MiB
inline constexpr std::uint64_t kRestoreRatioSlackBytes = 64ull << 20;         // whole restore: 200 x archive + 64 MiB
inline constexpr const char* kKnowledgeFolder = "KZ";

// What a restore may still inflate: the smaller of 16 GiB and 200 times the archive's size plus
// 64 MiB. Shared by the projects of one restore.
struct RestoreBudget {
  std::uint64_t bytes_left = kMaxRestoreTotalBytes;
  std::string ceiling_text = "16 GiB";
  static RestoreBudget for_archive(std::uint64_t archive_bytes);
};

// Unpacks every entry under `prefix` into `target` (an existing folder) without following any
// link; entries outside the section roots are skipped with a warning naming `project_name`, and
// the archive's "wiki" lands in "KZ". Nothing is replaced until every file has been written beside
// its target and found to inflate to exactly its declared size and CRC-32: a failure leaves every
// file that was there as it was. The vector-index folder is unpacked beside the old one and
// swapped in whole.
Result<std::uint64_t> extract_zip_subtree(const formats::ZipArchive& zip, const std::string& prefix,
                                          const std::string& target, const std::string& project_name,
                                          std::vector<std::string>& warnings, RestoreBudget& budget);

void merge_json_objects(json& target, const json& source);
Result<json> read_current_app_state(const std::filesystem::path& path, json archive_value, bool replace_whole);

ImportResult restore_backup_zip(const ImportParams& params, const std::filesystem::path& app_dir);
ImportResult run_import_backup(const ImportParams& params);

}  // namespace kavi::backup
