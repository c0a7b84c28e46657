// Restoring archives: a full round trip, the settings decision table, strategies, legacy folder
// moves, the index swap, and hostile archives that must write nothing outside their target.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "app_state/app_state.hpp"
#include "backup/support.hpp"
#include "commands/backup/export.hpp"
#include "commands/backup/restore.hpp"
#include "lib/ipc.hpp"
#include "app_state/store.hpp"

namespace {

using kavi::json;
using namespace kavi::backup;
using kavi::testing::build_zip;
using kavi::testing::slurp;
using kavi::testing::TempTree;
using kavi::testing::tree_names;

// The flags g, u and c stand for global configuration, interface preferences and credentials, in
// that order. Tests that name their own targets leave `projects` empty.
std::string manifest(int version, bool g, bool u, bool c, const json& projects = json::array()) {
  return json({{"backup_version", version},
               {"created_at", "t"},
               {"app_version", "4.0.4"},
               {"contents", {{"globalConfig", g}, {"uiPreferences", u}, {"credentials", c}}},
               {"projects", projects}})
      .dump();
}

// The name is made from the id, "b" giving "书b", so a result shows which manifest entry it was
// matched with. The sections matter as well: leaving out "indexes" brings a warning in a full
// restore.
json project_entry(const std::string& id, const std::string& path, json sections = {"content"}) {
  return {{"id", id}, {"path", path}, {"name", "书" + id}, {"sections", sections}};
}

ImportParams import_params(const std::string& zip, ImportStrategy s) {
  ImportParams p;
  p.zip_path = zip;
  p.strategy = s;
  return p;
}

// Gives the refusal's text, or an empty string when the restore went through, so comparing with an
// expected text also fails if nothing was refused.
std::string refusal(const ImportParams& p, const std::string& app_dir) {
  try {
    (void)restore_backup_zip(p, app_dir);
  } catch (const kavi::CommandError& e) {
    return e.what();
  }
  return "";
}

// Exports a tree with files for each of the five sections and restores it to another folder, so
// the original is still there to compare with.
TEST(Restore, FullRoundTripGivesBackTheTree) {
  TempTree t;
  t.file("p/KZ/a.md", "a");
  t.file("p/KZ/章节/第一章.md", "内容");
  // No file entry can imply this folder, so the archive has to carry it by itself. The comparison
  // of tree names fails if it is lost.
  t.dir("p/KZ/empty");
  t.file("p/KZ/.hidden", "h");
  t.file("p/raw/r.txt", "r");
  t.file("p/soul.md", "soul");
  t.file("p/.novel/n.json", "{}");
  t.file("p/book-analysis/b.json", "[]");
  t.file("p/.kavi/vector-index/t.db", "index");
  t.file("p/.kavi/rerank-config.json", R"({"model":"m"})");
  t.file("p/retrieval/r.idx", "idx");
  t.file("p/.trash/x.md", "trash");
  t.file("data/app-state.json", R"({"theme":"dark","llmConfig":{"apiKey":"k"}})");
  ExportParams e;
  e.save_path = t.at("b.zip");
  // With all three flags set the restore replaces the settings as a whole; leaving one out would
  // make it merge and change the warning expected below.
  e.include_global_config = e.include_ui_preferences = e.include_credentials = true;
  e.local_storage_data = {{"kavi-x", "1"}};
  using S = BackupSection;
  e.projects = {{"p", t.at("p"), "书", {S::Content, S::Memory, S::Analysis, S::Indexes, S::Trash}}};
  (void)build_backup_zip(e, t.at("data/app-state.json"));

  auto params = import_params(t.at("b.zip"), ImportStrategy::Full);
  params.project_path_overrides = std::map<std::string, std::string>{{"p", t.at("restored/p")}};
  // Created after the export, so the stages it records are those of the restore alone.
  kavi::testing::ProgressRecorder rec;
  auto r = restore_backup_zip(params, t.at("newdata"));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"已恢复设置（全局配置、界面偏好、凭据）：当前设置已整体替换为备份中的设置"});
  ASSERT_EQ(r.projects.size(), 1u);
  EXPECT_EQ(r.projects[0].path, t.at("restored/p"));
  EXPECT_EQ(tree_names(t.at("restored/p")), tree_names(t.at("p")));
  // The tree comparison looks at names only; these files, one of them nested and one in the index,
  // have their bytes compared as well.
  for (auto rel : {"KZ/章节/第一章.md", ".kavi/vector-index/t.db", ".kavi/rerank-config.json", "soul.md"})
    EXPECT_EQ(slurp(t.root() / "restored/p" / rel), slurp(t.root() / "p" / rel)) << rel;
  EXPECT_EQ(*r.app_state, json::parse(slurp(t.at("data/app-state.json"))));
  // The result and the file on disk must agree, because a caller that goes on with r.app_state has
  // to hold what was written.
  EXPECT_EQ(json::parse(slurp(t.at("newdata/app-state.json"))), *r.app_state);
  EXPECT_EQ(*r.local_storage_data, e.local_storage_data);
  EXPECT_TRUE(r.replace_local_storage);
  // The total counts projects: one project gives 0/1 when its restore starts and 1/1 once it is
  // done.
  EXPECT_EQ(rec.stages(), (std::vector<std::string>{"import:preparing 0/1", "import:restoring 0/1",
                                                     "import:restoring 1/1", "import:done 1/1"}));
}

