// Writing a backup archive: the settings document, the browser-storage data, a registry of the
// chosen projects and each project's chosen sections, with progress events and warnings. The
// archive is written beside its destination and moved into place only when complete.
#pragma once

#include <filesystem>
#include <string>

#include "commands/backup/inputs.hpp"

namespace kavi::backup {

// Sends one "backup-progress" event to every window; a failed send is ignored.
void emit_backup_progress(std::string_view operation, std::string_view stage, std::uint64_t current,
                          std::uint64_t total, const std::string& message);

// The whole export; throws CommandError with the text that ends it.
ExportResult build_backup_zip(const ExportParams& params, const std::filesystem::path& settings_file);

// The command's body: flushes the settings store first, then writes the archive.
ExportResult run_export_backup(const ExportParams& params);

}  // namespace kavi::backup
