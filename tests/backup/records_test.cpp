// The argument records of export and restore: every refusal text a malformed `params` gets, and
// the answers written with every key in order.
#include <gtest/gtest.h>

#include "commands/backup/inputs.hpp"
#include "lib/command_table.hpp"

namespace {

using kavi::json;
using namespace kavi::backup;

// The call has a name of its own, x, that never appears in the expected texts: the refusals take
// the command name from the argument given to read_arg.
kavi::Call call_with(json args) {
  kavi::Call c;
  c.name = "x";
  c.payload = std::move(args);
  return c;
}

// Gives the text of the refusal, or "(read)" when the arguments were accepted, so an unexpected
// success shows up as a readable mismatch. Exceptions of another type pass through and fail the
// test.
template <class T>
std::string refusal(const std::string& command, json args) {
  try {
    (void)kavi::read_arg<T>(call_with(std::move(args)), command, "params");
  } catch (const kavi::ArgsError& e) {
    return e.what();
  }
  return "(read)";
}

// A complete set that is accepted as it stands; the cases below change one or two keys of it. The
// section is listed twice to show that repeats are kept.
json export_params() {
  return {{"savePath", "/tmp/b.zip"},
          {"includeGlobalConfig", true},
          {"includeUiPreferences", false},
          {"includeCredentials", false},
          {"localStorageData", nullptr},
          {"projects", json::array({{{"id", "p1"}, {"path", "/p"}, {"name", "书"}, {"sections", {"content", "content"}}}})}};
}

// Takes its base by value, so calls can be nested without touching the original. A key that is not
// there yet is added, which is how unknown fields get in.
json with(json base, const std::string& key, json value) {
  base[key] = std::move(value);
  return base;
}

json without(json base, const std::string& key) {
  base.erase(key);
  return base;
}

TEST(ExportParamsReader, RefusalsNameTheFirstProblemInKeyOrder) {
  const std::string pre = "invalid args `params` for command `export_backup`: ";
  // Keys that are present are read in alphabetical order, and missing ones are reported after
  // that. With savePath 5 and includeCredentials "no" the complaint is about includeCredentials;
  // with includeCredentials missing it is about savePath. A params value of null differs from no
  // params at all. In the positional form too few and too many elements have different texts.
  struct Case {
    json args;
    std::string reason;
  } cases[] = {
      {json::object(), "command export_backup missing required key params"},
      {json::array(), "command export_backup missing required key params"},
      {{{"params", nullptr}}, "invalid type: null, expected struct ExportParams"},
      {{{"params", "x"}}, "invalid type: string \"x\", expected struct ExportParams"},
      {{{"params", without(export_params(), "savePath")}}, "missing field `savePath`"},
      {{{"params", with(without(export_params(), "includeCredentials"), "savePath", 5)}},
       "invalid type: integer `5`, expected a string"},
      {{{"params", with(with(export_params(), "savePath", 5), "includeCredentials", "no")}},
       "invalid type: string \"no\", expected a boolean"},
      {{{"params", with(export_params(), "includeCredentials", 1)}}, "invalid type: integer `1`, expected a boolean"},
      {{{"params", with(export_params(), "savePath", json::array())}}, "invalid type: sequence, expected a string"},
      {{{"params", with(export_params(), "projects", nullptr)}}, "invalid type: null, expected a sequence"},
      {{{"params", with(export_params(), "projects", json::array({{{"id", "a"}, {"path", "p"}, {"name", "n"}, {"sections", nullptr}}}))}},
       "invalid type: null, expected a sequence"},
      {{{"params", with(export_params(), "projects", json::array({{{"id", "a"}, {"path", "p"}, {"name", "n"}, {"sections", {"Content"}}}}))}},
       "unknown variant `Content`, expected one of `content`, `memory`, `analysis`, `indexes`, `trash`"},
      {{{"params", with(export_params(), "projects", json::array({{{"id", "a"}, {"path", "p"}, {"name", "n"}, {"sections", {{{"nope", 3}}}}}}))}},
       "unknown variant `nope`, expected one of `content`, `memory`, `analysis`, `indexes`, `trash`"},
      {{{"params", json::array({"/b.zip", true, true, true, nullptr})}},
       "invalid length 5, expected struct ExportParams with 6 elements"},
      {{{"params", json::array({"/b.zip", true, true, true, nullptr, json::array(), 7})}},
       "invalid length 7, expected fewer elements in array"},
      {{{"params", with(export_params(), "projects", json::array({json::array({"a", "p"})}))}},
       "invalid length 2, expected struct ProjectBackupInfo with 4 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal<ExportParams>("export_backup", c.args), pre + c.reason) << c.args.dump();
}

TEST(ExportParamsReader, ObjectAndPositionalFormsReadAlike) {
  // The unknown key comment must be ignored, not refused.
  auto obj = kavi::read_value<ExportParams>(with(export_params(), "comment", "ignored"));
  // Positions follow the declared order of the fields, not the alphabet: path, the three switches,
  // browser storage, projects. The nested project may be an array as well.
  auto pos = kavi::read_value<ExportParams>(json::array(
      {"/tmp/b.zip", true, false, false, nullptr, json::array({json::array({"p1", "/p", "书", {"content", "content"}})})}));
  // Both results go through the same checks, so a difference between the two forms fails for one
  // of them.
  for (const auto* p : {&obj, &pos}) {
    EXPECT_EQ(p->save_path, "/tmp/b.zip");
    EXPECT_TRUE(p->include_global_config);
    EXPECT_FALSE(p->include_ui_preferences);
    ASSERT_EQ(p->projects.size(), 1u);
    EXPECT_EQ(p->projects[0].name, "书");
    EXPECT_EQ(p->projects[0].sections, (std::vector<BackupSection>{BackupSection::Content, BackupSection::Content}));
  }
  // The last element may be left out and then means no sections. An explicit null is refused, as
  // the cases above show, and so is an array that ends before the name.
  auto no_sections = kavi::read_value<ProjectBackupInfo>(json::array({"a", "p", "n"}));
  EXPECT_TRUE(no_sections.sections.empty());
  // The browser storage is taken as any JSON value and kept as it is; its type is not checked at
  // this point.
  for (json storage : {json(nullptr), json(3), json::array({1})})
    EXPECT_EQ(kavi::read_value<ExportParams>(with(export_params(), "localStorageData", storage)).local_storage_data, storage);
}

TEST(ImportParamsReader, StrategiesAndOptionalLists) {
  const std::string pre = "invalid args `params` for command `import_backup`: ";
  const json base = {{"zipPath", "/b.zip"}, {"strategy", "full"}};
  // A strategy is either a plain name or a map with that name as its single key and null as the
  // value. Names must match exactly, so neither a capital letter nor a leading space is forgiven.
  // An empty map and one with two keys get the same refusal.
  struct Case {
    json strategy;
    std::string reason;  // empty: read
    // The default lets the refused cases leave the third value out; it is not looked at for them.
    ImportStrategy want = ImportStrategy::Full;
  } cases[] = {
      {"full", "", ImportStrategy::Full},
      {"global-only", "", ImportStrategy::GlobalOnly},
      {{{"selective", nullptr}}, "", ImportStrategy::Selective},
      {"Full", "unknown variant `Full`, expected one of `full`, `global-only`, `selective`"},
      {" full", "unknown variant ` full`, expected one of `full`, `global-only`, `selective`"},
      {{{"selective", 1}}, "invalid type: integer `1`, expected unit"},
      {json::object(), "invalid value: map, expected map with a single key"},
      {{{"full", nullptr}, {"selective", nullptr}}, "invalid value: map, expected map with a single key"},
      {2, "invalid type: integer `2`, expected string or map"},
  };
  for (const auto& c : cases) {
    json args = {{"params", with(base, "strategy", c.strategy)}};
    if (c.reason.empty()) {
      EXPECT_EQ(kavi::read_arg<ImportParams>(call_with(args), "import_backup", "params").strategy, c.want);
    } else {
      EXPECT_EQ(refusal<ImportParams>("import_backup", args), pre + c.reason) << c.strategy.dump();
    }
  }
  EXPECT_EQ(refusal<ImportParams>("import_backup", {{"params", nullptr}}),
            pre + "invalid type: null, expected struct ImportParams");
  // Overrides map a project to a path, so each value has to be a string.
  EXPECT_EQ(refusal<ImportParams>("import_backup", {{"params", with(base, "projectPathOverrides", {{"a", 1}})}}),
            pre + "invalid type: integer `1`, expected a string");
  // Null and an empty list must stay apart: null leaves projects without a value, as if it had not
  // been given, while [] gives a list that is present and empty.
  for (json list : {json(nullptr), json::array()}) {
    auto p = kavi::read_value<ImportParams>(with(with(base, "projects", list), "projectPathOverrides", nullptr));
    EXPECT_EQ(p.projects.has_value(), list.is_array());
    EXPECT_FALSE(p.project_path_overrides.has_value());
  }
  // In the positional form the optional lists are passed as null.
  auto pos = kavi::read_value<ImportParams>(json::array({"/b.zip", "selective", nullptr, nullptr}));
  EXPECT_EQ(pos.strategy, ImportStrategy::Selective);
}

// The texts are compared byte for byte, so a new, renamed or moved key fails here. Optional values
// without content are written as null and not left out.
TEST(BackupRecords, AnswersCarryEveryKeyInOrder) {
  ExportResult e;
  // The largest value shows that the counts are written as unsigned whole numbers, neither
  // negative nor rounded as a floating point number would be.
  e.file_count = UINT64_MAX;
  e.total_size = UINT64_MAX;
  EXPECT_EQ(to_json(e).dump(),
            R"({"success":true,"warnings":[],"fileCount":18446744073709551615,"totalSize":18446744073709551615,"error":null})");
  // Apart from the project nothing is set, so the text also fixes the defaults: an import starts
  // as not successful and with replaceLocalStorage true, while an export starts as successful.
  ImportResult i;
  i.projects.push_back({"a", "/x", "书", true, std::nullopt});
  EXPECT_EQ(to_json(i).dump(),
            R"({"success":false,"appState":null,"localStorageData":null,"replaceLocalStorage":true,"projects":[{"id":"a","path":"/x","name":"书","success":true,"error":null}],"warnings":[],"error":null})");
  // The contents are not set either and come out as all true, which matches the reading of an old
  // manifest that has none. Sections are written by their lower-case names.
  ManifestSummary s;
  s.backup_version = 2;
  s.projects.push_back({"a", "D:/x", "n", false, {BackupSection::Trash}});
  EXPECT_EQ(to_json(s).dump(),
            R"({"backupVersion":2,"contents":{"globalConfig":true,"uiPreferences":true,"credentials":true},"projects":[{"id":"a","path":"D:/x","name":"n","pathAccessible":false,"sections":["trash"]}]})");
}

}  // namespace
