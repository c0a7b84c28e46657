/*
 * Checks how folders are listed and how files and whole folders are copied. Listings come back as
 * nested JSON entries, which two small helpers reduce to names or to a depth; copies are checked
 * by their answer and by the tree on disk. Several tests go through the two names of the knowledge
 * folder: on disk and in an entry's `name` it is KZ, while the paths in answers say `wiki`.
 * Unreadable folders are staged with a fault hook, which is removed right after the call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "files/fs_util.hpp"
#include "support/ipc_harness.hpp"
#include "support/temp_tree.hpp"

using kavi::json;
using kavi::testing::call;
using kavi::testing::slurp;
using kavi::testing::TempTree;

namespace {

// Keeps the order of the entries, so comparing the result also checks the sorting. Only one level
// is read, not the children.
std::vector<std::string> names(const json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["name"].get<std::string>());
  return out;
}

// The deepest nesting of a listing (1 for a flat one).
int depth_of(const json& entries) {
  // An entry without `children` counts as one level, and a folder adds one to the deepest of its
  // children: `a/b/c.md` gives 3 and an empty listing 0.
  int d = 0;
  for (const auto& e : entries)
    d = std::max(d, 1 + (e.contains("children") ? depth_of(e["children"]) : 0));
  return d;
}

TEST(ListDirectory, FoldersFirstThenByteOrderAndHiddenOnlyWhenAsked) {
  TempTree t;
  t.file("b.md", "bb");
  t.file("A.md", "a");
  t.file("章.md", "z");
  t.file("B.md", "b");
  t.dir("notes");
  t.dir(".kavi");
  t.file(".hidden.md", "");
  auto plain = call("list_directory", {{"path", t.at()}});
  ASSERT_TRUE(plain.ok) << plain.message();
  // Names are ordered by their bytes, not by a language's rules: `A` (0x41) and `B` (0x42) come
  // before `b` (0x62), and the UTF-8 of 章 starts higher still.
  EXPECT_EQ(names(plain.value), (std::vector<std::string>{"notes", "A.md", "B.md", "b.md", "章.md"}));
  // A null `maxDepth` is accepted and means the same as leaving it out. Hidden names then sort
  // among their own kind, the dot (0x2E) coming before the letters.
  auto hidden = call("list_directory", {{"path", t.at()}, {"includeHidden", true}, {"maxDepth", nullptr}});
  EXPECT_EQ(names(hidden.value), (std::vector<std::string>{".kavi", "notes", ".hidden.md", "A.md", "B.md", "b.md", "章.md"}));
}

TEST(ListDirectory, WithoutMarkdownKeepsFoldersAndOtherFilesOnly) {
  TempTree t;
  t.file("p/KZ/chapters/第1章.md", "x");
  t.file("p/KZ/chapters/卷一/第2章.MD", "x");
  t.file("p/KZ/chapters/卷一/插图.png", "png");
  t.dir("p/KZ/chapters/空卷");
  t.dir("p/notes.md");  // a folder so named is still a folder
  t.file("p/notes.md/a.txt", "a");
  t.file("p/readme.mdx", "x");
  // A dangling link has no target to ask, so its own name decides: `broken.md` is left out with
  // the pages.
  std::filesystem::create_symlink(t.at("p/gone.md"), t.at("p/broken.md"));
  // A link so named is what it leads to: a folder is listed, a page is left out.
  std::filesystem::create_directory_symlink(t.at("p/notes.md"), t.at("p/linked.md"));
  std::filesystem::create_symlink(t.at("p/KZ/chapters/第1章.md"), t.at("p/page-link.md"));
  auto r = call("list_directory", {{"path", t.at("p")}, {"markdown", false}});
  ASSERT_TRUE(r.ok) << r.message();
  // The extension has to be `md` exactly, in either case: `第2章.MD` disappears below, while
  // `readme.mdx` stays.
  EXPECT_EQ(names(r.value), (std::vector<std::string>{"KZ", "linked.md", "notes.md", "readme.mdx"}));
  const json& chapters = r.value[0]["children"][0];
  EXPECT_EQ(chapters["path"], t.at("p/wiki/chapters"));
  // Folders stay even when the filter leaves nothing in them or they were empty from the start, so
  // the tree keeps its shape.
  EXPECT_EQ(names(chapters["children"]), (std::vector<std::string>{"卷一", "空卷"}));
  EXPECT_EQ(names(chapters["children"][0]["children"]), std::vector<std::string>{"插图.png"});
  // An empty folder has no `children` key at all, not an empty array, so readers must test for the
  // key.
  EXPECT_FALSE(chapters["children"][1].contains("children"));
  EXPECT_EQ(names(r.value[2]["children"]), std::vector<std::string>{"a.txt"});
  // Asked with markdown true (or not at all) the listing is the whole one.
  auto all = call("list_directory", {{"path", t.at("p")}, {"markdown", true}});
  // In the whole listing `broken.md` stands among the files: a link without a target is not taken
  // for a folder.
  EXPECT_EQ(names(all.value), (std::vector<std::string>{"KZ", "linked.md", "notes.md", "broken.md", "page-link.md", "readme.mdx"}));
}

TEST(ListDirectory, EntriesCarryTheirFactsAndOnlyTheKeysThatApply) {
  TempTree t;
  std::string f = t.file("p/KZ/chapters/1.md", "12345");
  t.dir("p/KZ/empty");
  // 1718000000 s and 123456 µs become 1718000000123 ms, the remaining 456 µs being cut off.
  struct timeval tv[2] = {{1718000000, 123456}, {1718000000, 123456}};
  ASSERT_EQ(::utimes(f.c_str(), tv), 0);
  std::string old = t.file("p/old.md", "x");
  // One day before 1970. Unlike the command that asks for a single time, the listing does not fail
  // here; the entry simply comes without `mtimeMs`.
  struct timeval before1970[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimes(old.c_str(), before1970), 0);

  auto r = call("list_directory", {{"path", t.at("p")}});
  ASSERT_TRUE(r.ok) << r.message();
  const json& kz = r.value[0];
  EXPECT_EQ(kz["name"], "KZ");
  EXPECT_EQ(kz["path"], t.at("p/wiki"));
  EXPECT_EQ(kz["is_dir"], true);
  EXPECT_FALSE(kz.contains("size"));
  const json& chapters = kz["children"][0];
  EXPECT_EQ(chapters["name"], "chapters");
  // Comparing whole objects also fails on a key too many, which checks of single keys would miss.
  EXPECT_EQ(chapters["children"][0],
            (json{{"name", "1.md"}, {"path", t.at("p/wiki/chapters/1.md")}, {"is_dir", false}, {"mtimeMs", 1718000000123ull}, {"size", 5}}));
  const json& empty = kz["children"][1];
  EXPECT_EQ(empty, (json{{"name", "empty"}, {"path", t.at("p/wiki/empty")}, {"is_dir", true}}));
  EXPECT_EQ(r.value[1], (json{{"name", "old.md"}, {"path", t.at("p/old.md")}, {"is_dir", false}, {"size", 1}}));
}

TEST(ListDirectory, DepthLimitTable) {
  TempTree t;
  std::string deep;
  // 35 folders inside each other and a leaf make 36 levels, more than the limit of 30, so a
  // request for 100 has to be cut.
  for (int i = 0; i < 35; ++i) deep += "d" + std::to_string(i) + "/";
  t.file(deep + "leaf.md", "x");
  // A depth of 0 still lists the folder asked for, just as 1 does; null means the limit of 30.
  struct Case {
    json depth;
    int levels;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {100, 30}, {nullptr, 30}, {json(), 30}};
  for (const auto& c : cases) {
    json args = {{"path", t.at()}};
    // The rows with null expect 30 levels, so the null is really sent. Leaving the key out is
    // checked after the loop.
    if (!c.depth.is_null() || c.levels == 30) args["maxDepth"] = c.depth;
    auto r = call("list_directory", args);
    ASSERT_TRUE(r.ok) << r.message();
    EXPECT_EQ(depth_of(r.value), c.levels) << c.depth.dump();
  }
  auto absent = call("list_directory", {{"path", t.at()}});
  EXPECT_EQ(depth_of(absent.value), 30);
  // The negative number is refused while the arguments are decoded; converted to an unsigned type,
  // it would turn into a huge depth.
  auto negative = call("list_directory", {{"path", t.at()}, {"maxDepth", -1}});
  EXPECT_EQ(negative.message(),
            "invalid args `maxDepth` for command `list_directory`: invalid value: integer `-1`, expected usize");
}

TEST(ListDirectory, RejectsMissingPathsAndFilesAndSkipsAnUnreadableSubfolder) {
  TempTree t;
  t.file("f.md", "x");
  t.file("ok/a.md", "a");
  t.file("locked/secret.md", "s");
  EXPECT_EQ(call("list_directory", {{"path", t.at("nope")}}).message(), "Path does not exist: '" + t.at("nope") + "'");
  EXPECT_EQ(call("list_directory", {{"path", t.at("f.md")}}).message(), "Path is not a directory: '" + t.at("f.md") + "'");

  // The hook denies only the step of enumerating `locked`. Unlike a changed file mode, this also
  // works when the tests run as root.
  kavi::files::set_fault_hook_for_testing([&](std::string_view step, const std::filesystem::path& p) {
    return step == "enumerate" && p.filename() == "locked" ? std::make_error_code(std::errc::permission_denied)
                                                           : std::error_code{};
  });
  auto r = call("list_directory", {{"path", t.at()}});
  kavi::files::set_fault_hook_for_testing(nullptr);
  ASSERT_TRUE(r.ok) << r.message();
  EXPECT_EQ(names(r.value), (std::vector<std::string>{"locked", "ok", "f.md"}));
  // The unreadable folder is still listed, but looks like an empty one: it has no `children`, and
  // its neighbours are complete.
  EXPECT_FALSE(r.value[0].contains("children"));
  EXPECT_EQ(r.value[1]["children"][0]["name"], "a.md");

  // The folder asked for itself still has to be readable.
  kavi::files::set_fault_hook_for_testing([](std::string_view, const std::filesystem::path&) {
    return std::make_error_code(std::errc::permission_denied);
  });
  auto root = call("list_directory", {{"path", t.at("ok")}});
  kavi::files::set_fault_hook_for_testing(nullptr);
  EXPECT_EQ(root.message().rfind("Failed to read directory '" + t.at("ok") + "': Permission denied", 0), 0u)
      << root.message();
}

TEST(CopyFile, CreatesFoldersReplacesAndNeverEmptiesAFileOntoItself) {
  TempTree t;
  std::string src = t.file("a.md", "正文");
  EXPECT_TRUE(call("copy_file", {{"source", src}, {"destination", t.at("new/dir/b.md")}}).ok);
  EXPECT_EQ(slurp(t.at("new/dir/b.md")), "正文");
  t.file("c.md", "old");
  EXPECT_TRUE(call("copy_file", {{"source", src}, {"destination", t.at("c.md")}}).ok);
  EXPECT_EQ(slurp(t.at("c.md")), "正文");
  // The second spelling differs as text but names the same file. A copy that empties its
  // destination before reading would destroy the source, so the content is checked after each
  // refusal.
  for (std::string same : {src, t.at("./a.md")}) {
    auto r = call("copy_file", {{"source", src}, {"destination", same}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message().rfind("Failed to copy '" + src + "' to '", 0), 0u) << r.message();
    EXPECT_EQ(slurp(src), "正文");
  }
  auto missing = call("copy_file", {{"source", t.at("none.md")}, {"destination", t.at("x.md")}});
  EXPECT_EQ(missing.message().rfind("Failed to copy '" + t.at("none.md") + "' to '" + t.at("x.md") + "': ", 0), 0u);
}

TEST(CopyDirectory, CopiesVisibleFilesMergesAndAnswersWhatItWrote) {
  TempTree t;
  t.file("src/a.md", "a");
  t.file("src/.hidden.md", "h");
  t.file("src/.git/config", "g");
  t.file("src/sub/b.md", "b");
  t.file("dst/a.md", "old");
  t.file("dst/keep.md", "k");
  auto r = call("copy_directory", {{"source", t.at("src")}, {"destination", t.at("dst")}});
  ASSERT_TRUE(r.ok) << r.message();
  auto written = r.value.get<std::vector<std::string>>();
  // The order in which files are copied is not part of the answer's promise, so the list is sorted
  // before it is compared.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{t.at("dst/a.md"), t.at("dst/sub/b.md")}));
  // Merging replaces `a.md` and leaves `keep.md` alone. Hidden files and everything below a hidden
  // folder stay behind.
  EXPECT_EQ(kavi::testing::tree_names(t.at("dst")), (std::vector<std::string>{"a.md", "keep.md", "sub/", "sub/b.md"}));
  EXPECT_EQ(slurp(t.at("dst/a.md")), "a");

  t.dir("empty");
  auto e = call("copy_directory", {{"source", t.at("empty")}, {"destination", t.at("empty-copy")}});
  EXPECT_EQ(e.value, json::array());
  // With nothing to copy the answer is an empty list, yet the destination folder is made.
  EXPECT_TRUE(std::filesystem::is_directory(t.at("empty-copy")));

  // Into the knowledge folder: written paths come back in the page's form.
  t.file("p/schema.md");
  t.dir("p/KZ");
  auto kz = call("copy_directory", {{"source", t.at("src/sub")}, {"destination", t.at("p/wiki/sub")}});
  EXPECT_EQ(kz.value, json::array({t.at("p/wiki/sub/b.md")}));
  EXPECT_TRUE(std::filesystem::exists(t.at("p/KZ/sub/b.md")));
}

TEST(CopyDirectory, RefusesAFileAndADestinationInsideTheSourceAndEndsLinkCycles) {
  TempTree t;
  t.file("f.md", "x");
  EXPECT_EQ(call("copy_directory", {{"source", t.at("f.md")}, {"destination", t.at("g")}}).message(),
            "'" + t.at("f.md") + "' is not a directory");
  t.file("book/a.md", "a");
  // Copying a folder into itself would go on finding its own output. The last spelling has to be
  // folded first: `book/x/../y` is `book/y`, which lies inside the source.
  for (std::string inside : {t.at("book/backup"), t.at("book"), t.at("book/x/../y")}) {
    auto r = call("copy_directory", {{"source", t.at("book")}, {"destination", inside}});
    EXPECT_FALSE(r.ok) << inside;
  }
  // The refusal comes before any folder is made, so neither `backup` nor `y` is left behind.
  EXPECT_EQ(kavi::testing::tree_names(t.at("book")), std::vector<std::string>{"a.md"});

  // The link leads back to the folder that holds it, so following it blindly would copy
  // `loop/loop/...` without end. The copy ends normally and leaves the link out.
  std::filesystem::create_directory_symlink(t.at("book"), t.at("book/loop"));
  auto r = call("copy_directory", {{"source", t.at("book")}, {"destination", t.at("copy")}});
  ASSERT_TRUE(r.ok) << r.message();
  EXPECT_EQ(kavi::testing::tree_names(t.at("copy")), std::vector<std::string>{"a.md"});
}

}  // namespace
