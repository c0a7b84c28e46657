// Legacy Word files: streams of the compound file, four decodings, the most readable wins.
#include <gtest/gtest.h>

#include "formats/legacy_doc.hpp"
#include "formats/text_routines.hpp"
#include "test_support.hpp"

namespace kavi::formats {
namespace {

using namespace kavi::formats::testing;

TEST(LegacyDoc, WordFileFromAnOfficeProgramGivesItsChineseLines) {
  auto res = extract_legacy_doc_text(fixture("writer.doc"));
  ASSERT_TRUE(res.ok) << res.message;
  // Binary parts of the streams decode to stray characters around the text; the lines are there.
  for (const char* line : {"第一章 雪夜\n第一节 来客\n", "链接里的字 落在雪里。", "第二段正文，主角登场。"})
    EXPECT_NE(res.text.find(line), std::string::npos) << line << "\n" << res.text;
}

TEST(LegacyDoc, PlainFilesNamedDoc) {
  TempDir dir;
  // GBK text: the third candidate.
  auto res = extract_legacy_doc_text(dir.file("gbk.doc", "\xB5\xDA\xD2\xBB\xD5\xC2\r\n\r\n  \xD5\xFD\xCE\xC4\r"));
  ASSERT_TRUE(res.ok) << res.message;
  EXPECT_EQ(res.text, "第一章\n正文");
  // UTF-8 text, indentation and runs of (ideographic) spaces folded.
  res = extract_legacy_doc_text(dir.file("utf8.doc", "　　主角  登场\t了\n\n目录"));
  ASSERT_TRUE(res.ok) << res.message;
  EXPECT_EQ(res.text, "主角 登场 了\n目录");
  // Pure ASCII: candidates three and four tie; the text is the same either way.
  res = extract_legacy_doc_text(dir.file("ascii.doc", "Chapter one.\nThe end."));
  ASSERT_TRUE(res.ok) << res.message;
  EXPECT_EQ(res.text, "Chapter one.\nThe end.");
}

TEST(LegacyDoc, Failures) {
  TempDir dir;
  auto empty = dir.file("empty.doc", "");
  auto res = extract_legacy_doc_text(empty);
  ASSERT_FALSE(res.ok);
  EXPECT_EQ(res.message, "旧版 .doc 文本提取失败 '" + empty + "': 文件内容为空");

  auto control = dir.file("control.doc", "\x01\x02\x03\x04\x05\x06");
  res = extract_legacy_doc_text(control);
  ASSERT_FALSE(res.ok);
  EXPECT_EQ(res.message, "旧版 .doc 文本提取失败 '" + control + "': 无法从旧版 .doc 中提取可读文本");

  auto missing = (dir.path() / "missing.doc").string();
  res = extract_legacy_doc_text(missing);
  ASSERT_FALSE(res.ok);
  EXPECT_EQ(res.message, "Failed to read legacy .doc '" + missing + "': No such file or directory");
}

TEST(LegacyDoc, TooLargeFileIsRefusedBeforeReading) {
  TempDir dir;
  auto path = (dir.path() / "huge.doc").string();
  std::filesystem::resize_file(dir.file("huge.doc", "x"), 200u << 20);  // sparse: no disk used
  auto res = extract_legacy_doc_text(path);
  ASSERT_FALSE(res.ok);
  EXPECT_NE(res.message.find(path), std::string::npos);
  EXPECT_NE(res.message.find("too much"), std::string::npos) << res.message;
}

TEST(LegacyDoc, Scoring) {
  // R×1000/N + 4R + 50K − 100B: "第一章" is 3 readable of 3, with two bonus words.
  EXPECT_EQ(score_legacy_candidate("第一章"), 1000u + 12u + 100u);
  // One replacement character among two letters: 2×1000/3 + 8 − 100.
  EXPECT_EQ(score_legacy_candidate("ab\xEF\xBF\xBD"), 666u + 8u - 100u);
  EXPECT_EQ(score_legacy_candidate("\xEF\xBF\xBD"), 0u);
  EXPECT_EQ(clean_legacy_candidate("a\rb\xC2\x85 c\n\n\x01\n\t\xE3\x80\x80" "d"), "a\nb c\nd");
}

}  // namespace
}  // namespace kavi::formats