// The rule under test: version 2 with all three flags replaces the settings, and version 2 with a
// flag missing merges them. No manifest, or version 1, replaces them whatever the flags say.
TEST(Restore, SettingsAreReplacedOrMergedByTheManifest) {
  // Each key watches one part of a merge: apiKey a nested value the backup lacks, list an array
  // that is replaced and not joined, onlyCurrent a top-level key. So {"model":"new"} and [3] merge
  // to model "new", apiKey "keep", list [3], onlyCurrent 1.
  const json current = {{"llmConfig", {{"model", "old"}, {"apiKey", "keep"}}}, {"list", {1, 2}}, {"onlyCurrent", 1}};
  struct Case {
    std::string name;
    std::optional<std::string> manifest;  // none: the archive has no manifest
    json archived;
    std::string refusal;  // empty: restored
    // Null in the refused rows, where it isn't read; those check that the current settings are
    // unchanged. An empty object is refused when it would replace real settings, but merging it is
    // harmless and gives back `current`.
    json want;
    bool replace_storage;
  } cases[] = {
      {"all flags: replaced", manifest(2, true, true, true), {{"llmConfig", {{"model", "new"}}}}, "",
       {{"llmConfig", {{"model", "new"}}}}, true},
      {"no credentials: merged", manifest(2, true, true, false), {{"llmConfig", {{"model", "new"}}}, {"list", {3}}}, "",
       {{"llmConfig", {{"model", "new"}, {"apiKey", "keep"}}}, {"list", {3}}, {"onlyCurrent", 1}}, false},
      {"no manifest: replaced", std::nullopt, {{"llmConfig", {{"model", "new"}}}}, "", {{"llmConfig", {{"model", "new"}}}},
       true},
      {"old version: replaced", manifest(1, false, false, false), {{"lastProject", "/x"}}, "", {{"lastProject", "/x"}},
       true},
      {"empty over substantive, merged", manifest(2, true, false, false), json::object(), "", current, false},
      {"empty over substantive, replaced", manifest(2, true, true, true), json::object(),
       "写入 app-state.json 失败: 拒绝用空配置覆盖现有应用配置", nullptr, true},
      {"array", manifest(2, true, true, true), json::array({1}), "写入 app-state.json 失败: app-state 必须是 JSON 对象",
       nullptr, true},
  };
  for (const auto& c : cases) {
    TempTree t;
    t.file("data/app-state.json", current.dump());
    json entries = json::array({{{"name", "global/app-state.json"}, {"text", c.archived.dump()}}});
    // The manifest is appended after the settings entry, so the restore can't rely on finding it
    // first.
    if (c.manifest) entries.push_back({{"name", "manifest.json"}, {"text", *c.manifest}});
    build_zip(t.at("b.zip"), entries);
    auto p = import_params(t.at("b.zip"), ImportStrategy::GlobalOnly);
    if (!c.refusal.empty()) {
      EXPECT_EQ(refusal(p, t.at("data")), c.refusal) << c.name;
      // The refusal has to come before the write: the file must still hold the old settings.
      EXPECT_EQ(json::parse(slurp(t.at("data/app-state.json"))), current) << c.name;
      continue;
    }
    auto r = restore_backup_zip(p, t.at("data"));
    EXPECT_EQ(*r.app_state, c.want) << c.name;
    EXPECT_EQ(json::parse(slurp(t.at("data/app-state.json"))), c.want) << c.name;
    EXPECT_EQ(r.replace_local_storage, c.replace_storage) << c.name;
    // These archives carry no local storage data, yet replace_local_storage can be true. The two
    // are separate, and a caller must be ready for the flag without the data.
    EXPECT_FALSE(r.local_storage_data) << c.name;
    // Both sides are booleans, so this demands the warning when the manifest is absent and also
    // forbids it as the first warning when there is one.
    EXPECT_EQ(!c.manifest, !r.warnings.empty() && r.warnings[0] == "备份文件缺少 manifest.json") << c.name;
    const std::string replaced = "当前设置已整体替换为备份中的设置";
    const std::string merged = "备份中的设置已合并到当前设置，备份未包含的设置（如凭据）保持不变";
    // Looked up by the row's name with at(), which throws for an unknown key: a new restored row
    // needs its sentence here. The refused rows have left the loop body before this point.
    const std::map<std::string, std::string> said = {
        {"all flags: replaced", "已恢复设置（全局配置、界面偏好、凭据）：" + replaced},
        {"no credentials: merged", "已恢复设置（全局配置、界面偏好）：" + merged},
        {"no manifest: replaced", "已恢复设置（全部设置）：" + replaced},
        {"old version: replaced", "已恢复设置（全部设置）：" + replaced},
        {"empty over substantive, merged", "已恢复设置（全局配置）：" + merged},
    };
    EXPECT_EQ(r.warnings.back(), said.at(c.name)) << "the message says what changed";
  }
}

