// Reading and writing the backup records. Object members are visited in the byte order of their
// keys (the value tree keeps them so), so the first refusal is the one the page always saw.
#include "commands/backup/inputs.hpp"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "commands/backup/strict_json.hpp"

namespace kavi::backup {

namespace {

// One entry of a record's field list. The list's order is also the order of the positional form,
// so moving an entry changes what a positional document means. `required` matters to the object
// form only. `read` stores into a local record captured by reference, so the list must not outlive
// that record.
struct Field {
  const char* key;
  bool required;
  std::function<void(const json&)> read;
};

// One record in its object or positional form. `min_elements` is how many positions a
// positional form must give; `what` names the record in refusals ("struct ExportParams").
// A field error of a document with positions (the manifest) names where it happened, once: the
// innermost record that sees it adds the place.
[[noreturn]] void rethrow_at(const ReadError& e, const json& node) {
  // Without a known position the error goes on unchanged. The " at line " text in the message is
  // the mark that a nested record has already added its place, so changing the wording of
  // positions would break this test.
  const std::string* at = position_of(node);
  if (!at || std::string_view(e.what()).find(" at line ") != std::string_view::npos) throw e;
  throw ReadError(fmt::format("{} at {}", e.what(), *at));
}

// Fills a record by running the matching field readers, and returns normally only if the shape was
// accepted. In an object, unknown keys are ignored and absent optional fields keep the value the
// record was constructed with. Anything other than an object or array is refused as a wrong type.
void read_record(const json& v, std::string_view what, std::vector<Field>& fields, std::size_t min_elements) {
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (it.key() == fields[i].key) {
          try {
            fields[i].read(it.value());
          } catch (const ReadError& e) {
            rethrow_at(e, it.value());
          }
          // Marks the key as present whatever its value, null included; whether null is acceptable
          // is up to the field's reader.
          seen[i] = true;
          break;
        }
      }
    }
    // Runs after every present member has been read, so a bad value is reported ahead of a missing
    // field. Among several missing fields, the first in list order is named, not the first in key
    // order.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) {
        try {
          fail_missing_field(fields[i].key);
        } catch (const ReadError& e) {
          // A missing field has no node of its own, so the place given is that of the enclosing
          // record.
          rethrow_at(e, v);
        }
      }
    }
    return;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    // The refusal names the full number of fields, not the minimum. Two elements for a
    // ProjectBackupInfo, which needs three, are refused as "struct ProjectBackupInfo with 4
    // elements".
    if (n < min_elements)
      fail_invalid_length(n, fmt::format("{} with {} elements", what, fields.size()));
    // Too many elements are refused before any reader runs, which also keeps the index into
    // `fields` in range below.
    if (n > fields.size()) fail_invalid_length(n, "fewer elements in array");
    // A shorter array that passed the minimum leaves the trailing fields as constructed.
    for (std::size_t i = 0; i < n; ++i) fields[i].read(v[i]);
    return;
  }
  fail_invalid_type(v, what);
}

// A name given as a string or as a map of one key to null.
template <class E, std::size_t N>
E read_name(const json& v, const std::array<std::string_view, N>& names) {
  const std::string* name = nullptr;
  const json* unit = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    // The single key is the name, so an empty map or one with two keys cannot be resolved.
    if (v.size() != 1) fail_invalid_value(v, "map with a single key");
    name = &v.begin().key();
    unit = &v.begin().value();
  } else {
    fail_invalid_type(v, "string or map");
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (*name == names[i]) {
      // "full" and {"full": null} read the same, while {"full": 1} is refused here. An unknown
      // name is reported as unknown whatever value comes with it, since this test runs only after
      // a match.
      if (unit && !unit->is_null()) fail_invalid_type(*unit, "unit");
      // The position in the array becomes the enum's numeric value, so "analysis" at index 2
      // yields the BackupSection whose value is 2.
      return static_cast<E>(i);
    }
  }
  // Builds the list in array order, so an unknown strategy is told "expected one of `full`,
  // `global-only`, `selective`".
  std::string list;
  for (std::size_t i = 0; i < N; ++i) list += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  throw ReadError(fmt::format("unknown variant `{}`, expected one of {}", *name, list));
}

// The order must follow the numeric values of BackupSection, because reading casts an index to the
// enum and section_name indexes by the enum. A new section needs its name at the matching index,
// and the array size raised.
constexpr std::array<std::string_view, 5> kSectionNames = {"content", "memory", "analysis", "indexes", "trash"};
// Tied to the numeric values of ImportStrategy in the same way.
constexpr std::array<std::string_view, 3> kStrategyNames = {"full", "global-only", "selective"};

