/*
 * Checks the UTF-8 validity test at the borders of each sequence length, and then with one broken
 * byte moved through a longer text.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.hpp"

TEST(Utf8, ValidityOfEachKindOfSequence) {
  // Most rows come in pairs on either side of a border: ED 9F BF is U+D7FF and passes, while ED A0
  // 80 would be the surrogate U+D800. Overlong forms spend more bytes than needed, as C1 BF does
  // for U+007F.
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ASCII with NUL", std::string("a\0b", 3), true},
      {"two, three and four bytes", "é第𠀋", true},
      {"lowest three-byte after E0", "\xE0\xA0\x80", true},
      {"overlong three-byte", "\xE0\x9F\xBF", false},
      {"last before the surrogates", "\xED\x9F\xBF", true},
      {"a surrogate", "\xED\xA0\x80", false},
      {"lowest four-byte after F0", "\xF0\x90\x80\x80", true},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"beyond the highest code point", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"overlong two-byte", "\xC1\xBF", false},
      {"stray continuation", "ab\x80", false},
      {"cut off at the end", "第\xE7\xAB", false},
      {"lead followed by ASCII", "\xE7" "abc", false},
      {"long ASCII then a broken end", std::string(37, 'a') + "\xC3", false},
      {"long ASCII then a letter", std::string(37, 'a') + "é" + std::string(9, 'b'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(kavi::is_valid_utf8(c.bytes), c.valid) << c.what;
}

TEST(Utf8, ABrokenByteIsFoundAtEveryPlaceOfALongRun) {
  // Runs of ASCII are passed over several bytes at a time: a fault at any offset is still seen.
  const std::string text = std::string(21, 'x') + "第一章" + std::string(19, 'y');
  // The whole text must pass first, so that each refusal below is due to the inserted byte.
  ASSERT_TRUE(kavi::is_valid_utf8(text));
  // The text has 21 + 9 + 19 = 49 bytes, which gives 50 places, the one after the last byte
  // included.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    std::string broken = text;
    broken.insert(i, "\xFF");
    EXPECT_FALSE(kavi::is_valid_utf8(broken)) << "at " << i;
  }
}