// Settings can be held in memory while a restore runs. It must update the open store as well as
// the file, or the store would keep the old values and could write them back later.
TEST(Restore, TheRunningSettingsStoreTakesTheRestoredObject) {
  TempTree t;
  // run_import_backup takes no data folder as an argument, unlike restore_backup_zip, so the
  // test's folder has to be set up around the call.
  kavi::testing::AppDataDir app(t.at("data"));
  t.file("data/app-state.json", R"({"lastProject":"/old","onlyCurrent":1})");
  auto opened = kavi::app_state::open_store(t.at("data"), kavi::app_state::kDocumentName);
  ASSERT_TRUE(opened.ok());
  auto store = opened.value();
  // Loads the old object into memory first, so the snapshot after the restore shows a real change
  // and not a first read of the new file.
  ASSERT_TRUE(store->reload().ok());
  build_zip(t.at("b.zip"), json::array({{{"name", "manifest.json"}, {"text", manifest(2, true, true, true)}},
                                        {{"name", "global/app-state.json"}, {"text", R"({"lastProject":"/new"})"}}}));
  auto r = run_import_backup(import_params(t.at("b.zip"), ImportStrategy::Full));
  EXPECT_TRUE(r.success);
  // onlyCurrent is gone from memory too: all flags are set, so the object is replaced and not
  // merged.
  EXPECT_EQ(store->snapshot(), json({{"lastProject", "/new"}}));
  EXPECT_EQ(json::parse(slurp(t.at("data/app-state.json"))), json({{"lastProject", "/new"}}));
}

