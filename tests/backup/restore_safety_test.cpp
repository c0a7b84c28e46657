// A restore never loses what is on disk: a novel restored over itself gets the backup's chapters,
// a damaged or hostile archive leaves every existing file byte for byte, and names that could
// send files elsewhere (relative folders, ids that are not one name, NUL) are refused before
// anything is written, by the restore and by both exports alike.
#include <map>

#include <gtest/gtest.h>

#include "backup/support.hpp"
#include "commands/backup/export.hpp"
#include "commands/backup/export_file.hpp"
#include "commands/backup/manifest.hpp"
#include "commands/backup/restore.hpp"
#include "lib/ipc.hpp"

namespace {

using kavi::json;
using namespace kavi::backup;
using kavi::testing::build_zip;
using kavi::testing::slurp;
using kavi::testing::TempTree;
namespace fs = std::filesystem;

// One `settings` flag drives all three content flags, so the default manifest describes a backup
// with its settings complete. `projects` goes in as given, which lets a test put a hostile id or
// path there.
std::string manifest_with(const json& projects, bool settings = true) {
  return json({{"backup_version", 2},
               {"created_at", "t"},
               {"app_version", "4.0.4"},
               {"contents", {{"globalConfig", settings}, {"uiPreferences", settings}, {"credentials", settings}}},
               {"projects", projects}})
      .dump();
}

// The name is fixed to 书, which is why the refusal texts below read "项目 书" whatever the id is.
json project(const std::string& id, const std::string& path) {
  return {{"id", id}, {"path", path}, {"name", "书"}, {"sections", {"content", "memory"}}};
}

// Every file below `root` with its bytes, links as their targets.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keyed by relative path, so two snapshots compare with == and adding, removing or changing a
  // file shows up. Folders get a trailing "/" and an empty value: an empty folder "KZ/b.md/" can't
  // be mistaken for an empty file "KZ/b.md".
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // Links have to be tested first, because is_regular_file() follows them and would record a
    // link as the bytes of its target.
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[rel] = slurp(it->path());
    else
      out[rel + "/"] = "";
  }
  return out;
}

// Sets no overrides, so each project goes to the folder that the manifest gives for it.
ImportParams full(const std::string& zip) {
  ImportParams p;
  p.zip_path = zip;
  p.strategy = ImportStrategy::Full;
  return p;
}

// Whichever layout is on disk, the result has to be the same: archive entries under wiki/ land in
// KZ/, and a wiki folder on disk ends up as KZ with its own files still in it.
TEST(RestoreSafety, ARestoreOverTheNovelItselfBringsBackItsChapters) {
  // The same novel in the current layout and in the older one ("wiki" on disk, no "KZ").
  for (std::string layout : {"KZ", "wiki"}) {
    // A new tree for each layout; otherwise the KZ folder left by the first pass would hide what
    // the second does with a disk that has wiki alone.
    TempTree t;
    t.file("novel/" + layout + "/第1章.md", "备份之后改过的正文");
    // This chapter has no entry in the archive. It must survive, so a restore merges into the
    // chapter folder and doesn't swap it whole as it does the vector index.
    t.file("novel/" + layout + "/只在磁盘上.md", "留着");
    t.file("novel/.kavi/conversations.json", "[\"新的对话\"]");
    build_zip(t.at("b.zip"), json::array({{{"name", "manifest.json"}, {"text", manifest_with(json::array({project("n", t.at("novel"))}))}},
                                          {{"name", "projects/n/wiki/第1章.md"}, {"text", "备份里的正文"}},
                                          {{"name", "projects/n/wiki/大纲/大纲1.md"}, {"text", "大纲"}},
                                          {{"name", "projects/n/.kavi/conversations.json"}, {"text", "[\"旧的对话\"]"}}}));
    auto r = restore_backup_zip(full(t.at("b.zip")), t.at("data"));
    ASSERT_EQ(r.projects.size(), 1u) << layout;
    EXPECT_TRUE(r.success) << layout << ": " << r.projects[0].error.value_or("");
    EXPECT_EQ(slurp(t.at("novel/KZ/第1章.md")), "备份里的正文") << layout;
    EXPECT_EQ(slurp(t.at("novel/KZ/大纲/大纲1.md")), "大纲") << layout;
    EXPECT_EQ(slurp(t.at("novel/KZ/只在磁盘上.md")), "留着") << layout;
    EXPECT_EQ(slurp(t.at("novel/.kavi/conversations.json")), "[\"旧的对话\"]") << layout;
    EXPECT_FALSE(fs::exists(t.at("novel/wiki"))) << layout << ": no stray folder the page never reads";
  }
}

