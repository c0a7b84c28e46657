#include <set>

#include <gtest/gtest.h>

#include "files/legacy_path.hpp"
#include "support/ipc_harness.hpp"
#include "support/temp_tree.hpp"

using kavi::files::entry_path_text_of;
using kavi::files::map_legacy_project_path;
using kavi::files::replace_path_segment;

namespace {

// A disk made of the listed paths, counting how often it is asked.
struct FakeDisk {
  std::set<std::string> present;
  int checks = 0;
  kavi::files::ExistsFn fn() {
    return [this](const std::string& p) {
      ++checks;
      return present.count(p) > 0;
    };
  }
};

TEST(LegacyPathMapping, ChoosesBetweenTheTwoFormsByWhatExists) {
  struct Case {
    const char* input;
    std::set<std::string> on_disk;
    const char* expected;
  } cases[] = {
      {"/novels/p/wiki/ch1.md", {"/novels/p/KZ/ch1.md"}, "/novels/p/KZ/ch1.md"},
      {"/novels/p/wiki/ch1.md", {"/novels/p/wiki/ch1.md"}, "/novels/p/wiki/ch1.md"},
      {"/novels/p/wiki/ch1.md", {}, "/novels/p/KZ/ch1.md"},
      // "\\" is an ordinary character of a name here: no segment of these is "wiki".
      {R"(C:\novels\p\wiki\ch1.md)", {}, R"(C:\novels\p\wiki\ch1.md)"},
      {R"(bs\dir/wiki/x.md)", {}, R"(bs\dir/KZ/x.md)"},
      {"p/.virelle/project.json", {}, "p/.kavi/project.json"},
      {"p/.virelle/project.json", {"p/.virelle/project.json"}, "p/.virelle/project.json"},
      {"p/.virelle/project.json", {"p/.virelle/project.json", "p/.kavi/project.json"}, "p/.kavi/project.json"},
      {"p/wiki/wiki/a.md", {}, "p/KZ/KZ/a.md"},
      // Both legacy names: an answer of the first step keeps "wiki".
      {"p/.virelle/wiki/x", {}, "p/.kavi/wiki/x"},
      // Step 2 answers nothing when only the received path exists; step 3 starts from it.
      {"p/.virelle/wiki/x", {"p/.virelle/wiki/x"}, "p/.virelle/wiki/x"},
      {R"(D:\a\\b\)", {}, R"(D:\a\\b\)"},
  };
  for (const auto& c : cases) {
    FakeDisk disk{c.on_disk};
    EXPECT_EQ(kavi::files::map_legacy_project_path(c.input, disk.fn()), c.expected) << c.input;
  }
}

TEST(LegacyPathMapping, PathsWithoutAWholeLegacySegmentNeverTouchTheDisk) {
  for (const char* p : {"p/Wiki/a.md", "p/wikis/a.md", "p/my-wiki/a.md", "p/.virelle-old/a", "p/WIKI", R"(a\b\c.md)"}) {
    FakeDisk disk;
    EXPECT_EQ(kavi::files::map_legacy_project_path(p, disk.fn()), p);
    EXPECT_EQ(disk.checks, 0) << p;
  }
}

TEST(LegacyPathMapping, ReplaceSegmentIsPureText) {
  EXPECT_EQ(kavi::files::replace_path_segment("/a/wiki/b/wiki", "wiki", "KZ"), "/a/KZ/b/KZ");
  EXPECT_EQ(kavi::files::replace_path_segment("a//wiki/", "wiki", "KZ"), "a//KZ/");
  EXPECT_EQ(kavi::files::replace_path_segment("a/wikis", "wiki", "KZ"), std::nullopt);
}

TEST(EntryPathText, WritesTheKnowledgeFolderBackAsWiki) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(C:\n\p\KZ\a.md)", R"(C:\n\p\KZ\a.md)"}, {R"(bs\KZ\dir/KZ)", R"(bs\KZ\dir/wiki)"},
      {"C:/n/p/KZa/b", "C:/n/p/KZa/b"},         {"C:/n/KZ/KZ/x", "C:/n/wiki/KZ/x"},
      {"D:/KZ/novel/KZ/a.md", "D:/wiki/novel/wiki/a.md"}, {"/p/.kavi/x", "/p/.kavi/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(kavi::files::entry_path_text_of(c.in), c.out) << c.in;
  EXPECT_EQ(kavi::files::entry_path_text_of(std::string("/p/KZ/\xff.md")), "/p/wiki/\xEF\xBF\xBD.md");
}

// On a real tree: listed paths find their way back in, also for a project kept inside a folder
// that happens to be named "wiki".
TEST(LegacyPathMapping, ListedPathsRoundTripOnDisk) {
  kavi::testing::TempTree t;
  // A folder named KZ above the project: both segments are written as wiki and mapped back.
  t.file("KZ/novel/schema.md", "s");
  std::string a = t.file("KZ/novel/KZ/a.md", "A");
  std::string listed = kavi::files::entry_path_text_of(a);
  EXPECT_EQ(listed, t.at("wiki/novel/wiki/a.md"));
  EXPECT_EQ(kavi::files::map_legacy_project_path(listed), a);

  // A real folder named wiki above the project: only the project's own segment is renamed.
  t.file("wiki/book/schema.md", "s");
  std::string b = t.file("wiki/book/KZ/chapters/1.md", "B");
  std::string b_listed = kavi::files::entry_path_text_of(b);
  EXPECT_EQ(b_listed, t.at("wiki/book/wiki/chapters/1.md"));
  EXPECT_EQ(kavi::files::map_legacy_project_path(b_listed), b);
  // A new page there lands inside the project, not in a stray KZ tree beside it.
  EXPECT_EQ(kavi::files::map_legacy_project_path(t.at("wiki/book/wiki/new.md")), t.at("wiki/book/KZ/new.md"));
  // And a write through the command puts it there.
  auto w = kavi::testing::call("write_file", {{"path", t.at("wiki/book/wiki/entities/林烬.md")}, {"contents", "人物"}});
  ASSERT_TRUE(w.ok) << w.message();
  EXPECT_EQ(kavi::testing::slurp(t.at("wiki/book/KZ/entities/林烬.md")), "人物");
  EXPECT_FALSE(std::filesystem::exists(t.at("KZ/book")));
}

}  // namespace