// One archive goes through all three strategies. Its manifest denies global configuration and
// preferences although a settings entry is present, and the flag for credentials alone isn't
// enough to restore that entry.
TEST(Restore, StrategiesChooseTargetsAndWarnings) {
  TempTree t;
  // Project a lists no indexes and b does, so a full restore warns about them and a selective
  // restore of b doesn't.
  const json projects = json::array({project_entry("a", t.at("a")), project_entry("b", t.at("b"), {"content", "indexes"})});
  build_zip(t.at("b.zip"), json::array({{{"name", "manifest.json"}, {"text", manifest(3, false, false, true, projects)}},
                                        {{"name", "global/app-state.json"}, {"text", R"({"theme":"x"})"}},
                                        {{"name", "projects/a/wiki/a.md"}, {"text", "a"}},
                                        {{"name", "projects/ab/wiki/ab.md"}, {"text", "ab"}},
                                        {{"name", "projects/b/wiki/b.md"}, {"text", "b"}}}));
  const std::string version = "备份版本 3 可能不兼容当前版本";
  const std::string no_globals = "该备份不包含全局配置或界面偏好，当前设置保持不变";
  const std::string no_index = "备份未包含向量与检索索引；模型配置就绪后可在项目中重建索引";
  {
    kavi::testing::ProgressRecorder rec;
    auto r = restore_backup_zip(import_params(t.at("b.zip"), ImportStrategy::GlobalOnly), t.at("d1"));
    EXPECT_EQ(r.warnings, (std::vector<std::string>{version, no_globals}));
    EXPECT_TRUE(r.projects.empty());
    EXPECT_FALSE(r.app_state) << "the manifest says the archive holds no settings";
    EXPECT_FALSE(std::filesystem::exists(t.at("d1/app-state.json")));
    // With no projects to restore the total is still 1 and not 0, and the last stage reaches 1/1.
    EXPECT_EQ(rec.stages(), (std::vector<std::string>{"import:preparing 0/1", "import:restoring 0/1", "import:done 1/1"}));
  }
  {
    auto p = import_params(t.at("b.zip"), ImportStrategy::Full);
    // Moves b alone; a has no override and goes to its manifest folder.
    p.project_path_overrides = std::map<std::string, std::string>{{"b", t.at("moved/b")}};
    auto r = restore_backup_zip(p, t.at("d2"));
    EXPECT_EQ(r.warnings, (std::vector<std::string>{version, no_globals, no_index}));
    ASSERT_EQ(r.projects.size(), 2u);
    // The archive also has projects/ab/. Matching by "projects/a" without the closing slash would
    // bring ab.md in here.
    EXPECT_EQ(tree_names(t.at("a")), (std::vector<std::string>{"KZ/", "KZ/a.md"}));
    EXPECT_EQ(slurp(t.at("moved/b/KZ/b.md")), "b");
  }
  {
    auto p = import_params(t.at("b.zip"), ImportStrategy::Selective);
    // Selective with no list of projects is a successful restore of nothing; it doesn't fall back
    // to the projects of the manifest.
    auto r = restore_backup_zip(p, t.at("d3"));
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.projects.empty());
    EXPECT_FALSE(r.app_state);
    EXPECT_FALSE(std::filesystem::exists(t.at("d3/app-state.json")));
    // "zz" is neither in the manifest nor among the entries. It still succeeds, with an empty
    // folder and the general name, and it must not disturb b, which comes after it.
    p.projects = std::vector<ProjectRestoreInfo>{{"zz", t.at("zz")}, {"b", t.at("sel/b")}};
    r = restore_backup_zip(p, t.at("d3"));
    ASSERT_EQ(r.projects.size(), 2u);
    EXPECT_EQ(r.projects[0].name, "已恢复项目");
    EXPECT_TRUE(r.projects[0].success);
    EXPECT_TRUE(std::filesystem::is_directory(t.at("zz")));
    EXPECT_EQ(r.projects[1].name, "书b");
    EXPECT_EQ(r.warnings, (std::vector<std::string>{version})) << "b's manifest entry lists its indexes";
  }
}

// Two separate moves: entries under wiki/ land in KZ/, and a .virelle folder on disk becomes
// .kavi. The second happens only when there is no .kavi yet; with both present, neither is merged
// or removed.
TEST(Restore, LegacyFoldersMoveToTheirCurrentNames) {
  TempTree t;
  build_zip(t.at("b.zip"), json::array({{{"name", "manifest.json"}, {"text", manifest(2, true, true, true)}},
                                        {{"name", "projects/a/wiki/a.md"}, {"text", "a"}}}));
  t.file("plain/.virelle/x", "x");
  t.file("both/.virelle/x", "x");
  t.file("both/.kavi/y", "y");
  for (std::string dir : {"plain", "both"}) {
    auto p = import_params(t.at("b.zip"), ImportStrategy::Selective);
    p.projects = std::vector<ProjectRestoreInfo>{{"a", t.at(dir)}};
    auto r = restore_backup_zip(p, t.at("d"));
    EXPECT_TRUE(r.success) << dir;
    EXPECT_TRUE(std::filesystem::exists(t.at(dir + "/KZ/a.md"))) << dir;
    // Compares two booleans, so it checks both outcomes: x must be in .kavi for "plain" and must
    // not be there for "both".
    EXPECT_TRUE(std::filesystem::exists(t.at(dir + "/.kavi/x")) == (dir == "plain")) << dir;
    EXPECT_TRUE(std::filesystem::exists(t.at(dir + "/.virelle")) == (dir == "both")) << dir;
  }
}