TEST(RestoreSafety, ADamagedOrHostileEntryLeavesEveryExistingFileAsItWas) {
  // Each row breaks the reading of one entry in its own way. The third holds 4000 bytes but
  // declares 100, so it fails on size; the fourth is 67108864 zero bytes, which deflate shrinks
  // far beyond 200:1.
  struct Case {
    std::string what;
    json bad;            // the entry after a good one that would replace an existing file
    std::string error;   // the start of the project's error
  } cases[] = {
      {"deflate data damaged", {{"name", "projects/n/.kavi/conversations.json"}, {"text", std::string(4000, 'x') + "尾"}, {"corrupt", true}},
       "读取 zip 内文件 projects/n/.kavi/conversations.json 失败: "},
      {"stored data damaged (checksum)",
       {{"name", "projects/n/.kavi/conversations.json"}, {"text", std::string(4000, 'y')}, {"stored", true}, {"corrupt", true}},
       "读取 zip 内文件 projects/n/.kavi/conversations.json 失败: "},
      {"inflates past its declared size",
       {{"name", "projects/n/.kavi/conversations.json"}, {"text", std::string(4000, 'z')}, {"declare", 100}},
       "读取 zip 内文件 projects/n/.kavi/conversations.json 失败: 数据超过条目声明的大小"},
      {"a bomb (64 MiB of zeros)", {{"name", "projects/n/raw/bomb.bin"}, {"zeros", 64 << 20}},
       "读取 zip 内文件 projects/n/raw/bomb.bin 失败: 解压比例超过 200:1 的上限"},
  };
  for (const auto& c : cases) {
    TempTree t;
    t.file("novel/KZ/第1章.md", "磁盘上的第一章");
    t.file("novel/.kavi/conversations.json", "[\"三个对话\"]");
    // The index is replaced as a whole folder, a different path from the single files, so it needs
    // an old copy here to show that it isn't swapped either when a later entry fails.
    t.file("novel/.kavi/vector-index/t.db", "old index");
    t.file("novel/soul.md", "灵魂");
    // The bad entry comes last, after three good ones that each replace an existing file. If files
    // were moved into place as they were read, those three would already be changed when the
    // failure comes.
    build_zip(t.at("b.zip"),
              json::array({{{"name", "manifest.json"}, {"text", manifest_with(json::array({project("n", t.at("novel"))}))}},
                           {{"name", "projects/n/wiki/第1章.md"}, {"text", "备份的第一章"}},
                           {{"name", "projects/n/soul.md"}, {"text", "备份的灵魂"}},
                           {{"name", "projects/n/.kavi/vector-index/t.db"}, {"text", "new index"}},
                           c.bad}));
    // Limited to the novel's folder, which is where temporary files beside the targets would show
    // up as additional keys.
    const auto before = snapshot(t.at("novel"));
    auto r = restore_backup_zip(full(t.at("b.zip")), t.at("data"));
    ASSERT_EQ(r.projects.size(), 1u) << c.what;
    EXPECT_FALSE(r.success) << c.what;
    // rfind(text, 0) == 0 means "starts with": the rows for damaged data leave out the reason that
    // follows the colon.
    EXPECT_EQ(r.projects[0].error.value_or("").rfind(c.error, 0), 0u) << c.what << ": " << r.projects[0].error.value_or("");
    EXPECT_EQ(snapshot(t.at("novel")), before) << c.what << ": every file byte for byte, no temporary file left";
  }
}

