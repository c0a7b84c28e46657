// Legacy Word files: streams of the compound file, four decodings, the most readable wins.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "formats/encodings.hpp"
#include "formats/legacy_doc.hpp"
#include "formats/text_routines.hpp"
#include "test_support.hpp"

namespace kavi::formats {
namespace {

using namespace kavi::formats::testing;

TEST(LegacyDoc, WordFileFromAnOfficeProgramGivesItsChineseLines) {
  auto res = extract_legacy_doc_text(fixture("writer.doc"));
  ASSERT_TRUE(res.ok()) << res.error();
  // Binary parts of the streams decode to stray characters around the text; the lines are there.
  for (const char* line : {"第一章 雪夜\n第一节 来客\n", "链接里的字 落在雪里。", "第二段正文，主角登场。"})
    EXPECT_NE(res.value().find(line), std::string::npos) << line << "\n" << res.value();
}

// The Word fixture's text as extracted before its buffers were kept from one file to the next:
// the same bytes, whatever was extracted on the thread before it (a larger compound file, a
// plain file, a failure), so no file's streams or bytes reach the next one's text.
TEST(LegacyDoc, EachFileGivesItsOwnTextWhateverCameBeforeIt) {
  const std::string writer = slurp(fixture("writer.doc.txt"));
  ASSERT_FALSE(writer.empty());
  TempDir dir;
  // A compound file larger than the fixture: the Word file with its streams padded out.
  std::string big_bytes = slurp(fixture("writer.doc"));
  big_bytes.append(3u << 20, '\0');
  auto big = dir.file("big.doc", big_bytes);
  auto gbk = dir.file("gbk.doc", "\xB5\xDA\xD2\xBB\xD5\xC2\r\n\xD5\xFD\xCE\xC4");
  auto empty = dir.file("empty.doc", "");
  struct Step {
    std::string path;
    std::string text;  // empty: the extraction fails
  };
  const std::vector<Step> steps = {{fixture("writer.doc"), writer}, {big, ""}, {gbk, "第一章\n正文"},
                                   {fixture("writer.doc"), writer}, {empty, ""},   {gbk, "第一章\n正文"},
                                   {fixture("writer.doc"), writer}};
  std::string big_text;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto res = extract_legacy_doc_text(steps[i].path);
    if (steps[i].path == big) {
      ASSERT_TRUE(res.ok()) << res.error();
      big_text = res.value();
      continue;
    }
    if (steps[i].text.empty()) {
      EXPECT_FALSE(res.ok()) << "step " << i;
      continue;
    }
    ASSERT_TRUE(res.ok()) << "step " << i << ": " << res.error();
    EXPECT_TRUE(res.value() == steps[i].text) << "step " << i << " gave another text:\n" << res.value();
  }
  // The same bytes from memory give the same text as from the file.
  EXPECT_EQ(legacy_doc_text_from_bytes(big, big_bytes).value(), big_text);
}

TEST(LegacyDoc, PlainFilesNamedDoc) {
  TempDir dir;
  // GBK text: the third candidate.
  auto res = extract_legacy_doc_text(dir.file("gbk.doc", "\xB5\xDA\xD2\xBB\xD5\xC2\r\n\r\n  \xD5\xFD\xCE\xC4\r"));
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res.value(), "第一章\n正文");
  // UTF-8 text, indentation and runs of (ideographic) spaces folded.
  res = extract_legacy_doc_text(dir.file("utf8.doc", "　　主角  登场\t了\n\n目录"));
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res.value(), "主角 登场 了\n目录");
  // Pure ASCII: candidates three and four tie; the text is the same either way.
  res = extract_legacy_doc_text(dir.file("ascii.doc", "Chapter one.\nThe end."));
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res.value(), "Chapter one.\nThe end.");
}

TEST(LegacyDoc, Failures) {
  TempDir dir;
  auto empty = dir.file("empty.doc", "");
  auto res = extract_legacy_doc_text(empty);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "旧版 .doc 文本提取失败 '" + empty + "': 文件内容为空");

  auto control = dir.file("control.doc", "\x01\x02\x03\x04\x05\x06");
  res = extract_legacy_doc_text(control);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "旧版 .doc 文本提取失败 '" + control + "': 无法从旧版 .doc 中提取可读文本");

  auto missing = (dir.path() / "missing.doc").string();
  res = extract_legacy_doc_text(missing);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "Failed to read legacy .doc '" + missing + "': No such file or directory");
}

TEST(LegacyDoc, TooLargeFileIsRefusedBeforeReading) {
  TempDir dir;
  auto path = (dir.path() / "huge.doc").string();
  std::filesystem::resize_file(dir.file("huge.doc", "x"), 200u << 20);  // sparse: no disk used
  auto res = extract_legacy_doc_text(path);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().find(path), std::string::npos);
  EXPECT_NE(res.error().find("too much"), std::string::npos) << res.error();
}