TEST(Restore, TheIndexFolderIsSwappedWholeNeverMixed) {
  TempTree t;
  t.file("p/.kavi/vector-index/t.db", "old");
  // Belongs to the old t.db and has no entry in the archive. Writing file by file would leave it
  // beside the new database, which is the mix that swapping the whole folder prevents.
  t.file("p/.kavi/vector-index/t.db-wal", "old log");
  // Sits next to the index folder, so it shows that the swap covers vector-index and not all of
  // .kavi.
  t.file("p/.kavi/keep.json", "k");
  build_zip(t.at("b.zip"),
            json::array({{{"name", "manifest.json"}, {"text", manifest(2, true, true, true)}},
                         {{"name", "projects/a/.kavi/vector-index/t.db"}, {"text", "new"}},
                         {{"name", "projects/a/.kavi/vector-index/sub/u.db"}, {"text", "new2"}}}));
  auto p = import_params(t.at("b.zip"), ImportStrategy::Selective);
  p.projects = std::vector<ProjectRestoreInfo>{{"a", t.at("p")}};
  std::vector<std::string> released;
  // Called so that whoever has the index open can let go of it. The order matters: the old file
  // must still be in place at that moment, which the check inside verifies.
  set_index_releaser([&](const std::string& project) {
    released.push_back(project);
    EXPECT_EQ(slurp(t.at("p/.kavi/vector-index/t.db")), "old") << "released before the swap";
  });
  auto r = restore_backup_zip(p, t.at("d"));
  // The callback refers to locals of this test, so it has to be cleared before they go out of
  // scope; later restores in the same process would otherwise call into them.
  set_index_releaser(nullptr);
  // Exactly one call, with links in the path resolved. A releaser that looks up open indexes by
  // folder has to use the canonical form as its key.
  EXPECT_EQ(released, std::vector<std::string>{std::filesystem::canonical(t.at("p")).string()});
  EXPECT_TRUE(r.success);
  // The exact list also rules out leftovers: no old log, and no staging or backup folder from the
  // swap.
  EXPECT_EQ(tree_names(t.at("p/.kavi")),
            (std::vector<std::string>{"keep.json", "vector-index/", "vector-index/sub/", "vector-index/sub/u.db",
                                      "vector-index/t.db"}));
  EXPECT_EQ(slurp(t.at("p/.kavi/vector-index/t.db")), "new");
}

TEST(Restore, AFolderThatCannotBeMadeFailsOnlyItsProject) {
  TempTree t;
  // A regular file can't have children, so creating blocker/a fails whatever the permissions are.
  t.file("blocker", "a file");
  const json projects = json::array({project_entry("a", t.at("blocker/a")), project_entry("b", t.at("b"))});
  build_zip(t.at("b.zip"), json::array({{{"name", "manifest.json"}, {"text", manifest(2, true, true, false, projects)}},
                                        {{"name", "global/app-state.json"}, {"text", R"({"theme":"x"})"}},
                                        {{"name", "projects/b/raw/r"}, {"text", "r"}}}));
  auto r = restore_backup_zip(import_params(t.at("b.zip"), ImportStrategy::Full), t.at("d"));
  // One failed project makes the whole result unsuccessful, though the other project and the
  // settings were restored. Callers have to look at each project to learn what happened.
  EXPECT_FALSE(r.success);
  ASSERT_EQ(r.projects.size(), 2u);
  // Only the start is compared, since the reason after the colon comes from the system.
  EXPECT_EQ(r.projects[0].error.value_or("").rfind("创建项目目录失败 " + t.at("blocker/a") + ": ", 0), 0u);
  EXPECT_TRUE(r.projects[1].success);
  EXPECT_EQ(slurp(t.at("b/raw/r")), "r");
  EXPECT_TRUE(r.app_state);
}

