// Knowledge pages drawn from a source document.
#include <algorithm>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "test_support.hpp"

namespace kavi::formats {
namespace {

using namespace kavi::formats::testing;

// Asks the find_related_wiki_pages command which pages draw on a source document and compares the
// paths it returns. The helper sorts the answer, so the tests do not depend on the order in which
// folders are walked. One test covers the rules of matching a page to a source name, the other the
// folder searched and links inside it.
std::vector<std::string> related(const std::string& project, const std::string& source) {
  auto ans = kavi::testing::call("find_related_wiki_pages", {{"projectPath", project}, {"sourceName", source}});
  EXPECT_TRUE(ans.ok) << ans.message();
  std::vector<std::string> out = ans.value.get<std::vector<std::string>>();
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RelatedPages, RulesOfMatching) {
  TempDir p;
  auto root = p.path().string();
  p.file("KZ/quoted.md", "引自 \"notes.txt\" 一书");
  p.file("KZ/single.md", "see 'NOTES.TXT'");
  p.file("KZ/sources/notes-summary.md", "no mention");
  p.file("KZ/sources/other.md", "no mention");
  p.file("KZ/front.md", "---\ntitle: x\nsources:\n  - raw/Notes.txt\n---\nbody");
  p.file("KZ/front-inline.md", "---\nsources: [notes.txt]\n---\n");
  // The next four pages hold the name unquoted in their front matter but are absent from the
  // expected list: CRLF line ends, a dash at column zero, a new key before the item, and a byte
  // order mark before the opening dashes.
  p.file("KZ/front-crlf.md", "---\r\nsources:\r\n  - notes.txt\r\n---\r\n");
  p.file("KZ/front-dash.md", "---\nsources:\n- notes.txt\n---\n");
  p.file("KZ/front-ended.md", "---\nsources:\ntags:\n  - notes.txt\n---\n");
  p.file("KZ/bom.md", "\xEF\xBB\xBF---\nsources: notes.txt\n---\n");
  p.file("KZ/index.md", "\"notes.txt\"");
  p.file("KZ/deep/log.md", "\"notes.txt\"");
  p.file("KZ/deep/page.MD", "\"notes.txt\"");
  p.file("KZ/deep/nested.md", "'notes.txt'");
  // The byte FF never occurs in UTF-8, so this page is not valid text and is not expected, despite
  // the quoted name.
  p.file("KZ/bad.md", "\"notes.txt\" \xFF");
  p.file("wiki/legacy.md", "\"notes.txt\"");
  auto kz = root + "/wiki/";
  EXPECT_EQ(related(root, "/home/me/Notes.TXT"),
            (std::vector<std::string>{kz + "deep/nested.md", kz + "front-inline.md", kz + "front.md", kz + "quoted.md",
                                      kz + "single.md", kz + "sources/notes-summary.md"}));
}

TEST(RelatedPages, FolderChoice) {
  TempDir p;
  EXPECT_TRUE(related(p.path().string(), "a.txt").empty());
  p.file("wiki/a.md", "'a.txt'");
  EXPECT_EQ(related(p.path().string(), "a.txt"), (std::vector<std::string>{p.path().string() + "/wiki/a.md"}));
  // A link back into the folder does not make the walk endless.
  std::filesystem::create_directory_symlink(p.path() / "wiki", p.path() / "wiki" / "loop");
  // The answer must also stay the same: the page may not appear again as wiki/loop/a.md.
  EXPECT_EQ(related(p.path().string(), "a.txt"), (std::vector<std::string>{p.path().string() + "/wiki/a.md"}));
}

}  // namespace
}  // namespace kavi::formats
