/*
 * Checks the `write_files_atomic` command by running it on small folder trees and comparing both
 * its answer and the files left on disk. Paths, contents and the optional copies are parallel
 * lists, and the answer has one entry per path in the same order. Most tests pair an entry that
 * must fail with others that must still be written, then look for leftover temporary files. Two of
 * them install a process-wide fault hook to make chosen steps fail, and it has to be removed
 * before anything else runs. The later tests use copy entries, which take a byte range of an
 * existing file, checked by its digest, in place of given contents.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "files/fs_util.hpp"
#include "support/ipc_harness.hpp"
#include "support/temp_tree.hpp"

using kavi::json;
using kavi::testing::call;
using kavi::testing::slurp;
using kavi::testing::TempTree;

namespace {

// Matches only at index 0, which leaves the tests free of whatever a message says after its fixed
// beginning, such as a path or a system error.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Going through a vector fixes the shape as an array of strings. Bare nested braces are open to
// the json library's own guess, which turns a list of two-element lists led by strings into an
// object.
json many(const std::vector<std::string>& v) { return json(v); }

TEST(WriteFilesAtomic, WritesEachEntryAndRefusesOnlyTheEntriesOutsideTheProject) {
  TempTree t;
  t.file("p/book/analysis/old.json", "old");
  t.file("secret.txt", "outside");
  t.dir("elsewhere");
  // One link leads to a folder outside the project and the other to a file outside it. Both look
  // like inside paths by their text, so they are refused only if links are resolved before the
  // write.
  ASSERT_EQ(::symlink(t.at("elsewhere").c_str(), t.at("p/out-link").c_str()), 0);
  ASSERT_EQ(::symlink(t.at("secret.txt").c_str(), t.at("p/file-link.json").c_str()), 0);

  // The accepted cases cover replacing a file, creating missing folders and a relative path. Among
  // the refused ones, `p/book/./x.json` would land inside the project, yet a `.` component is
  // enough to turn it down. The NUL case gives its length of 10 explicitly, since the literal
  // would otherwise end at the NUL.
  struct Case {
    std::string path;
    std::string written_at;  // where the contents land, when the entry is written
    std::string error;       // the start of the entry's error, when it is refused
  } cases[] = {
      {t.at("p/book/analysis/old.json"), t.at("p/book/analysis/old.json"), ""},  // replaces
      {t.at("p/book/analysis/chunks/t1/a.json"), t.at("p/book/analysis/chunks/t1/a.json"), ""},  // new folders
      {"book/relative.json", t.at("p/book/relative.json"), ""},
      {t.at("p/top.json"), t.at("p/top.json"), ""},
      {t.at("secret.txt"), "", "路径不在项目文件夹内"},
      {t.at("p/../secret.txt"), "", "路径不在项目文件夹内"},
      {t.at("p/book/./x.json"), "", "路径不在项目文件夹内"},
      {"../escape.json", "", "路径不在项目文件夹内"},
      {t.at("p/out-link/x.json"), "", "路径不在项目文件夹内"},
      {t.at("p/file-link.json"), "", "路径不在项目文件夹内"},
      {t.at("p"), "", "路径不在项目文件夹内"},
      {std::string("p/a\0b.json", 10), "", "路径中含有空字符"},
  };
  std::vector<std::string> paths, contents;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    paths.push_back(cases[i].path);
    // The case number is part of the contents, so an entry written with its neighbour's contents
    // fails the comparison below.
    contents.push_back("内容 " + std::to_string(i));
  }
  auto r = call("write_files_atomic", {{"projectPath", t.at("p")}, {"paths", many(paths)}, {"contents", many(contents)}});
  ASSERT_TRUE(r.ok) << r.message();
  ASSERT_EQ(r.value.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const json& e = r.value[i];
    EXPECT_EQ(e["path"], c.path) << i;
    if (c.error.empty()) {
      EXPECT_FALSE(e.contains("error")) << c.path << ": " << e.dump();
      EXPECT_EQ(slurp(c.written_at), contents[i]) << c.path;
    } else {
      // Reading a missing key of a const json is undefined, so the test has to stop here before
      // the next line looks at the message.
      ASSERT_TRUE(e.contains("error")) << c.path;
      EXPECT_TRUE(starts_with(e["error"].get<std::string>(), c.error)) << c.path << ": " << e.dump();
    }
  }
  // An error in the answer does not prove that nothing was touched, so the places the refused
  // paths lead to are checked too: the outside file, the parent of the project and the linked
  // folder.
  EXPECT_EQ(slurp(t.at("secret.txt")), "outside");
  EXPECT_FALSE(std::filesystem::exists(t.at("escape.json")));
  EXPECT_TRUE(std::filesystem::is_empty(t.at("elsewhere")));
  // Nothing of a write is left beside its file.
  EXPECT_EQ(kavi::testing::tree_names(t.at("p/book/analysis")),
            (std::vector<std::string>{"chunks/", "chunks/t1/", "chunks/t1/a.json", "old.json"}));
}

TEST(WriteFilesAtomic, AFailedEntryKeepsItsOldFileWhileTheOthersAreWritten) {
  TempTree t;
  t.file("p/a.json", "old a");
  t.file("p/b.json", "old b");
  t.file("p/c.json", "old c");
  // Each round breaks one stage of replacing a file: writing the temporary file, flushing it, or
  // moving it into place. The old b.json has to survive all three.
  for (const char* step : {"write", "sync", "move"}) {
    // The hook sees the temporary file's path, whose name is the target's with a dot before it and
    // a suffix after it. Matching `.b.json.` therefore fails b alone and lets a and c through. The
    // lambda holds `step` by reference and must not outlive this round.
    kavi::files::set_fault_hook_for_testing([&](std::string_view s, const std::filesystem::path& p) {
      return s == step && p.filename().string().starts_with(".b.json.") ? std::make_error_code(std::errc::io_error)
                                                                       : std::error_code{};
    });
    auto r = call("write_files_atomic", {{"projectPath", t.at("p")},
                                         {"paths", many({t.at("p/a.json"), t.at("p/b.json"), t.at("p/c.json")})},
                                         {"contents", many({std::string("new a ") + step, "new b", "new c"})}});
    // The hook is cleared before the first ASSERT. A failing ASSERT returns from the test at once
    // and would leave the hook, with its dangling references, in place for later tests.
    kavi::files::set_fault_hook_for_testing(nullptr);
    ASSERT_TRUE(r.ok) << r.message();
    EXPECT_FALSE(r.value[0].contains("error")) << step;
    ASSERT_TRUE(r.value[1].contains("error")) << step;
    EXPECT_FALSE(r.value[2].contains("error")) << step;
    // The step name is part of the contents, so each round proves a fresh write of a.json and not
    // what the round before left there.
    EXPECT_EQ(slurp(t.at("p/a.json")), std::string("new a ") + step);
    EXPECT_EQ(slurp(t.at("p/b.json")), "old b") << step;
    EXPECT_EQ(slurp(t.at("p/c.json")), "new c");
    // The exact listing shows that the temporary file of the failed entry was removed as well,
    // whichever step it failed at.
    EXPECT_EQ(kavi::testing::tree_names(t.at("p")), (std::vector<std::string>{"a.json", "b.json", "c.json"})) << step;
  }
}

TEST(WriteFilesAtomic, ABatchLargerThanItsOpenFilesIsWrittenWholeAndAFailedSyncInItKeepsOnlyThatOldFile) {
  TempTree t;
  t.dir("p");
  std::vector<std::string> paths, contents;
  // Odd numbers go to `a/` and even ones to `b/`, so neighbouring entries of the batch lie in
  // different folders.
  for (int i = 0; i < 150; ++i) {
    const std::string name = "f" + std::to_string(i) + ".json";
    t.file("p/" + (i % 2 ? std::string("a/") : std::string("b/")) + name, "old " + std::to_string(i));
    paths.push_back(t.at("p/" + (i % 2 ? std::string("a/") : std::string("b/")) + name));
    contents.push_back("第 " + std::to_string(i) + " 份");
  }
  // One entry past the first stretch of open files fails its flush.
  kavi::files::set_fault_hook_for_testing([&](std::string_view s, const std::filesystem::path& p) {
    // The dot after `json` and the one before `f99` make the match exact: f9.json, whose temporary
    // name starts with `.f9.json.`, is not caught.
    return s == "sync" && p.filename().string().starts_with(".f99.json.") ? std::make_error_code(std::errc::io_error)
                                                                          : std::error_code{};
  });
  auto r = call("write_files_atomic", {{"projectPath", t.at("p")}, {"paths", many(paths)}, {"contents", many(contents)}});
  kavi::files::set_fault_hook_for_testing(nullptr);
  ASSERT_TRUE(r.ok) << r.message();
  for (int i = 0; i < 150; ++i) {
    EXPECT_EQ(r.value[i]["path"], paths[i]);
    // Only the entry whose flush failed keeps its old contents. Those before and after it must
    // hold the new ones, so the failure neither stops the batch nor undoes it.
    if (i == 99) {
      ASSERT_TRUE(r.value[i].contains("error"));
      EXPECT_TRUE(starts_with(r.value[i]["error"].get<std::string>(), "Failed to sync temp file")) << r.value[i].dump();
      EXPECT_EQ(slurp(paths[i]), "old 99");
    } else {
      EXPECT_FALSE(r.value[i].contains("error")) << r.value[i].dump();
      EXPECT_EQ(slurp(paths[i]), contents[i]);
    }
  }
  // The count is 150 files plus the folders `a` and `b`. A forgotten temporary file would raise it
  // to 153.
  EXPECT_EQ(kavi::testing::tree_names(t.at("p")).size(), 152u);  // two folders and their files, nothing else
}

TEST(WriteFilesAtomic, RefusesTheWholeCallOnlyForItsOwnArguments) {
  TempTree t;
  t.dir("p");
  // Each case has one fault that belongs to the call as a whole: lists of different length, a
  // project folder that is missing or empty, or 1025 entries where 1024 are allowed.
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {{{"projectPath", t.at("p")}, {"paths", many({"a.json", "b.json"})}, {"contents", many({"a"})}}, "路径与内容的数目不一致"},
      {{{"projectPath", t.at("missing")}, {"paths", many({"a.json"})}, {"contents", many({"a"})}}, "项目文件夹不存在"},
      {{{"projectPath", ""}, {"paths", many({"a.json"})}, {"contents", many({"a"})}}, "项目文件夹不存在"},
      {{{"projectPath", t.at("p")},
        {"paths", many(std::vector<std::string>(1025, "a.json"))},
        {"contents", many(std::vector<std::string>(1025, "a"))}},
       "一次最多写入 1024 个文件"},
  };
  for (const auto& c : cases) {
    auto r = call("write_files_atomic", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(starts_with(r.message(), c.error)) << r.message();
  }
  // In the first case a.json does have contents and could have been written. The empty folder
  // shows that the lists are checked before any write starts.
  EXPECT_TRUE(std::filesystem::is_empty(t.at("p")));
}

// The absolute and the relative path name the same file, so duplicates have to be found by where
// they lead and not by their text. The earlier entry reports an error instead of claiming a write
// that the later one replaces.
TEST(WriteFilesAtomic, OneFileNamedTwiceIsWrittenOnceWithTheLastContents) {
  TempTree t;
  t.dir("p");
  auto r = call("write_files_atomic", {{"projectPath", t.at("p")},
                                       {"paths", many({t.at("p/x.json"), "x.json"})},
                                       {"contents", many({"first", "last"})}});
  ASSERT_TRUE(r.ok) << r.message();
  EXPECT_TRUE(r.value[0].contains("error"));
  EXPECT_FALSE(r.value[1].contains("error"));
  EXPECT_EQ(slurp(t.at("p/x.json")), "last");
}

}  // namespace

namespace {

// Gets the SHA-256 of a string by writing it to a file in a tree of its own and asking the
// `file_digests` command. That tree is separate from the calling test's, so its file cannot show
// up in the listings checked there.
std::string sha256_of(const std::string& s) {
  // The digest the page sends is the lower-case hex of the range's bytes; the back end's own
  // digest command gives the same for a file holding just those bytes.
  TempTree t;
  t.file("p/x.txt", s);
  auto r = call("file_digests", {{"projectPath", t.at("p")}, {"paths", json::array({t.at("p/x.txt")})}});
  return r.value[0]["sha256"].get<std::string>();
}

// Builds the description of one copy entry. Length and digest come from `range`, the bytes the
// caller expects, and the source is not opened here. A wrong offset can thus be described on
// purpose, and the command has to notice it. Offset and length count bytes, not characters, which
// matters for the Chinese text.
json copy_of(const std::string& source, std::size_t offset, const std::string& range, json replace = json::array()) {
  return {{"source", source}, {"offset", offset}, {"length", range.size()}, {"sha256", sha256_of(range)}, {"replace", replace}};
}

TEST(WriteFilesAtomic, ACopyEntryWritesTheRangeOfItsSourceWithItsReplacements) {
  TempTree t;
  // These 20 bytes come before the copied range, so the copy starts at offset 20. The closing
  // brace added after the body lies outside the range and must not be copied.
  const std::string head = R"({"key":"k","output":)";
  const std::string body = "{\n  \"id\": \"ev-task1-1\",\n  \"taskId\": \"task1\",\n  \"text\": \"林砚说：灯灭\"\n}";
  t.file("p/cache/r.json", head + body + "}");
  t.file("p/out/old.result.json", "old");
  // `replace` is an ordered list of pairs, each a search text and its replacement. The explicit
  // `json::array` calls keep it a list, because plain braces would make an object of it and lose
  // the order.
  struct Case {
    json replace;
    std::string expected;
  } cases[] = {
      {json::array(), body},
      // The longer id goes first, so the task id inside it is not replaced a second time.
      {json::array({json::array({"ev-task1-1", "ev-task2-1"}), json::array({"task1", "task2"})}),
       "{\n  \"id\": \"ev-task2-1\",\n  \"taskId\": \"task2\",\n  \"text\": \"林砚说：灯灭\"\n}"},
      // A replacement is not scanned again: "task1" → "task11" does not grow on itself.
      {json::array({json::array({"task1", "task11"})}),
       "{\n  \"id\": \"ev-task11-1\",\n  \"taskId\": \"task11\",\n  \"text\": \"林砚说：灯灭\"\n}"},
      {json::array({json::array({"灯灭", "城门"})}), "{\n  \"id\": \"ev-task1-1\",\n  \"taskId\": \"task1\",\n  \"text\": \"林砚说：城门\"\n}"},
  };
  // All cases write to the same target, so from the second one on the file being replaced is the
  // result of the case before.
  for (const auto& c : cases) {
    auto r = call("write_files_atomic",
                  {{"projectPath", t.at("p")},
                   {"paths", many({t.at("p/out/old.result.json"), t.at("p/out/plain.json")})},
                   {"contents", many({"", "plain"})},
                   {"copies", json::array({copy_of(t.at("p/cache/r.json"), head.size(), body, c.replace), nullptr})}});
    // Entry 0 is a copy and its contents string is left empty, while entry 1 has null in the
    // copies list and takes its contents as given. Both kinds must work in one call.
    ASSERT_TRUE(r.ok) << r.message();
    EXPECT_FALSE(r.value[0].contains("error")) << r.value.dump();
    EXPECT_FALSE(r.value[1].contains("error")) << r.value.dump();
    EXPECT_EQ(slurp(t.at("p/out/old.result.json")), c.expected) << c.replace.dump();
    EXPECT_EQ(slurp(t.at("p/out/plain.json")), "plain");
  }
  // The source is read four times with different replacements and must come out unchanged.
  EXPECT_EQ(slurp(t.at("p/cache/r.json")), head + body + "}");
  EXPECT_EQ(kavi::testing::tree_names(t.at("p/out")), (std::vector<std::string>{"old.result.json", "plain.json"}));
}

// At each position the pairs are tried in list order and the first match wins, even if a later
// pair is longer. With `ab` before `abc`, `abcd` gives `Xcd`; with `abc` first it gives `Yd`.
// After a match, scanning goes on behind the matched source bytes, and the replacement is not
// looked at again.
TEST(WriteFilesAtomic, ReplacementsTakeTheFirstPairInOrderAtEachPlaceWhateverTheirFirstBytes) {
  TempTree t;
  t.file("p/out.txt", "old");
  auto pair = [](const std::string& a, const std::string& b) { return json::array({a, b}); };
  struct Case {
    std::string text;
    json replace;
    std::string expected;
  } cases[] = {
      // Two pairs start with the same byte: the one given first wins where both match.
      {"abcd abd", json::array({pair("ab", "X"), pair("abc", "Y")}), "Xcd Xd"},
      {"abcd abd", json::array({pair("abc", "Y"), pair("ab", "X")}), "Yd Xd"},
      // Pairs starting with other bytes are tried where their own first byte stands.
      {"xayb", json::array({pair("a", "1"), pair("b", "2"), pair("y", "")}), "x12"},
      // A pair that starts matching at the very end but runs past it keeps the bytes.
      {"id task", json::array({pair("task1", "task2")}), "id task"},
      {"task1", json::array({pair("task1", "task2")}), "task2"},
      // A multi-byte first byte, and a replacement beside it that is not scanned again.
      {"林砚说：灯灭。灯", json::array({pair("灯", "灯灯"), pair("林砚", "阿九")}), "阿九说：灯灯灭。灯灯"},
      // Nothing matches: the text as it is.
      {"0123456789", json::array({pair("ab", "X")}), "0123456789"},
  };
  for (const auto& c : cases) {
    // The brackets lie just outside the range: it starts at offset 1 and stops before the last
    // byte. Neither bracket may reach the output.
    t.file("p/src.txt", "[" + c.text + "]");
    auto r = call("write_files_atomic", {{"projectPath", t.at("p")},
                                         {"paths", many({t.at("p/out.txt")})},
                                         {"contents", many({""})},
                                         {"copies", json::array({copy_of(t.at("p/src.txt"), 1, c.text, c.replace)})}});
    ASSERT_TRUE(r.ok) << r.message();
    EXPECT_FALSE(r.value[0].contains("error")) << r.value.dump();
    EXPECT_EQ(slurp(t.at("p/out.txt")), c.expected) << c.text << " " << c.replace.dump();
  }
}

TEST(WriteFilesAtomic, ManyCopyEntriesOfOneCallEachGetTheirOwnBytesAndOnlyAChangedSourceFails) {
  TempTree t;
  constexpr int kEntries = 40;
  std::vector<std::string> paths, contents, expected;
  json copies = json::array();
  std::string record = "{\"chunks\":[";
  std::vector<std::pair<std::size_t, std::string>> ranges;
  for (int i = 0; i < kEntries; ++i) {
    // Each body has 97 more `x` than the one before, so lengths and offsets differ and an entry
    // served with another's range cannot pass.
    const std::string body = "{\"id\": \"evidence-task1-" + std::to_string(i) + "\", \"taskId\": \"task1\", \"text\": \"灯 " +
                             std::string(static_cast<std::size_t>(i) * 97, 'x') + "\"}";
    // The record's size before the append is the offset at which this body starts, so these two
    // lines must stay in this order.
    ranges.emplace_back(record.size(), body);
    record += body + ",";
  }
  record += "]}";
  t.file("p/cache/r.json", record);
  for (int i = 0; i < kEntries; ++i) {
    const auto& [offset, body] = ranges[static_cast<std::size_t>(i)];
    const std::string n = std::to_string(i);
    paths.push_back(t.at("p/out/" + n + ".result.json"));
    contents.push_back("");
    // The search texts include the quotes. Without the closing one, the id ending in `task1-1`
    // would also match the start of `task1-10`. Entry 3 turns `"evidence-task1-3"` into
    // `"evidence-task3-3"` and `"task1"` into `"task3"`.
    json c = copy_of(t.at("p/cache/r.json"), offset, body,
                     json::array({json::array({"\"evidence-task1-" + n + "\"", "\"evidence-task" + n + "-" + n + "\""}),
                                  json::array({"\"task1\"", "\"task" + n + "\""})}));
    if (i == 17) c["sha256"] = std::string(64, '0');  // as if the record changed since it was read
    copies.push_back(std::move(c));
    std::string e = body;
    // The expected text is made without the command's own replacer. 15 is the length of
    // `evidence-task1-`, and the 7 below is that of `"task1"` with its quotes.
    e.replace(e.find("evidence-task1-"), 15, "evidence-task" + n + "-");
    e.replace(e.find("\"task1\""), 7, "\"task" + n + "\"");
    expected.push_back(e);
  }
  // Plain entries among the copies are written as given.
  paths.push_back(t.at("p/out/plain.json"));
  contents.push_back("plain");
  // The copies list must be as long as the paths, so a plain entry still takes a place in it,
  // filled with null.
  copies.push_back(nullptr);
  auto r = call("write_files_atomic", {{"projectPath", t.at("p")}, {"paths", many(paths)}, {"contents", many(contents)}, {"copies", copies}});
  ASSERT_TRUE(r.ok) << r.message();
  for (int i = 0; i < kEntries; ++i) {
    const auto& entry = r.value[static_cast<std::size_t>(i)];
    if (i == 17) {
      ASSERT_TRUE(entry.contains("error"));
      EXPECT_TRUE(starts_with(entry["error"].get<std::string>(), "复制来源已改变")) << entry.dump();
      // This target did not exist before the call, so a refused copy must not leave an empty or
      // partial file under its name.
      EXPECT_FALSE(std::filesystem::exists(paths[17]));
      continue;
    }
    EXPECT_FALSE(entry.contains("error")) << i << ": " << entry.dump();
    EXPECT_EQ(slurp(paths[static_cast<std::size_t>(i)]), expected[static_cast<std::size_t>(i)]) << i;
  }
  EXPECT_EQ(slurp(t.at("p/out/plain.json")), "plain");
}

TEST(WriteFilesAtomic, ACopyEntryIsRefusedAloneAndKeepsTheOldFileWhenItsSourceIsOutsideOrChanged) {
  TempTree t;
  t.file("p/cache/r.json", "0123456789");
  t.file("p/target.json", "old");
  // The outside file holds the same ten digits as the cached record, so the length and digest of
  // the range would match it. Only the check of where the source lies can refuse these cases.
  t.file("secret.txt", "0123456789");
  t.dir("p/folder");
  ASSERT_EQ(::symlink(t.at("secret.txt").c_str(), t.at("p/link.json").c_str()), 0);
  const std::string range = "2345";
  // The range `2345` stands at offset 2 of the ten digits. Offset 3 finds `3456`, whose digest
  // differs, and offset 8 would need 12 bytes. The last cases are malformed descriptions: an empty
  // search text, a pair with one element, no digest, a negative offset, and a string in place of
  // an object.
  struct Case {
    json copy;
    std::string error;
  } cases[] = {
      {copy_of(t.at("secret.txt"), 2, range), "复制来源不在项目文件夹内"},
      {copy_of(t.at("p/../secret.txt"), 2, range), "复制来源不在项目文件夹内"},
      {copy_of("../secret.txt", 2, range), "复制来源不在项目文件夹内"},
      {copy_of(t.at("p/link.json"), 2, range), "复制来源不在项目文件夹内"},
      {copy_of(t.at("p/missing.json"), 2, range), "复制来源不在项目文件夹内"},
      {copy_of(t.at("p/folder"), 2, range), "复制来源不在项目文件夹内"},
      {copy_of(t.at("p/cache/r.json"), 3, range), "复制来源已改变"},   // the range moved
      {copy_of(t.at("p/cache/r.json"), 8, range), "复制来源已改变"},   // past the end
      {copy_of(t.at("p/cache/r.json"), 2, range, json::array({json::array({"", "x"})})), "替换表"},
      {copy_of(t.at("p/cache/r.json"), 2, range, json::array({json::array({"2"})})), "替换表"},
      {json{{"source", t.at("p/cache/r.json")}, {"offset", 2}, {"length", 4}}, "复制说明不完整"},
      {json{{"source", t.at("p/cache/r.json")}, {"offset", -1}, {"length", 4}, {"sha256", sha256_of(range)}}, "复制说明不完整"},
      {json("p/cache/r.json"), "复制说明必须是对象"},
  };
  for (const auto& c : cases) {
    // The first entry also has contents, which must not be used as a fallback when its copy is
    // refused. The second is an ordinary write that has to succeed every time.
    auto r = call("write_files_atomic", {{"projectPath", t.at("p")},
                                         {"paths", many({t.at("p/target.json"), t.at("p/other.json")})},
                                         {"contents", many({"contents not used", "other"})},
                                         {"copies", json::array({c.copy, nullptr})}});
    ASSERT_TRUE(r.ok) << r.message();
    ASSERT_TRUE(r.value[0].contains("error")) << c.copy.dump();
    EXPECT_TRUE(starts_with(r.value[0]["error"].get<std::string>(), c.error)) << c.copy.dump() << ": " << r.value[0].dump();
    EXPECT_FALSE(r.value[1].contains("error"));
    EXPECT_EQ(slurp(t.at("p/target.json")), "old") << c.copy.dump();
  }
  // A list of copies that does not match the paths fails the call, and nothing is written.
  auto r = call("write_files_atomic", {{"projectPath", t.at("p")},
                                       {"paths", many({t.at("p/target.json")})},
                                       {"contents", many({"new"})},
                                       {"copies", json::array()}});
  // Unlike a bad copy description, which costs one entry, a list of the wrong length leaves it
  // open which copy belongs to which path, so the whole call is refused.
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(starts_with(r.message(), "复制说明与路径的数目不一致")) << r.message();
  EXPECT_EQ(slurp(t.at("p/target.json")), "old");
}

// The 64 MiB ceiling covers what the copy entries of one call produce together. Passing it fails
// the whole call, so even entries that fit, and the plain one, must stay unwritten.
TEST(WriteFilesAtomic, WhatReplacementsProduceIsBoundedAndPastItNothingIsWritten) {
  TempTree t;
  const std::string source(1u << 20, 'a');  // 1 MiB
  t.file("p/src.txt", source);
  const std::string big(30u << 20, 'c');  // 30 MiB
  t.file("p/big.txt", big);
  t.file("p/one.txt", "old one");
  t.file("p/two.txt", "old two");
  const std::string grow40(40, 'b');  // each "a" becomes 40 bytes: 40 MiB from one entry
  auto write = [&](json copies) {
    return call("write_files_atomic", {{"projectPath", t.at("p")},
                                       {"paths", many({t.at("p/one.txt"), t.at("p/two.txt"), t.at("p/plain.txt")})},
                                       {"contents", many({"", "", "plain"})},
                                       {"copies", std::move(copies)}});
  };
  const std::string ceiling = "替换后的内容超过 64 MiB 上限";
  // `refused_entry` counts from 1, as the message does, which leaves 0 free to mean success. In
  // the third case the first entry takes 40 MiB and leaves 24, so the 30 MiB range of the second
  // is too large before any replacement is made.
  struct Case {
    const char* what;
    json copies;
    std::size_t refused_entry;  // 0: the call is written
  } cases[] = {
      // A 1 MiB copy with one 4 MiB replacement would make 4 TiB.
      {"one replacement multiplies its source",
       json::array({copy_of(t.at("p/src.txt"), 0, source, json::array({json::array({"a", std::string(4u << 20, 'b')})})),
                    nullptr, nullptr}),
       1},
      // Each entry alone fits; together they pass the ceiling, which the second one names.
      {"two entries together",
       json::array({copy_of(t.at("p/src.txt"), 0, source, json::array({json::array({"a", grow40})})),
                    copy_of(t.at("p/src.txt"), 0, source, json::array({json::array({"a", grow40})})), nullptr}),
       2},
      // The second entry's range alone passes what the first left, though its text would shrink
      // to nothing: it is refused as it would be were the entries made one after another.
      {"a range past what the entries before it left",
       json::array({copy_of(t.at("p/src.txt"), 0, source, json::array({json::array({"a", grow40})})),
                    copy_of(t.at("p/big.txt"), 0, big, json::array({json::array({std::string(1u << 20, 'c'), ""})})), nullptr}),
       2},
      {"one entry within the ceiling",
       json::array({copy_of(t.at("p/src.txt"), 0, source, json::array({json::array({"a", grow40})})), nullptr, nullptr}),
       0},
  };
  // The order of the cases matters. The refused ones expect the old files and no plain.txt, so the
  // one case that writes has to come last.
  for (const auto& c : cases) {
    auto r = write(c.copies);
    if (c.refused_entry) {
      ASSERT_FALSE(r.ok) << c.what;
      const std::string path = c.refused_entry == 1 ? t.at("p/one.txt") : t.at("p/two.txt");
      // The message is compared in full here, because it must name the right entry and path and
      // say that nothing was written.
      EXPECT_EQ(r.message(), ceiling + "（第 " + std::to_string(c.refused_entry) + " 项：'" + path + "'），本次没有写入任何文件。")
          << c.what;
      EXPECT_EQ(slurp(t.at("p/one.txt")), "old one") << c.what;
      EXPECT_EQ(slurp(t.at("p/two.txt")), "old two") << c.what;
      EXPECT_FALSE(std::filesystem::exists(t.at("p/plain.txt"))) << c.what << ": nothing of the call is written";
    } else {
      ASSERT_TRUE(r.ok) << c.what << ": " << r.message();
      // The size alone is checked, which avoids loading the result: 1 MiB of `a`, each grown to 40
      // bytes, gives 40 MiB.
      EXPECT_EQ(std::filesystem::file_size(t.at("p/one.txt")), 40u << 20) << c.what;
      EXPECT_EQ(slurp(t.at("p/plain.txt")), "plain");
    }
  }
  // plain.txt comes from the last case. Nothing else is new, so neither the refused calls nor the
  // large write left a temporary file.
  EXPECT_EQ(kavi::testing::tree_names(t.at("p")),
            (std::vector<std::string>{"big.txt", "one.txt", "plain.txt", "src.txt", "two.txt"}));
}

}  // namespace