// a.md could be replaced and is listed first, but b.md can't be written over a folder. The
// obstacle must be found before a.md is moved in, so that "old a" is still there after the
// failure.
TEST(RestoreSafety, AFolderOrLinkWhereTheArchiveHasAFileFailsTheProjectBeforeAnythingMoves) {
  TempTree t;
  t.file("novel/KZ/a.md", "old a");
  t.dir("novel/KZ/b.md");  // a folder where the archive has a file
  build_zip(t.at("b.zip"), json::array({{{"name", "manifest.json"}, {"text", manifest_with(json::array({project("n", t.at("novel"))}))}},
                                        {{"name", "projects/n/wiki/a.md"}, {"text", "new a"}},
                                        {{"name", "projects/n/wiki/b.md"}, {"text", "b"}}}));
  const auto before = snapshot(t.at("novel"));
  auto r = restore_backup_zip(full(t.at("b.zip")), t.at("data"));
  ASSERT_EQ(r.projects.size(), 1u);
  EXPECT_EQ(r.projects[0].error.value_or("").rfind("写入文件失败 ", 0), 0u) << r.projects[0].error.value_or("");
  EXPECT_EQ(snapshot(t.at("novel")), before);
}

TEST(RestoreSafety, TheRestoreBudgetStopsAProjectBeforeItReplacesAnything) {
  TempTree t;
  t.file("novel/KZ/a.md", "old a");
  // Two entries of 600 bytes against a budget of 1000: the first fits and leaves 400, the second
  // doesn't. No manifest is needed, since extract_zip_subtree is called directly with its prefix
  // and target.
  build_zip(t.at("b.zip"), json::array({{{"name", "projects/n/wiki/a.md"}, {"text", std::string(600, 'a')}},
                                        {{"name", "projects/n/wiki/b.md"}, {"text", std::string(600, 'b')}}}));
  std::string error;
  auto zip = open_backup_archive(t.at("b.zip"));
  RestoreBudget budget;
  budget.bytes_left = 1000;
  // This text is quoted as it is in the error checked below; the limit itself is bytes_left.
  budget.ceiling_text = "1000 字节";
  std::vector<std::string> warnings;
  auto r = extract_zip_subtree(*zip, "projects/n/", t.at("novel"), "书", warnings, budget);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "恢复已停止: 备份解压后的总大小超过上限（1000 字节）");
  // a.md was within the budget on its own, yet it isn't replaced, because the project as a whole
  // didn't fit.
  EXPECT_EQ(slurp(t.at("novel/KZ/a.md")), "old a");
  EXPECT_FALSE(fs::exists(t.at("novel/KZ/b.md")));
  // The budget of a whole restore: 200 times the archive plus 64 MiB, never above 16 GiB.
  EXPECT_EQ(RestoreBudget::for_archive(1 << 20).bytes_left, (200ull << 20) + (64ull << 20));
  // 1 GiB times 200 is far above the cap, so the cap is returned. The 1 MiB archive above stays
  // under it with 200 + 64 = 264 MiB.
  EXPECT_EQ(RestoreBudget::for_archive(1ull << 30).bytes_left, kMaxRestoreTotalBytes);
}