TEST(Restore, HostileEntriesWriteNothingOutsideTheTarget) {
  // Three outcomes. A path that stays inside after its dots are resolved is restored, one whose
  // first part is no known folder is skipped with a warning, and one that leaves the target fails
  // the project. So "wiki/a/../b.md" is written as b.md, while "a/../b.md" is skipped for its
  // leading "a".
  struct Case {
    std::string entry;
    std::string error;      // prefix of the project's error; empty: restored
    std::string written;    // a file that must exist in the target afterwards
    bool warned = false;    // skipped with a warning
  } cases[] = {
      {"wiki/a/../b.md", "", "wiki/b.md"},
      {"wiki/./c.md", "", "wiki/c.md"},
      {"a/../b.md", "", "", true},
      {"/etc/x", "", "", true},
      {"other/x.md", "", "", true},
      {"../x", "安全拦截：zip 条目 \"projects/p/../x\" 试图写入目标目录之外的位置", ""},
      {"..\\x", "安全拦截：zip 条目 \"projects/p/..\\x\" 试图写入目标目录之外的位置", ""},
      {"wiki/../../x", "安全拦截：zip 条目 \"projects/p/wiki/../../x\" 试图写入目标目录之外的位置", ""},
      {"C:/x", "安全拦截：zip 条目 \"projects/p/C:/x\" 试图写入目标目录之外的位置 C:/x", ""},
      {"raw/link/evil.md", "安全拦截：zip 条目 \"projects/p/raw/link/evil.md\" 试图写入目标目录之外的位置", ""},
      {"raw/linkfile", "安全拦截：zip 条目 \"projects/p/raw/linkfile\" 试图写入目标目录之外的位置", ""},
      {"raw/link/../inside.md", "", "raw/inside.md"},
  };
  for (const auto& c : cases) {
    TempTree t;
    t.dir("outside");
    t.file("outside/victim", "untouched");
    t.dir("target/raw");
    // Both links are inside the target but lead out of it, so a check of the path's text alone
    // would pass raw/link/evil.md and the file would be written to outside/.
    std::filesystem::create_directory_symlink(t.at("outside"), t.at("target/raw/link"));
    std::filesystem::create_symlink(t.at("outside/victim"), t.at("target/raw/linkfile"));
    // first.md is a good entry placed before the tested one, so a restore that wrote as it went
    // would leave it behind.
    build_zip(t.at("b.zip"), json::array({{{"name", "manifest.json"}, {"text", manifest(2, true, true, true)}},
                                          {{"name", "projects/p/wiki/first.md"}, {"text", "1"}},
                                          {{"name", "projects/p/" + c.entry}, {"text", "evil"}}}));
    auto p = import_params(t.at("b.zip"), ImportStrategy::Selective);
    p.projects = std::vector<ProjectRestoreInfo>{{"p", t.at("target")}};
    auto r = restore_backup_zip(p, t.at("d"));
    ASSERT_EQ(r.projects.size(), 1u);
    // The whole text is compared, so a row with an empty error demands that there is none.
    EXPECT_EQ(r.projects[0].error.value_or(""), c.error) << c.entry;
    EXPECT_EQ(r.projects[0].success, c.error.empty()) << c.entry;
    // A refused project writes nothing at all, not even the entries listed before the refused one.
    EXPECT_EQ(std::filesystem::exists(t.at("target/KZ/first.md")), c.error.empty()) << c.entry;
    EXPECT_FALSE(std::filesystem::exists(t.at("target/wiki"))) << c.entry;
    if (!c.written.empty()) {
      // Turns an archive path into the one on disk: "wiki/b.md" loses its first five characters
      // and becomes "KZ/b.md", while raw/ paths stay as they are.
      std::string w = c.written.rfind("wiki/", 0) == 0 ? "KZ/" + c.written.substr(5) : c.written;
      EXPECT_EQ(slurp(t.root() / "target" / w), "evil") << c.entry;
    }
    EXPECT_EQ(!r.warnings.empty(), c.warned) << c.entry;
    EXPECT_EQ(tree_names(t.at("outside")), std::vector<std::string>{"victim"}) << c.entry;
    EXPECT_EQ(slurp(t.at("outside/victim")), "untouched") << c.entry;
    // Where "../x" would land from the target folder.
    EXPECT_FALSE(std::filesystem::exists(t.at("x"))) << c.entry;
    // "wiki/a/../b.md" must be resolved before folders are made, or an empty "a" would be left
    // over.
    EXPECT_FALSE(std::filesystem::exists(t.at("target/KZ/a"))) << c.entry;
  }
}

