/*
 * Checks the conversion of UTF-8 text to UTF-16LE bytes, and the choice between sending an answer
 * unchanged and sending it converted. Expected results are written as UTF-16 literals and laid out
 * by le_bytes, so they do not depend on the machine's byte order. The repeat helpers build
 * matching long inputs and outputs in both encodings.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/loopback/text_answer.hpp"

using kavi::loopback::text_answer;
using kavi::loopback::utf16le_of;

namespace {

std::string le_bytes(const std::u16string& units) {
  std::string out;
  for (char16_t u : units) {
    // Low byte first: 章 is U+7AE0 and gives E0, then 7A.
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::u16string repeat(const std::u16string& s, std::size_t n) {
  std::u16string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// The cut-off start E7 AB becomes one U+FFFD, but C0 AF becomes two: C0 can begin no valid
// sequence, which leaves AF as a stray continuation byte.
TEST(TextAnswer, ConvertsEachKindOfCharacterAndReplacesBrokenBytes) {
  struct Case {
    const char* what;
    // The row with a NUL passes its length, since a plain literal would end there. The literal
    // "a\x80" "b" is split because b is a hex digit and would join the escape.
    std::string utf8;
    std::u16string expected;
  } cases[] = {
      {"empty", "", u""},
      {"Chinese with full-width punctuation", "第一章　少年，“走吧。”", u"第一章　少年，“走吧。”"},
      {"two-byte letters and NUL", std::string("é\0ß", 5), std::u16string(u"é\0ß", 3)},
      {"outside the basic plane: a surrogate pair", "𠀋𝄞", u"𠀋𝄞"},
      {"line breaks kept as they are", "a\r\nb\n", u"a\r\nb\n"},
      // Broken bytes become U+FFFD as the answer's JSON form has them.
      {"a cut-off sequence at the end", "章\xE7\xAB", u"章\uFFFD"},
      {"a stray continuation byte", "a\x80" "b", u"a\uFFFDb"},
      {"a lead byte before ASCII", "\xE7" "ab", u"\uFFFDab"},
      {"an overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16le_of(c.utf8), le_bytes(c.expected)) << c.what;
}

TEST(TextAnswer, ALongTextConvertsTheSameInPartsAsWhole) {
  // Several megabytes are converted on threads, cut between characters: every kind of sequence
  // falls on some cut, and a broken byte deep inside still becomes exactly one U+FFFD.
  const std::string unit = "第一章 少年\n𠀋é、";
  const std::u16string unit16 = u"第一章 少年\n𠀋é、";
  // Rounds down to whole units, so the text is just under 5 MiB and ends on a complete character.
  const std::size_t n = (5u << 20) / unit.size();
  EXPECT_EQ(utf16le_of(repeat(unit, n)), le_bytes(repeat(unit16, n)));

  // The byte FF never occurs in UTF-8, so it cannot merge with its neighbours; the second copy
  // shows that the text after it stays aligned.
  std::string broken = repeat(unit, n) + "\xFF" + repeat(unit, n);
  EXPECT_EQ(utf16le_of(broken), le_bytes(repeat(unit16, n) + u"\uFFFD" + repeat(unit16, n)));
}

// A single character outside ASCII switches the whole body: the last row has 17,000 ASCII
// characters before its one "。". Empty text counts as ASCII.
TEST(TextAnswer, ASCIITravelsAsItIsAndAnythingElseAsUTF16) {
  struct Case {
    std::string text;
    const char* type;
    std::string body;
  } cases[] = {
      {"", "text/plain; charset=utf-8", ""},
      {"/home/writer/小说", "text/plain; charset=utf-16le", le_bytes(u"/home/writer/小说")},
      {"C:\\Users\\a \"b\"\n", "text/plain; charset=utf-8", "C:\\Users\\a \"b\"\n"},
      {repeat("plain ascii text ", 1000) + "。", "text/plain; charset=utf-16le",
       le_bytes(repeat(std::u16string(u"plain ascii text "), 1000) + u"。")},
  };
  for (auto& c : cases) {
    auto a = text_answer(std::string(c.text));
    EXPECT_STREQ(a.content_type, c.type) << c.text.substr(0, 40);
    EXPECT_EQ(a.body, c.body) << c.text.substr(0, 40);
  }
}