// Overload resolution picks the to_json for the element type. An empty vector gives an empty
// array, not null.
template <class T>
ojson list_json(const std::vector<T>& items) {
  ojson a = ojson::array();
  for (const auto& i : items) a.push_back(to_json(i));
  return a;
}

ojson strings_json(const std::vector<std::string>& items) {
  ojson a = ojson::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// Writes the names that read_name accepts, so a written list can be read back.
ojson sections_json(const std::vector<BackupSection>& sections) {
  ojson a = ojson::array();
  for (auto s : sections) a.push_back(std::string(section_name(s)));
  return a;
}

// An absent text becomes null, so the key still appears in the result.
ojson optional_text(const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); }
// Passes through text to turn the input tree type into the output one; the cost grows with the
// size of the value.
ojson optional_value(const std::optional<json>& v) { return v ? ojson::parse(v->dump()) : ojson(nullptr); }

}  // namespace

// The value must have an entry in the array, as the index is not range-checked.
std::string_view section_name(BackupSection s) { return kSectionNames[static_cast<std::size_t>(s)]; }
std::string_view strategy_name(ImportStrategy s) { return kStrategyNames[static_cast<std::size_t>(s)]; }

// A linear scan that doesn't mind order or duplicates, and an empty list has no section.
bool ProjectBackupInfo::has(BackupSection s) const {
  for (auto x : sections)
    if (x == s) return true;
  return false;
}

// Uses the same keys as the BackupContents reader, so the two must change together.
ojson to_json(const BackupContents& c) {
  ojson o = ojson::object();
  o["globalConfig"] = c.global_config;
  o["uiPreferences"] = c.ui_preferences;
  o["credentials"] = c.credentials;
  return o;
}

// These keys are the ones the ProjectBackupInfo reader looks for; renaming one here alone would
// make written records unreadable.
ojson to_json(const ProjectBackupInfo& p) {
  ojson o = ojson::object();
  o["id"] = p.id;
  o["path"] = p.path;
  o["name"] = p.name;
  o["sections"] = sections_json(p.sections);
  return o;
}

ojson to_json(const ExportResult& r) {
  ojson o = ojson::object();
  o["success"] = r.success;
  o["warnings"] = strings_json(r.warnings);
  o["fileCount"] = r.file_count;
  o["totalSize"] = r.total_size;
  o["error"] = optional_text(r.error);
  return o;
}

ojson to_json(const ProjectRestoreResult& r) {
  ojson o = ojson::object();
  o["id"] = r.id;
  o["path"] = r.path;
  o["name"] = r.name;
  o["success"] = r.success;
  o["error"] = optional_text(r.error);
  return o;
}

// The two stored documents are embedded as JSON values, not as strings holding JSON.
ojson to_json(const ImportResult& r) {
  ojson o = ojson::object();
  o["success"] = r.success;
  o["appState"] = optional_value(r.app_state);
  o["localStorageData"] = optional_value(r.local_storage_data);
  o["replaceLocalStorage"] = r.replace_local_storage;
  o["projects"] = list_json(r.projects);
  o["warnings"] = strings_json(r.warnings);
  o["error"] = optional_text(r.error);
  return o;
}

ojson to_json(const ManifestProjectInfo& p) {
  ojson o = ojson::object();
  o["id"] = p.id;
  o["path"] = p.path;
  o["name"] = p.name;
  o["pathAccessible"] = p.path_accessible;
  o["sections"] = sections_json(p.sections);
  return o;
}

// The version key is "backupVersion" here, whereas the manifest reader expects "backup_version".
ojson to_json(const ManifestSummary& s) {
  ojson o = ojson::object();
  o["backupVersion"] = s.backup_version;
  o["contents"] = to_json(s.contents);
  o["projects"] = list_json(s.projects);
  return o;
}

ojson to_json(const BackupProgress& p) {
  ojson o = ojson::object();
  o["operation"] = p.operation;
  o["stage"] = p.stage;
  o["current"] = p.current;
  o["total"] = p.total;
  o["message"] = p.message;
  return o;
}

}  // namespace kavi::backup