TEST(RestoreSafety, FoldersThatAreNotAbsoluteAndIdsThatAreNotOneNameAreRefusedBeforeAnyWrite) {
  // The NUL row passes its length, 18, because a literal would otherwise end at the NUL. Read as a
  // C string that folder is "%/novel/a"; read in full it climbs back up with "..", so the two
  // readings name different places.
  struct Case {
    std::string what;
    std::string id;
    std::string path;             // the manifest's folder (a "%" is replaced by the tree's root)
    // Replaces the manifest's folder for this id. In the row that uses it the manifest's own
    // folder is fine, so the refusal must come from checking the final target.
    std::optional<std::string> override_path;
    // May hold "%" too, since the message quotes the folder; it goes through the same replacement
    // before it is compared.
    std::string refusal;
  } cases[] = {
      {"relative folder", "n", "relative/novel", std::nullopt, "拒绝恢复项目 书: 目标文件夹路径 \"relative/novel\" 不是绝对路径"},
      {"relative override", "n", "%/novel", "moved", "拒绝恢复项目 书: 目标文件夹路径 \"moved\" 不是绝对路径"},
      {"id ../b", "../b", "%/novel", std::nullopt,
       "拒绝恢复项目 书: 项目标识 \"../b\" 不是一个单独的名称（不能为空、不能是 . 或 ..，也不能含有 /、\\ 或空字符）"},
      {"id ..", "..", "%/novel", std::nullopt,
       "拒绝恢复项目 书: 项目标识 \"..\" 不是一个单独的名称（不能为空、不能是 . 或 ..，也不能含有 /、\\ 或空字符）"},
      {"NUL deep in the folder", "n", std::string("%/novel/a\0/../../b", 18), std::nullopt,
       "拒绝恢复项目 书: 目标文件夹路径 \"%/novel/a\\0/../../b\" 含有空字符"},
  };
  for (const auto& c : cases) {
    TempTree t;
    // Searches from the start again after each replacement, so it ends only if the root itself has
    // no "%". A NUL in the string is kept.
    auto rooted = [&](std::string s) {
      for (auto at = s.find('%'); at != std::string::npos; at = s.find('%')) s.replace(at, 1, t.at());
      return s;
    };
    // Differs from the settings in the archive, so restoring the settings before checking the
    // projects would change the snapshot.
    t.file("data/app-state.json", R"({"lastProject":"/current"})");
    build_zip(t.at("b.zip"),
              json::array({{{"name", "manifest.json"}, {"text", manifest_with(json::array({project(c.id, rooted(c.path))}))}},
                           {{"name", "global/app-state.json"}, {"text", R"({"lastProject":"/from-backup"})"}},
                           {{"name", "projects/" + c.id + "/wiki/a.md"}, {"text", "a"}}}));
    auto p = full(t.at("b.zip"));
    if (c.override_path) p.project_path_overrides = std::map<std::string, std::string>{{c.id, *c.override_path}};
    // Covers the whole tree, data folder and archive included, and so has to be taken after the
    // archive is built.
    const auto before = snapshot(t.root());
    // Stays empty if nothing is thrown, and the comparison below then fails.
    std::string refusal;
    try {
      (void)restore_backup_zip(p, t.at("data"));
    } catch (const kavi::CommandError& e) {
      refusal = e.what();
    }
    EXPECT_EQ(refusal, rooted(c.refusal)) << c.what;
    EXPECT_EQ(snapshot(t.root()), before) << c.what << ": not even the settings were written";
    // A relative folder would be made under the process's working directory, where the snapshot of
    // the tree can't see it.
    EXPECT_FALSE(fs::exists("relative")) << c.what;
    EXPECT_FALSE(fs::exists("moved")) << c.what;
  }
  // A selective restore checks its own targets the same way.
  TempTree t;
  // Without a manifest there is no name for the project, so the refusal below uses the general
  // name 已恢复项目.
  build_zip(t.at("b.zip"), json::array({{{"name", "projects/n/wiki/a.md"}, {"text", "a"}}}));
  ImportParams p;
  p.zip_path = t.at("b.zip");
  p.strategy = ImportStrategy::Selective;
  // The length 3 keeps the NUL. Cut at it, the id would be "n", which does match the entry in this
  // archive.
  p.projects = std::vector<ProjectRestoreInfo>{{std::string("n\0x", 3), t.at("novel")}};
  try {
    (void)restore_backup_zip(p, t.at("data"));
    ADD_FAILURE() << "an id with NUL was restored";
  } catch (const kavi::CommandError& e) {
    // The message spells the NUL as a backslash and a 0. A raw NUL would end what() right there
    // and lose the rest of the text.
    EXPECT_EQ(std::string(e.what()),
              "拒绝恢复项目 已恢复项目: 项目标识 \"n\\0x\" 不是一个单独的名称（不能为空、不能是 . 或 ..，也不能含有 /、\\ 或空字符）");
  }
  EXPECT_FALSE(fs::exists(t.at("novel")));
}

