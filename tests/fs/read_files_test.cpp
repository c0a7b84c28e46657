/*
 * Builds small folder trees on disk and checks what a batch read answers for the paths in them.
 * The first two tests go through the `read_files` command and so also cover its argument checks,
 * while the last calls `kavi::fs::read_files` directly because it needs limits small enough to
 * reach with tiny files. Answers are matched to requests by position, so the order of the paths is
 * part of what is tested. A path that cannot be read costs its own entry, and a bad project folder
 * or malformed arguments cost the call.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/fs/read_files.hpp"
#include "files/fs_util.hpp"
#include "support/ipc_harness.hpp"
#include "support/temp_tree.hpp"

using kavi::json;
using kavi::testing::call;
using kavi::testing::TempTree;

namespace {

// Searching backwards from position 0 can match only at index 0, so the rest of a long message is
// not scanned. An empty prefix matches every string, so an expected error has to be non-empty to
// prove anything.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(ReadFiles, AnswersEveryPathInOrderAndKeepsFailuresToTheirOwnEntry) {
  TempTree t;
  t.file("p/schema.md");
  // The folder on disk is `KZ`, yet the first two cases ask for `wiki/...`, so they read only if
  // that name is mapped to this folder.
  t.file("p/KZ/chapters/第1章.md", "# 第1章\n\n雪");
  t.file("p/KZ/chapters/第2章.md", "\xD6\xD0\xCE\xC4");  // GBK, decoded as the single read does
  t.file("p/cover.png", std::string(2048, 'x'));
  // These are the same four bytes as in 第2章.md, but here the read is expected to fail: the GBK
  // decoding does not reach this JSON file.
  t.file("p/bin.json", "\xD6\xD0\xCE\xC4");
  t.dir("p/folder");
  t.file("secret.txt", "outside");
  t.file("p2/x.md", "a sibling whose name starts like the project's");
  ASSERT_EQ(::symlink(t.at("secret.txt").c_str(), t.at("p/link.md").c_str()), 0);
  ASSERT_EQ(::symlink(t.at("p/KZ/chapters/第1章.md").c_str(), t.at("p/inner-link.md").c_str()), 0);

  // An empty `error` marks a case that must read. Otherwise `error` is compared as a prefix, since
  // some messages go on to quote the path.
  struct Case {
    std::string path;
    std::string text;   // the answer's text, when it reads
    std::string error;  // the start of the entry's error, when it does not
  } cases[] = {
      {t.at("p/wiki/chapters/第1章.md"), "# 第1章\n\n雪", ""},  // the page's name of the knowledge folder
      {"wiki/chapters/第2章.md", "中文", ""},                    // relative: inside the project
      {t.at("p/cover.png"), "[Image: cover.png (2.0 KB)]", ""},
      {t.at("p/inner-link.md"), "# 第1章\n\n雪", ""},
      {t.at("p/missing.md"), "", "File does not exist: '"},
      {t.at("p/bin.json"), "", "Failed to read file '"},
      {t.at("p/folder"), "", "Failed to read file '"},
      {t.at("secret.txt"), "", "路径不在项目文件夹内"},
      {t.at("p/../secret.txt"), "", "路径不在项目文件夹内"},
      {"../secret.txt", "", "路径不在项目文件夹内"},
      {t.at("p/link.md"), "", "路径不在项目文件夹内"},
      {t.at("p2/x.md"), "", "路径不在项目文件夹内"},
      {t.at("p"), "", "路径不在项目文件夹内"},
      {std::string("p/a\0b.md", 8), "", "路径中含有空字符"},
  };
  json paths = json::array();
  for (const auto& c : cases) paths.push_back(c.path);
  auto r = call("read_files", {{"projectPath", t.at("p")}, {"paths", paths}});
  ASSERT_TRUE(r.ok) << r.message();
  // This stops the test on a wrong count, because the loop below indexes the answer by case
  // number.
  ASSERT_EQ(r.value.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const json& e = r.value[i];
    EXPECT_EQ(e["path"], c.path);
    if (c.error.empty()) {
      EXPECT_EQ(e.value("text", std::string("<none>")), c.text) << c.path << ": " << e.dump();
      EXPECT_FALSE(e.contains("error")) << c.path;
    } else {
      EXPECT_FALSE(e.contains("text")) << c.path << ": " << e.dump();
      EXPECT_TRUE(starts_with(e.value("error", std::string()), c.error)) << c.path << ": " << e.dump();
    }
  }
  // The refusal names the path as given, not what lies behind it.
  EXPECT_EQ(r.value[10]["error"].get<std::string>().find("outside"), std::string::npos);
}

TEST(ReadFiles, OnlyABadProjectFolderOrTooManyPathsFailTheCall) {
  TempTree t;
  t.file("p/a.md", "a");
  t.file("plain.md", "x");
  // The list of 4097 paths is one over the limit of 4096. The last two cases have the wrong type:
  // a bare string in place of a list, and a number among the strings.
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {{{"projectPath", t.at("nowhere")}, {"paths", {"a.md"}}}, "项目文件夹不存在"},
      {{{"projectPath", t.at("plain.md")}, {"paths", {"a.md"}}}, "项目文件夹不存在"},
      {{{"projectPath", ""}, {"paths", {"a.md"}}}, "项目文件夹不存在"},
      {{{"projectPath", t.at("p")}, {"paths", std::vector<std::string>(4097, "a.md")}}, "一次最多读取 4096 个文件"},
      {{{"projectPath", t.at("p")}, {"paths", "a.md"}}, "invalid args `paths` for command `read_files`"},
      {{{"projectPath", t.at("p")}, {"paths", {"a.md", 7}}}, "invalid args `paths` for command `read_files`"},
  };
  for (const auto& c : cases) {
    auto r = call("read_files", c.args);
    EXPECT_FALSE(r.ok) << c.args.dump();
    EXPECT_TRUE(starts_with(r.message(), c.error)) << r.message();
  }
  // No paths is a valid request, answered by an empty list and not by an error.
  auto empty = call("read_files", {{"projectPath", t.at("p")}, {"paths", json::array()}});
  ASSERT_TRUE(empty.ok) << empty.message();
  EXPECT_EQ(empty.value, json::array());
}

TEST(ReadFiles, ALargeFileAndEverythingPastTheTotalBudgetAreLeftForSingleReads) {
  TempTree t;
  t.file("p/big.md", std::string(300, 'b'));
  t.file("p/big.png", std::string(300, 'i'));  // answered by a placeholder: its size does not matter
  // File i holds 40 copies of the letter i places after `a`, so 1.md is all `b` and 2.md all `c`,
  // and swapped answers would be noticed.
  for (int i = 1; i <= 4; ++i) t.file("p/" + std::to_string(i) + ".md", std::string(40, 'a' + i));
  kavi::fs::ReadFilesLimits limits;
  limits.max_file_bytes = 100;
  // After 2.md the total stands at 105, and 3.md would bring it to 145, so 3.md and 4.md are put
  // off. The 300 bytes of big.md are not counted, or nothing after it would fit.
  limits.max_total_bytes = 110;  // the placeholder counts too: 25 + 40 + 40 fit
  t.file("outside.md", "x");
  auto r = kavi::fs::read_files(t.at("p"), {"big.md", "big.png", "1.md", "2.md", "3.md", "4.md", "../outside.md"}, limits);
  ASSERT_EQ(r.size(), 7u);
  // Put off or not, a path is judged first: a single read of it must never leave the project.
  EXPECT_TRUE(starts_with(r[6]["error"].get<std::string>(), "路径不在项目文件夹内")) << r[6].dump();
  // A deferred mark would invite a single read of this path, so a refused entry must not carry one
  // even though the budget is already spent.
  EXPECT_FALSE(r[6].contains("deferred"));
  EXPECT_TRUE(starts_with(r[0]["error"].get<std::string>(), "文件超过 100 字节")) << r[0].dump();
  EXPECT_EQ(r[0]["deferred"], true);
  // The expected path is resolved in the same way, so the comparison still holds if the temporary
  // folder itself lies behind a link.
  EXPECT_EQ(r[0]["readPath"], kavi::files::real_path(t.at("p/big.md")).value_or(""));
  EXPECT_EQ(r[1]["text"], "[Image: big.png (0.3 KB)]");
  EXPECT_EQ(r[2]["text"], std::string(40, 'b'));
  EXPECT_EQ(r[3]["text"], std::string(40, 'c'));
  // Entries 4 and 5 are 3.md and 4.md, because big.md and big.png come first; hence the `i - 1` in
  // the file name.
  for (std::size_t i : {4u, 5u}) {
    EXPECT_FALSE(r[i].contains("text")) << r[i].dump();
    EXPECT_EQ(r[i]["deferred"], true) << r[i].dump();
    EXPECT_EQ(r[i]["readPath"], kavi::files::real_path(t.at("p/" + std::to_string(i - 1) + ".md")).value_or(""));
  }
}

}  // namespace