TEST(Restore, EntriesOfFoldersInAnyOrderLandInTheirOwnFolders) {
  // An archive that goes back and forth between folders, deeper and shallower: each file must
  // land in its own folder, however the entry before it was placed.
  const std::vector<std::string> entries = {
      "wiki/a/1.md", "wiki/b/2.md", "wiki/a/3.md",   "wiki/a/c/4.md", "wiki/a/5.md",
      "wiki/6.md",   "raw/a/7.md",  "wiki/a/c/8.md", "wiki/b/c/9.md", "raw/10.md",
  };
  TempTree t;
  json zip = json::array({{{"name", "manifest.json"}, {"text", manifest(2, true, true, true)}}});
  // Each file's text is its own archive path, so a file in the wrong folder tells where it came
  // from.
  for (const auto& e : entries) zip.push_back({{"name", "projects/p/" + e}, {"text", "at " + e}});
  build_zip(t.at("b.zip"), zip);
  auto p = import_params(t.at("b.zip"), ImportStrategy::Selective);
  p.projects = std::vector<ProjectRestoreInfo>{{"p", t.at("target")}};
  auto r = restore_backup_zip(p, t.at("d"));
  ASSERT_EQ(r.projects.size(), 1u);
  ASSERT_TRUE(r.projects[0].success) << r.projects[0].error.value_or("");
  std::size_t files = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(t.at("target")))
    if (f.is_regular_file()) ++files;
  // The count catches additional copies and temporary files, which reading the expected paths one
  // by one would miss.
  EXPECT_EQ(files, entries.size());
  for (const auto& e : entries) {
    const std::string on_disk = e.rfind("wiki/", 0) == 0 ? "KZ/" + e.substr(5) : e;
    EXPECT_EQ(slurp(t.root() / "target" / on_disk), "at " + e) << e;
  }
}

TEST(Restore, ALargeEntryIsStreamedNotHeld) {
  TempTree t;
  // Stored and not deflated, so the archive is as big as its 256 MiB entry and the limit on the
  // ratio doesn't come into play.
  build_zip(t.at("b.zip"), json::array({{{"name", "manifest.json"}, {"text", manifest(2, true, true, true)}},
                                        {{"name", "projects/p/raw/big.bin"}, {"random", 256 << 20}, {"stored", true}}}));
  // Read after the archive is built, so the memory used for building it is already in the starting
  // peak. ru_maxrss is a high-water mark that doesn't fall, and the difference is what the restore
  // added.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto p = import_params(t.at("b.zip"), ImportStrategy::Selective);
  p.projects = std::vector<ProjectRestoreInfo>{{"p", t.at("target")}};
  auto r = restore_backup_zip(p, t.at("d"));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_TRUE(r.success) << r.projects[0].error.value_or("");
  EXPECT_EQ(std::filesystem::file_size(t.at("target/raw/big.bin")), 256u << 20);
  // Linux reports ru_maxrss in kilobytes, so the limit is 128 MiB, half the entry: holding all of
  // it in memory at once would go past that from a low starting peak.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 128 * 1024) << "kilobytes of peak growth";
}

}  // namespace

namespace {

TEST(Restore, AFileWhoseNameNearlyFillsItsFolderEntryIsRestored) {
  // 83 characters of three bytes and ".md": 252 bytes, as long as a name gets; its temporary
  // file beside it must still fit the folder entry's 255 bytes.
  std::string name;
  // 83 × 3 = 249 bytes, and ".md" makes 252, which leaves 3. A temporary name made by adding a
  // longer suffix to the full name would be refused by the file system.
  for (int i = 0; i < 83; ++i) name += "长";
  name += ".md";
  TempTree t;
  t.file("p/KZ/chapters/" + name, "第一章的正文");
  t.file("data/app-state.json", "{}");
  ExportParams e;
  e.save_path = t.at("b.zip");
  e.projects = {{"p", t.at("p"), "书", {BackupSection::Content}}};
  (void)build_backup_zip(e, t.at("data/app-state.json"));
  // Changed after the export, so the restore has to replace an existing file and its success can't
  // be mistaken for the old text still being there.
  t.file("p/KZ/chapters/" + name, "改过的正文");

  // No override, so the restore goes back into p itself, the folder recorded at export.
  auto params = import_params(t.at("b.zip"), ImportStrategy::Full);
  auto r = restore_backup_zip(params, t.at("newdata"));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(slurp(t.root() / "p/KZ/chapters" / name), "第一章的正文");
  // The folder holds this one name again, so the temporary file is gone as well.
  EXPECT_EQ(tree_names(t.at("p/KZ/chapters")), std::vector<std::string>{name});
}

}  // namespace
