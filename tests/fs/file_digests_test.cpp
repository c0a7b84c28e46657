/*
 * Asks for the SHA-256 of several files of one project in a single call. Each path gets its own
 * entry, holding either a digest or an error, so one unreadable or outside path does not spoil the
 * others. Only a project folder that cannot be found makes the call itself fail.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/fs/file_digests.hpp"
#include "support/ipc_harness.hpp"
#include "support/temp_tree.hpp"

using kavi::json;
using kavi::testing::call;
using kavi::testing::TempTree;

namespace {

// True only for a match at position 0; the rest of an error may hold a path.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(FileDigests, DigestsTheTextEachPathReadsAsAndKeepsFailuresToTheirOwnEntry) {
  TempTree t;
  t.file("p/book/chapters/ch-0001.md", "abc");
  t.file("p/book/chapters/gbk.md", "\xD6\xD0\xCE\xC4");  // GBK for 中文: the digest is of the decoded text
  t.file("p/book/chapters/empty.md", "");
  t.file("secret.md", "abc");
  // The link lies inside the project but leads out of it, so a check of the path as written would
  // let it through.
  ASSERT_EQ(::symlink(t.at("secret.md").c_str(), t.at("p/link.md").c_str()), 0);
  // Relative paths count from the project folder. The outside file holds the same "abc" as the
  // first chapter, so a digest for it would be an ordinary value, and only the expected error
  // shows that it was held back.
  struct Case {
    std::string path;
    std::string sha256;  // when it reads
    std::string error;   // the start of the entry's error, when it does not
  } cases[] = {
      {t.at("p/book/chapters/ch-0001.md"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", ""},
      {"book/chapters/gbk.md", "72726d8818f693066ceb69afa364218b692e62ea92b385782363780f47529c21", ""},
      {t.at("p/book/chapters/empty.md"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", ""},
      {t.at("p/book/chapters/missing.md"), "", "File does not exist: '"},
      {t.at("secret.md"), "", "路径不在项目文件夹内"},
      {t.at("p/link.md"), "", "路径不在项目文件夹内"},
      {"../secret.md", "", "路径不在项目文件夹内"},
  };
  json paths = json::array();
  for (const auto& c : cases) paths.push_back(c.path);
  auto r = call("file_digests", {{"projectPath", t.at("p")}, {"paths", paths}});
  ASSERT_TRUE(r.ok) << r.message();
  // Entries come back one for each path and in the order asked, which lets the loop pair them by
  // index.
  ASSERT_EQ(r.value.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const json& e = r.value[i];
    EXPECT_EQ(e["path"], c.path);
    EXPECT_FALSE(e.contains("text")) << c.path;
    if (c.error.empty()) {
      EXPECT_EQ(e.value("sha256", std::string("<none>")), c.sha256) << c.path << ": " << e.dump();
      EXPECT_FALSE(e.contains("error")) << c.path;
    } else {
      // An entry has a digest or an error, never both, so a caller can decide by the key that is
      // present.
      EXPECT_FALSE(e.contains("sha256")) << c.path << ": " << e.dump();
      EXPECT_TRUE(starts_with(e.value("error", std::string()), c.error)) << c.path << ": " << e.dump();
    }
  }
}

TEST(FileDigests, OnlyABadProjectFolderFailsTheCall) {
  TempTree t;
  t.file("p/a.md", "a");
  // The empty path must be refused like a missing folder, and not be taken as the current
  // directory.
  for (const std::string& project : {t.at("nowhere"), std::string()}) {
    auto r = call("file_digests", {{"projectPath", project}, {"paths", {"a.md"}}});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(starts_with(r.message(), "项目文件夹不存在")) << r.message();
  }
}

}  // namespace
