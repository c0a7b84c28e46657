// The records the backup commands exchange with the page: the two argument records with their
// strict readers (exact refusal texts, object and positional forms, names as strings or
// single-key maps), the answers and the progress payload, written compactly in member order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/json_read.hpp"

namespace kavi::backup {

using ojson = nlohmann::ordered_json;

// Parts of a project that a backup can hold. effective_sections names all five values when it
// expands an old manifest's empty list, so weigh any change here against that list too.
enum class BackupSection { Content, Memory, Analysis, Indexes, Trash };
// Full restores the settings and the manifest's projects, GlobalOnly the settings alone, and
// Selective the projects in ImportParams::projects without touching the settings.
enum class ImportStrategy { Full, GlobalOnly, Selective };

std::string_view section_name(BackupSection s);
std::string_view strategy_name(ImportStrategy s);

struct ProjectBackupInfo {
  std::string id;
  std::string path;
  std::string name;
  // May be empty. How an empty list reads depends on the manifest's version, which is why the
  // summary passes it through effective_sections.
  std::vector<BackupSection> sections;

  bool has(BackupSection s) const;
};

struct ExportParams {
  std::string save_path;
  bool include_global_config = false;
  bool include_ui_preferences = false;
  bool include_credentials = false;
  json local_storage_data;
  std::vector<ProjectBackupInfo> projects;
};

struct ProjectRestoreInfo {
  std::string id;
  std::string target_path;
};

struct ImportParams {
  std::string zip_path;
  ImportStrategy strategy = ImportStrategy::Full;
  // Read for Selective alone; if it is absent there, no project is restored.
  std::optional<std::vector<ProjectRestoreInfo>> projects;
  // Project id to target folder. An entry here wins over the path from the manifest or from
  // projects.
  std::optional<std::map<std::string, std::string>> project_path_overrides;
};

// The defaults matter: a manifest without contents is read as BackupContents{}, that is, as
// holding all three, so changing one changes how such archives restore.
struct BackupContents {
  bool global_config = true;
  bool ui_preferences = true;
  bool credentials = true;
};

// "manifest.json" of an archive.
struct BackupManifest {
  std::uint32_t backup_version = 2;
  std::string created_at;
  std::string app_version;
  // Absent is kept apart from all false: manifest_text writes it as null, and the summary and the
  // restore replace it with the defaults.
  std::optional<BackupContents> contents;
  std::vector<ProjectBackupInfo> projects;
};

struct ExportResult {
  bool success = true;
  std::vector<std::string> warnings;
  std::uint64_t file_count = 0;
  std::uint64_t total_size = 0;
  std::optional<std::string> error;
};

struct ProjectRestoreResult {
  std::string id;
  std::string path;
  std::string name;
  // Starts false so that a project left early in the restore loop is reported as failed.
  bool success = false;
  std::optional<std::string> error;
};

struct ImportResult {
  bool success = false;
  // The settings as written after any merge, not just the archive's part; run_import_backup puts
  // them into the store.
  std::optional<json> app_state;
  std::optional<json> local_storage_data;
  // Stays true for archives below version 2 and for those that hold credentials.
  bool replace_local_storage = true;
  std::vector<ProjectRestoreResult> projects;
  // Also carries plain notices, such as which settings were restored.
  std::vector<std::string> warnings;
  std::optional<std::string> error;
};

struct ManifestProjectInfo {
  std::string id;
  std::string path;
  std::string name;
  bool path_accessible = true;
  std::vector<BackupSection> sections;
};

struct ManifestSummary {
  std::uint32_t backup_version = 0;
  BackupContents contents;
  std::vector<ManifestProjectInfo> projects;
};

struct BackupProgress {
  std::string operation;
  std::string stage;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::string message;
};

// Writers: every member in its documented order, absent values as null.
ojson to_json(const BackupContents& c);
ojson to_json(const ProjectBackupInfo& p);
ojson to_json(const ExportResult& r);
ojson to_json(const ProjectRestoreResult& r);
ojson to_json(const ImportResult& r);
ojson to_json(const ManifestSummary& s);
ojson to_json(const BackupProgress& p);

}  // namespace kavi::backup

namespace kavi {

template <>
struct Reader<backup::BackupSection> {
  static backup::BackupSection read(const json& v);
};
template <>
struct Reader<backup::ImportStrategy> {
  static backup::ImportStrategy read(const json& v);
};
template <>
struct Reader<backup::ProjectBackupInfo> {
  static backup::ProjectBackupInfo read(const json& v);
};
template <>
struct Reader<backup::ExportParams> {
  static backup::ExportParams read(const json& v);
};
template <>
struct Reader<backup::ProjectRestoreInfo> {
  static backup::ProjectRestoreInfo read(const json& v);
};
template <>
struct Reader<backup::ImportParams> {
  static backup::ImportParams read(const json& v);
};
template <>
struct Reader<backup::BackupContents> {
  static backup::BackupContents read(const json& v);
};
// Reached through read_value in parse_manifest, which turns a ReadError into a failed Result.
template <>
struct Reader<backup::BackupManifest> {
  static backup::BackupManifest read(const json& v);
};

}  // namespace kavi