namespace kavi {

using namespace backup;

BackupSection Reader<BackupSection>::read(const json& v) { return read_name<BackupSection>(v, kSectionNames); }

ImportStrategy Reader<ImportStrategy>::read(const json& v) { return read_name<ImportStrategy>(v, kStrategyNames); }

ProjectBackupInfo Reader<ProjectBackupInfo>::read(const json& v) {
  ProjectBackupInfo p;
  std::vector<Field> fields = {
      {"id", true, [&](const json& x) { p.id = read_value<std::string>(x); }},
      {"path", true, [&](const json& x) { p.path = read_value<std::string>(x); }},
      {"name", true, [&](const json& x) { p.name = read_value<std::string>(x); }},
      {"sections", false, [&](const json& x) { p.sections = read_value<std::vector<BackupSection>>(x); }},
  };
  // Three is the minimum because "sections" is optional and last, so a positional form may stop
  // after the name.
  read_record(v, "struct ProjectBackupInfo", fields, 3);
  return p;
}

// All six fields are required in either form. "localStorageData" is taken as it comes: the key
// must be present, but its value is not checked here, so even null passes.
ExportParams Reader<ExportParams>::read(const json& v) {
  ExportParams p;
  std::vector<Field> fields = {
      {"savePath", true, [&](const json& x) { p.save_path = read_value<std::string>(x); }},
      {"includeGlobalConfig", true, [&](const json& x) { p.include_global_config = read_value<bool>(x); }},
      {"includeUiPreferences", true, [&](const json& x) { p.include_ui_preferences = read_value<bool>(x); }},
      {"includeCredentials", true, [&](const json& x) { p.include_credentials = read_value<bool>(x); }},
      {"localStorageData", true, [&](const json& x) { p.local_storage_data = x; }},
      {"projects", true, [&](const json& x) { p.projects = read_value<std::vector<ProjectBackupInfo>>(x); }},
  };
  read_record(v, "struct ExportParams", fields, 6);
  return p;
}

ProjectRestoreInfo Reader<ProjectRestoreInfo>::read(const json& v) {
  ProjectRestoreInfo p;
  std::vector<Field> fields = {
      {"id", true, [&](const json& x) { p.id = read_value<std::string>(x); }},
      {"targetPath", true, [&](const json& x) { p.target_path = read_value<std::string>(x); }},
  };
  read_record(v, "struct ProjectRestoreInfo", fields, 2);
  return p;
}

// The two optional fields may be left out of an object, but the positional form must give all four
// places.
ImportParams Reader<ImportParams>::read(const json& v) {
  ImportParams p;
  std::vector<Field> fields = {
      {"zipPath", true, [&](const json& x) { p.zip_path = read_value<std::string>(x); }},
      {"strategy", true, [&](const json& x) { p.strategy = read_value<ImportStrategy>(x); }},
      {"projects", false,
       [&](const json& x) { p.projects = read_value<std::optional<std::vector<ProjectRestoreInfo>>>(x); }},
      {"projectPathOverrides", false,
       [&](const json& x) {
         p.project_path_overrides = read_value<std::optional<std::map<std::string, std::string>>>(x);
       }},
  };
  read_record(v, "struct ImportParams", fields, 4);
  return p;
}

BackupContents Reader<BackupContents>::read(const json& v) {
  BackupContents c;
  std::vector<Field> fields = {
      {"globalConfig", true, [&](const json& x) { c.global_config = read_value<bool>(x); }},
      {"uiPreferences", true, [&](const json& x) { c.ui_preferences = read_value<bool>(x); }},
      {"credentials", true, [&](const json& x) { c.credentials = read_value<bool>(x); }},
  };
  read_record(v, "struct BackupContents", fields, 3);
  return c;
}

// The top-level keys use snake case, unlike the nested contents with keys such as "globalConfig".
// An object without "contents" is still accepted, while the positional form must fill its place.
// The version only has to be read as an integer here; whether that version is supported is not
// decided by this reader.
BackupManifest Reader<BackupManifest>::read(const json& v) {
  BackupManifest m;
  std::vector<Field> fields = {
      {"backup_version", true, [&](const json& x) { m.backup_version = read_integer<std::uint32_t>(x, "u32"); }},
      {"created_at", true, [&](const json& x) { m.created_at = read_value<std::string>(x); }},
      {"app_version", true, [&](const json& x) { m.app_version = read_value<std::string>(x); }},
      {"contents", false, [&](const json& x) { m.contents = read_value<std::optional<BackupContents>>(x); }},
      {"projects", true, [&](const json& x) { m.projects = read_value<std::vector<ProjectBackupInfo>>(x); }},
  };
  read_record(v, "struct BackupManifest", fields, 5);
  return m;
}

}  // namespace kavi