// With the NUL kept as a plain character, x, the chapter folder and novel are each cancelled by
// one "..", so the entry would land at evil.md beside the novel. That is the place checked at the
// end.
TEST(RestoreSafety, NulInAnEntryNameIsRefused) {
  TempTree t;
  t.file("novel/KZ/a.md", "old");
  // \x01 is written as NUL into the archive's names by the helper.
  build_zip(t.at("b.zip"), json::array({{{"name", "projects/n/wiki/a.md"}, {"text", "new"}},
                                        {{"name", "projects/n/wiki/x\x01/../../../evil.md"}, {"text", "evil"}}}));
  ImportParams p;
  p.zip_path = t.at("b.zip");
  p.strategy = ImportStrategy::Selective;
  p.projects = std::vector<ProjectRestoreInfo>{{"n", t.at("novel")}};
  auto r = restore_backup_zip(p, t.at("data"));
  ASSERT_EQ(r.projects.size(), 1u);
  // A bad entry name is reported in the project's result, unlike a bad id or folder, which throws
  // before the restore begins.
  EXPECT_FALSE(r.projects[0].success);
  EXPECT_NE(r.projects[0].error.value_or("").find("安全拦截"), std::string::npos) << r.projects[0].error.value_or("");
  EXPECT_EQ(slurp(t.at("novel/KZ/a.md")), "old");
  EXPECT_FALSE(fs::exists(t.at("evil.md")));
}

TEST(RestoreSafety, ExportsRefuseRelativePathsAndIdsThatAreNotOneName) {
  // One tree serves all rows, because a refused export must leave nothing behind that the next row
  // could trip over.
  TempTree t;
  t.file("novel/KZ/a.md", "a");
  t.file("data/app-state.json", "{}");
  struct Case {
    std::string what;
    std::string save_path;
    std::string id;
    std::string path;
    std::string refusal;
  } cases[] = {
      {"relative archive", "backup.zip", "n", t.at("novel"), "无法创建备份文件: 路径 \"backup.zip\" 不是绝对路径"},
      {"id ../b", t.at("b.zip"), "../b", t.at("novel"),
       "拒绝备份项目 书: 项目标识 \"../b\" 不是一个单独的名称（不能为空、不能是 . 或 ..，也不能含有 /、\\ 或空字符）"},
      {"relative project folder", t.at("b.zip"), "n", "novel", "拒绝备份项目 书: 项目文件夹路径 \"novel\" 不是绝对路径"},
      {"NUL in the archive path", t.at("b.zip") + std::string("\0.x", 3), "n", t.at("novel"),
       "无法创建备份文件: 路径 \"" + t.at("b.zip") + "\\0.x\" 含有空字符"},
  };
  for (const auto& c : cases) {
    ExportParams e;
    e.save_path = c.save_path;
    e.projects = {{c.id, c.path, "书", {BackupSection::Content}}};
    std::string refusal;
    try {
      (void)build_backup_zip(e, t.at("data/app-state.json"));
    } catch (const kavi::CommandError& err) {
      refusal = err.what();
    }
    EXPECT_EQ(refusal, c.refusal) << c.what;
    // For the NUL row this also catches a cut path: up to the NUL it is exactly b.zip.
    EXPECT_FALSE(fs::exists(t.at("b.zip"))) << c.what;
    EXPECT_FALSE(fs::exists("backup.zip")) << c.what;
  }
  std::string refusal;
  try {
    // The export of a single text file takes its own route but keeps the same rule, with its own
    // opening words in the message.
    write_export_file_body("导出的书.txt", "正文");
  } catch (const kavi::CommandError& err) {
    refusal = err.what();
  }
  EXPECT_EQ(refusal, "导出路径无效: 路径 \"导出的书.txt\" 不是绝对路径");
  EXPECT_FALSE(fs::exists("导出的书.txt"));
}

}  // namespace

namespace {

TEST(BackupProgress, EventsCarryTheirKeysInTheRecordsOrder) {
  TempTree t;
  std::vector<std::string> seen;
  // The listener holds `seen` by reference, so it must be removed before this test returns. Other
  // events may arrive here too, hence the check of the name.
  int id = kavi::events().add_listener([&](const std::string& name, const kavi::ordered_json& payload) {
    if (name == "backup-progress") seen.push_back(payload.dump());
  });
  // No projects and no settings file: the first event is sent before either would matter.
  ExportParams e;
  e.save_path = t.at("b.zip");
  (void)build_backup_zip(e, t.at("missing-app-state.json"));
  kavi::events().remove_listener(id);
  ASSERT_FALSE(seen.empty());
  // Compares the text and not the parsed value, since equality of parsed objects would say less
  // about order. The ordered payload dumps its keys as they were inserted; a plain json would sort
  // them and put "current" first.
  EXPECT_EQ(seen.front(), R"({"operation":"export","stage":"preparing","current":0,"total":2,"message":"正在准备导出..."})");
}

}  // namespace
