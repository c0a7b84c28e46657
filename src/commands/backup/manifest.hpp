// "manifest.json" of a backup archive: writing it, reading it by the strict rules, the summary
// that previews an archive, and the shared steps that open an archive and read one entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/backup/inputs.hpp"
#include "formats/zip/zip_reader.hpp"
#include "platform/result.hpp"

namespace kavi::backup {

// The manifest and the two global documents are small; anything larger is not ours.
inline constexpr std::uint64_t kMaxGlobalEntryBytes = 64ull << 20;
inline constexpr const char* kManifestName = "manifest.json";
inline constexpr const char* kAppVersion = "4.0.4";

// RFC 3339 in UTC with "+00:00", the fraction in 3, 6 or 9 digits, or none when zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// Indented, members in their documented order.
std::string manifest_text(const BackupManifest& m);

// The strict reading rules; the failure is the JSON reader's message.
Result<BackupManifest> parse_manifest(std::string_view bytes);

// Sections as a reader sees them: below version 2 an empty list means every section.
std::vector<BackupSection> effective_sections(std::uint32_t version, const std::vector<BackupSection>& given);

// The Windows prefix a path begins with ("D:", "\\server\share", "\\?\C:" ...), if any.
std::optional<std::string> windows_prefix(std::string_view path);
// Whether the volume a recorded path lies on can be reached here. Absolute paths without a
// Windows prefix always can, relative ones never; a prefix's root is asked of the file system.
bool path_accessible(std::string_view path);
// Test seam for the question put to the file system about a volume's root.
void set_root_probe_for_testing(std::function<bool(const std::string& root)> probe);

// Opens an archive for reading; throws CommandError with "打开备份文件失败: {}" or
// "读取备份文件失败，可能已损坏: {}".
std::unique_ptr<formats::ZipArchive> open_backup_archive(const std::string& path);

// One entry whole (at most kMaxGlobalEntryBytes); nothing when the archive has no such entry.
// Throws CommandError with "访问 zip 内文件 {} 失败: {}" or "读取 zip 内文件 {} 失败: {}".
std::optional<std::string> read_backup_entry(const formats::ZipArchive& zip, const std::string& name);

ManifestSummary read_backup_manifest(const std::string& zip_path);

}  // namespace kavi::backup
