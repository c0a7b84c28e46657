// The catalogue's facts against the page's own rules, case by case (the page's differential test
// compares both over a generated corpus; these pin the cases where a regular expression's
// backtracking or JavaScript's string rules decide).
#include <cmath>

#include <gtest/gtest.h>

#include "commands/catalogue/facts.hpp"
#include "commands/catalogue/js_text.hpp"

namespace kavi::catalogue {
namespace {

TEST(CatalogueFacts, CountsCharactersAsTheChapterCountDoes) {
  struct Case {
    const char* text;
    std::uint64_t want;
  } cases[] = {
      {"", 0},
      {"正文", 2},
      {"---\ntitle: x\n---\n# 标题\n正文　一段\r\n", 4},      // front matter and the first heading are not counted
      {"\n\n  # 标题\n正文", 2},                              // the heading may follow blank lines
      {"#标题\n正", 4},                                        // "#" without a blank is text
      {"😀 a\u3000b\u00a0c\u2028d\ufeffe\x0b", 6},            // an emoji is one; every \s is none
      {"x\n```yaml\n---\ntitle: a\n---\n```\n正文", 5},       // a block on line 3 is front matter, the fence stays...
      {"```yaml\n---\ntitle: a\n---\n```\n正文", 2},           // ...but a leading yaml fence goes with it
      {"1\n2\n3\n4\n5\n6\n---\na: b\n---\n正", 16},           // a block starting on line 7 is body
      {"---\na: b\n--- \r\n正", 1},                            // closing line with trailing blanks
      {"---\na: b\n", 6},                                      // never closed: all body
  };
  for (const auto& c : cases) EXPECT_EQ(count_chapter_words(c.text), c.want) << c.text;
}

TEST(CatalogueFacts, TitlesFollowTheTreesOrder) {
  struct Case {
    const char* text;
    const char* path;
    const char* want;
  } cases[] = {
      {"---\ntitle: \"第1章 \\\"开端\\\"\"\n---\n# 别的", "a.md", "第1章 \"开端\""},
      {"---\ntitle: 'it''s'\n---\n", "a.md", "it's"},
      {"---\ntitle: \"a\" # 注释\n---\n", "a.md", "a"},
      {"---\ntitle: \"a\": b\n---\n", "a.md", "\"a\": b"},  // a mapping is not a title string: kept as written
      {"---\ntitle: \"未闭合\n---\n", "a.md", "\"未闭合"},
      {"---\ntitle: \"\\q\"\n---\n", "a.md", "\\q"},         // an unknown escape: quotes stripped
      {"---\ntitle: \"\\u4e2d\\x41\"\n---\n", "a.md", "中A"},
      {"---\ntitle: 甲\ntitle:\n---\n# 标题", "a.md", "标题"},  // the last title line wins, even empty
      {"---\r\ntitle: 乙\r\n---\r\n", "a.md", "乙"},
      {"前言\n# \n# 真标题\n", "a.md", "真标题"},              // "# " alone is no heading
      {"#  \n# 真标题\n", "dir/第1章-开端.md", "第1章 开端"},  // a blank heading ends the search
      {"正文", "dir\\x-y.MD", "x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_title(c.text, c.path), c.want) << c.text;
}

TEST(CatalogueFacts, ChapterNumbersReadAsJavaScriptNumbers) {
  struct Case {
    const char* value;
    std::optional<double> want;
  } cases[] = {
      {"12", 12}, {"'7'", 7}, {"0x10", 16}, {"1e2", 100}, {"2.0", 2}, {"007", 7}, {"1.5", std::nullopt},
      {"-3", std::nullopt}, {"", std::nullopt}, {"Infinity", std::nullopt}, {"1_0", std::nullopt}, {"\"5", 5},
  };
  for (const auto& c : cases) {
    auto f = extract_facts(std::string("---\nchapter_number: ") + c.value + "\n---\n", "a.md");
    EXPECT_EQ(f.chapter_number, c.want) << c.value;
  }
  EXPECT_TRUE(std::isnan(js_number("0x")));
  EXPECT_EQ(js_number(" \u3000 "), 0.0);
  // The later valid line wins; a later invalid one does not undo it.
  auto f = extract_facts("---\nchapter_number: 3\nchapter_number: 4\nchapter_number: x\nchapter_status: 'final'\n---\n", "a");
  EXPECT_EQ(f.chapter_number, 4);
  EXPECT_EQ(f.chapter_status, "'final'");
}

TEST(CatalogueFacts, ListsFieldsLinksAndRelations) {
  const char* page =
      "---\n"
      "type: \"character\"\n"
      "tags: [a, \"b\", , [[林风]]]\n"
      "aliases:\n  - 小林\n  - \"风\"\n  -  \n"
      "sources: [raw/a.md] 注\n"
      "---\n"
      "# 林风\n"
      "见 [[青云宗|宗门]] 与 `[[代码里]]`，[[[嵌套]]，[[a]b]]\n"
      "- [[苏瑶]] — 敌对\n"
      "  -\t[[师父|老师]] ： 师徒 \r\n"
      "- [[x]] 无分隔\n";
  auto f = extract_facts(page, "wiki/人物/林风.md");
  EXPECT_EQ(f.type, "character");
  EXPECT_EQ(f.tags, (std::vector<std::string>{"a", "b", "[[林风]]"}));
  EXPECT_EQ(f.aliases, (std::vector<std::string>{"小林", "风"}));
  EXPECT_EQ(f.sources, (std::vector<std::string>{"raw/a.md"}));
  // Links in the front matter and in code spans count: the page's reader skips neither.
  EXPECT_EQ(f.links, (std::vector<std::string>{"林风", "青云宗", "代码里", "[嵌套", "苏瑶", "师父", "x"}));
  EXPECT_EQ(f.relations, (std::vector<std::pair<std::string, std::string>>{{"敌对", "苏瑶"}, {"师徒", "师父"}}));
  EXPECT_EQ(f.title, "林风");
  // A CRLF page has no strict block: no type and no lists.
  auto crlf = extract_facts("---\r\ntype: x\r\ntags: [a]\r\n---\r\n", "a.md");
  EXPECT_FALSE(crlf.type);
  EXPECT_TRUE(crlf.tags.empty());
}

TEST(CatalogueFacts, GraphFactsComeFromTheFrontMatterBlock) {
  auto f = extract_facts(
      "---\nrelated: [甲, \"[[乙|二]]\"]\noutline_type: chapter\nsnapshotId: late\nsnapshot_id: 'early'\n"
      "is_historical: TRUE\n---\nsnapshot: body\n",
      "a.md");
  EXPECT_EQ(f.related, (std::vector<std::string>{"甲", "[[乙|二]]"}));
  EXPECT_EQ(f.outline_type, "chapter");
  // The keys are tried in order, not by where they stand: snapshot, snapshot_id, snapshotId.
  EXPECT_EQ(f.snapshot, "early");
  EXPECT_EQ(f.historical, "TRUE");
  auto none = extract_facts("snapshot: x\nis_historical: true\n", "b.md");
  EXPECT_TRUE(none.related.empty());
  EXPECT_FALSE(none.outline_type);
  EXPECT_FALSE(none.snapshot);
  EXPECT_FALSE(none.historical);
}

TEST(CatalogueFacts, ALongRunOfBracketsIsReadInLinearTime) {
  // Every "[[" of the run fails at the same "]": each attempt must not search for it again.
  std::string text(2'000'000, '[');
  text += "]x [[有效]]";
  EXPECT_EQ(wiki_link_targets(text), std::vector<std::string>{"有效"});
}

}  // namespace
}  // namespace kavi::catalogue
