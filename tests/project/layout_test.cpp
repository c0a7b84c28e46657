#include <gtest/gtest.h>

#include "commands/project/seed_texts.hpp"
#include "platform/clock.hpp"
#include "support/ipc_harness.hpp"
#include "support/temp_tree.hpp"

using kavi::json;
using kavi::testing::call;
using kavi::testing::slurp;
using kavi::testing::TempTree;
using kavi::testing::tree_names;

namespace {

// Noon UTC on 7 March 2026: the same local date in every time zone from UTC−11 to UTC+11.
std::chrono::system_clock::time_point march_7_2026() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1772884800));
}

TEST(CreateProject, LaysOutTheFoldersAndSeedFilesByteForByte) {
  TempTree t;
  auto old = kavi::platform::set_clock(std::make_shared<kavi::testing::FakeClock>(march_7_2026()));
  auto r = call("create_project", {{"name", "长夜"}, {"path", t.at("DA-ZUVO")}});
  kavi::platform::set_clock(old);
  ASSERT_TRUE(r.ok) << r.message();
  EXPECT_EQ(r.value, (json{{"name", "长夜"}, {"path", t.at("DA-ZUVO/长夜")}}));

  std::filesystem::path p = t.at("DA-ZUVO/长夜");
  EXPECT_EQ(tree_names(p), (std::vector<std::string>{
                               ".kavi/", ".novel/", ".novel/snapshots/", ".obsidian/", ".obsidian/app.json",
                               ".obsidian/appearance.json", ".obsidian/core-plugins.json", "KZ/", "KZ/chapters/",
                               "KZ/comparisons/", "KZ/concepts/", "KZ/entities/", "KZ/index.md", "KZ/log.md",
                               "KZ/outlines/", "KZ/overview.md", "KZ/queries/", "KZ/sources/", "KZ/synthesis/",
                               "purpose.md", "raw/", "raw/assets/", "raw/sources/", "schema.md"}));
  struct Seed {
    const char* file;
    std::size_t size;
    std::string_view text;
  } seeds[] = {
      {"schema.md", 1600, kavi::project::seeds::kSchemaFull},
      {"purpose.md", 304, kavi::project::seeds::kPurpose},
      {"KZ/index.md", 124, kavi::project::seeds::kIndex},
      {"KZ/overview.md", 187, kavi::project::seeds::kOverview},
      {".obsidian/app.json", 211, kavi::project::seeds::kObsidianApp},
      {".obsidian/appearance.json", 47, kavi::project::seeds::kObsidianAppearance},
      {".obsidian/core-plugins.json", 177, kavi::project::seeds::kObsidianCorePlugins},
  };
  for (const auto& s : seeds) {
    std::string bytes = slurp(p / s.file);
    EXPECT_EQ(bytes.size(), s.size) << s.file;
    EXPECT_EQ(bytes, s.text) << s.file;
  }
  EXPECT_EQ(slurp(p / "KZ/log.md"), "# 创作日志\n\n## 2026-03-07\n\n- 项目创建\n");
  EXPECT_TRUE(slurp(p / "schema.md").ends_with("3. 解决后在综合页面中记录"));
  EXPECT_TRUE(slurp(p / ".obsidian/app.json").starts_with("{\n  \"attachmentFolderPath\": \"raw/assets\","));
  EXPECT_TRUE(slurp(p / "purpose.md").starts_with("# 小说项目目标\n\n## 核心设定\n"));
}

TEST(CreateProject, JoinsTheParentAndRefusesTakenPlacesAndEscapingNames) {
  TempTree t;
  auto slash = call("create_project", {{"name", "长夜"}, {"path", t.at("books") + "/"}});
  EXPECT_EQ(slash.value, (json{{"name", "长夜"}, {"path", t.at("books/长夜")}}));
  EXPECT_EQ(call("create_project", {{"name", "长夜"}, {"path", t.at("books")}}).message(),
            "目录已存在：'" + t.at("books/长夜") + "'");
  t.file("books/afile", "x");
  EXPECT_EQ(call("create_project", {{"name", "afile"}, {"path", t.at("books")}}).message(),
            "目录已存在：'" + t.at("books/afile") + "'");
  for (const char* bad : {"", "  ", "..", ".", "卷一/长夜", "/etc/evil", "a\\b", "a:b", "x\ty"}) {
    auto r = call("create_project", {{"name", bad}, {"path", t.at("books")}});
    EXPECT_EQ(r.message(), "小说名称不能为空，也不能包含路径符号。") << bad;
  }
  EXPECT_EQ(tree_names(t.at("books")).size(), tree_names(t.at("books/长夜")).size() + 2);
  auto missing = call("create_project", {{"path", t.at("books")}});
  EXPECT_EQ(missing.message(),
            "invalid args `name` for command `create_project`: command create_project missing required key name");
}