// Large files are cleaned in pieces on several threads; the joints must not show. Lines are cut
// by runs of blanks and breaks far longer than a piece; in UTF-16 a surrogate pair sits on every
// line, so some joint falls near one.
TEST(LegacyDoc, LargeFilesCleanAsOneText) {
  struct Case {
    const char* name;
    bool utf16;  // UTF-16LE (the first candidate), else ASCII (the third)
  };
  for (const Case& c : {Case{"ascii", false}, Case{"utf16", true}}) {
    SCOPED_TRACE(c.name);
    std::u32string raw;
    std::string expected;
    auto add_line = [&](const std::u32string& line, const std::string& clean) {
      raw += line;
      if (!expected.empty()) expected += '\n';
      expected += clean;
    };
    for (int i = 0; i < 9000; ++i) {
      std::string n = std::to_string(i);
      std::u32string n32(n.begin(), n.end());
      if (c.utf16)
        add_line(U"\u3000\u3000第" + n32 + U"章\t 雪夜 \U0001F600 主角", "第" + n + "章 雪夜 \xF0\x9F\x98\x80 主角");
      else
        add_line(U"  Chapter " + n32 + U"\t\t snow  night", "Chapter " + n + " snow night");
      if (i % 3 == 0) raw += U"\r\n";
      else if (i % 3 == 1) raw += U"\r";
      else raw += U"\n \n\n";
      if (i == 3000) raw += std::u32string(200000, U' ') + U"\n";
      if (i == 6000) raw += std::u32string(200000, U'\n');
    }
    std::string bytes;
    if (c.utf16) {
      auto unit = [&](char32_t u) {
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
      };
      for (char32_t ch : raw) {
        if (ch >= 0x10000) {
          unit(0xD800 + ((ch - 0x10000) >> 10));
          unit(0xDC00 + ((ch - 0x10000) & 0x3FF));
        } else {
          unit(ch);
        }
      }
    } else {
      bytes.assign(raw.begin(), raw.end());
    }
    TempDir dir;
    auto res = extract_legacy_doc_text(dir.file("large.doc", bytes));
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res.value().size(), expected.size());
    EXPECT_TRUE(res.value() == expected) << "first difference at byte "
                                      << std::mismatch(res.value().begin(), res.value().end(), expected.begin(),
                                                       expected.end()).first - res.value().begin();
  }
}

// Large inputs, cut into stretches counted side by side and some candidates given up early, give
// what the rules give the whole input at once: each of the four decodings cleaned and scored, the
// highest (the first of equals) winning. The cases have each decoding win in turn, and one whose
// winner starts with a stretch of replacements that the rest of its text outweighs.
TEST(LegacyDoc, LargeFilesGiveWhatTheWholeInputDecodedEachWayGives) {
  auto utf16 = [](const std::u16string& text, bool little) {
    std::string out;
    for (char16_t u : text) {
      char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
      out += little ? lo : hi;
      out += little ? hi : lo;
    }
    return out;
  };
  auto repeat = [](const std::string& s, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += s;
    return out;
  };
  const std::u16string chinese = u"第一章 雪夜\r\n　　他推开门，看见院子里落满了雪。主角没有回头。\r\n";
  const std::string gbk_line = "\xB5\xDA\xD2\xBB\xD5\xC2 \xD5\xFD\xCE\xC4\r\n";  // 第一章 正文
  // A lone low surrogate (a replacement) among seven digits, as UTF-16LE; read as GBK its second
  // byte and the digit after it make no character either.
  const std::string lone_surrogate = std::string("\x00\xDC", 2) + utf16(u"0123456", true);
  struct Case {
    const char* name;
    std::string bytes;
    int winner;  // which decoding the rules pick, so each case shows what it means to
  };
  const Case cases[] = {
      {"utf-16le", repeat(utf16(chinese, true), 600 << 10), 0},
      {"utf-16be", repeat(utf16(chinese, false), 600 << 10), 1},
      {"gbk", repeat(gbk_line, 600 << 10), 2},
      {"utf-8", repeat("第一章 雪夜\n他推开门，看见院子里落满了雪。\n", 600 << 10), 3},
      {"utf-16le after a stretch of replacements",
       repeat(lone_surrogate, 96 << 10) + repeat(utf16(chinese, true), 600 << 10), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string decoded[] = {decode_utf16le(c.bytes, false), decode_utf16be(c.bytes, false), decode_gbk(c.bytes),
                                   decode_utf8(c.bytes)};
    std::string expected;
    std::uint64_t best = 0;
    int winner = -1;
    for (int which = 0; which < 4; ++which) {
      std::string cleaned = clean_legacy_candidate(decoded[which]);
      std::uint64_t score = score_legacy_candidate(cleaned);
      if (score > best) best = score, winner = which, expected = std::move(cleaned);
    }
    ASSERT_EQ(winner, c.winner);
    TempDir dir;
    auto res = extract_legacy_doc_text(dir.file("large.doc", c.bytes));
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res.value().size(), expected.size());
    EXPECT_TRUE(res.value() == expected) << "first difference at byte "
                                      << std::mismatch(res.value().begin(), res.value().end(), expected.begin(),
                                                       expected.end()).first - res.value().begin();
  }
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