// "\\" is an ordinary character of a folder name on this system, not a separator.
TEST(CreateProject, AnswersAPathThatExistsUnderAFolderWithABackslash) {
  TempTree t;
  const std::string parent = t.at(R"(bs\dir)");
  auto r = call("create_project", {{"name", "长夜"}, {"path", parent}});
  ASSERT_TRUE(r.ok) << r.message();
  EXPECT_EQ(r.value, (json{{"name", "长夜"}, {"path", parent + "/长夜"}}));
  EXPECT_TRUE(std::filesystem::is_directory(r.value["path"].get<std::string>()));
  auto opened = call("open_project", {{"path", parent + "/长夜"}});
  ASSERT_TRUE(opened.ok) << opened.message();
  EXPECT_EQ(opened.value["path"], parent + "/长夜");
}

TEST(ValidateProjectFolder, AcceptsWhatLooksLikeAProjectAndCompletesIt) {
  struct Case {
    std::vector<std::string> files;  // relative; ending with "/" makes a folder
    bool accepted;
    std::vector<std::string> after;  // the tree afterwards
  } cases[] = {
      {{"README.md"}, true, {"KZ/", "README.md", "schema.md"}},
      {{"README.MD"}, false, {"README.MD"}},
      {{".md"}, false, {".md"}},
      {{"notes.md/"}, true, {"KZ/", "notes.md/", "schema.md"}},
      {{".novel/"}, true, {".novel/", "KZ/", "schema.md"}},
      {{"schema.md", "wiki/"}, true, {"schema.md", "wiki/"}},
      {{"schema.md"}, true, {"KZ/", "schema.md"}},
      {{"schema.md", "KZ/"}, true, {"KZ/", "schema.md"}},
      {{"wiki/"}, true, {"schema.md", "wiki/"}},
      {{}, false, {}},
      {{"sub/deep.md"}, false, {"sub/", "sub/deep.md"}},
  };
  for (const auto& c : cases) {
    TempTree t;
    std::string folder = t.dir("p");
    for (const auto& f : c.files) {
      if (f.ends_with("/"))
        t.dir("p/" + f);
      else
        t.file("p/" + f, "x");
    }
    auto r = call("open_project", {{"path", folder}});
    std::string label = c.files.empty() ? "(empty)" : c.files[0];
    EXPECT_EQ(r.ok, c.accepted) << label << ": " << r.message();
    if (!c.accepted) {
      EXPECT_EQ(r.message(), "不是有效的项目文件夹（未找到 schema.md、wiki 目录或 Markdown 文件）：'" + folder + "'");
    }
    auto after = c.after;
    // open_project moves a lone legacy knowledge folder to its current name.
    if (c.accepted)
      for (auto& a : after)
        if (a == "wiki/" && std::find(c.files.begin(), c.files.end(), "KZ/") == c.files.end()) a = "KZ/";
    std::sort(after.begin(), after.end());
    EXPECT_EQ(tree_names(folder), after) << label;
    if (c.accepted && std::find(c.files.begin(), c.files.end(), "schema.md") == c.files.end()) {
      EXPECT_EQ(slurp(t.at("p/schema.md")), kavi::project::seeds::kSchemaShort);
    }
  }
  EXPECT_EQ(kavi::project::seeds::kSchemaShort.size(), 793u);
}

TEST(ValidateProjectFolder, RefusesMissingPathsAndFiles) {
  TempTree t;
  t.file("f.md", "x");
  EXPECT_EQ(call("open_project", {{"path", t.at("none")}}).message(), "路径不存在：'" + t.at("none") + "'");
  EXPECT_EQ(call("open_project", {{"path", t.at("f.md")}}).message(), "路径不是文件夹：'" + t.at("f.md") + "'");
  EXPECT_EQ(call("open_project_folder", {{"path", t.at("none")}}).message(), "路径不存在：'" + t.at("none") + "'");
}

}  // namespace
