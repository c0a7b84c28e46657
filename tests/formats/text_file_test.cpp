// Plain text of unknown encoding: UTF-8 first, then a byte-order mark, else GBK.
#include <gtest/gtest.h>

#include "formats/encodings.hpp"
#include "formats/file_bytes.hpp"
#include "formats/text_routines.hpp"
#include "test_support.hpp"

namespace kavi::formats {
namespace {

using testing::TempDir;

// Bytes that contain a NUL need the std::string constructor with an explicit length, since the
// plain one stops at the first NUL. The expected text is always UTF-8.
struct EncodingCase {
  const char* name;
  std::string bytes;
  std::string text;
};

TEST(ReadTextFileLossy, DecodesByTheChainOfRules) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Some literals are split, as in "\xBF" "a", because a hex escape takes in every hex digit that
  // follows it. For a trace, the UTF-16LE bytes 2C 7B form the unit 7B2C, which is 第, and 00 D8
  // forms D800, a surrogate without its partner, which becomes one replacement character.
  const std::vector<EncodingCase> cases = {
      {"empty file", "", ""},
      {"only the UTF-8 mark", "\xEF\xBB\xBF", ""},
      {"UTF-8 with mark", "\xEF\xBB\xBF\xE7\xAC\xAC\xE4\xB8\x80\xE7\xAB\xA0", "第一章"},
      {"UTF-8 without mark", "\xE7\xAC\xAC\xE4\xB8\x80\xE7\xAB\xA0 ok", "第一章 ok"},
      {"UTF-8 mark then one broken sequence stays UTF-8", "\xEF\xBB\xBF" "a\xE7\xAC" "b", "a" + fffd + "b"},
      {"UTF-16LE with mark", std::string("\xFF\xFE\x2C\x7B\x00\x4E\xE0\x7A", 8), "第一章"},
      {"UTF-16BE with mark", std::string("\xFE\xFF\x7B\x2C\x4E\x00\x7A\xE0", 8), "第一章"},
      {"UTF-16LE with mark and a lone surrogate", std::string("\xFF\xFE\x00\xD8\x41\x00", 6), fffd + "A"},
      // Without a mark UTF-16 is not valid UTF-8 and is read as GBK: garbled, never refused.
      {"UTF-16LE without mark reads as GBK", std::string("\x00\x4E\xE0\x7A", 4), decode_gbk(std::string("\x00\x4E\xE0\x7A", 4))},
      {"GBK Chinese", "\xB5\xDA\xD2\xBB\xD5\xC2", "第一章"},
      {"GB18030 four-byte sequence", "\x81\x30\x81\x30", "\xC2\x80"},
      {"GB18030 four-byte sequence beyond the BMP", "\x95\x32\x82\x36", "\xF0\xA0\x80\x80"},
      {"one non-ASCII byte", "\xB5", fffd},
      {"0x80 is the euro sign", "\x80", "\xE2\x82\xAC"},
      {"GBK lead byte then a non-trail ASCII byte gives the byte back", "\xB5\x7F", fffd + "\x7F"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.file("case.txt", c.bytes);
    auto r = read_text_file_lossy(path);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), c.text);
  }
}

TEST(Decoders, ALongGbkTextDecodesInPartsExactlyAsWhole) {
  // Every kind of sequence, whole and broken, just before the bytes a long text is cut after
  // (line breaks, spaces): a lead byte, a lead and a digit, three of four bytes.
  const std::string sample =
      "\xB5\xDA\xD2\xBB\xD5\xC2 \x81\n\x81\x30\n\x81\x30\x81\n\x81\x30\x81\x30\x95\x32\x82\x36\t"
      "\x80\xFF\xB5\x7F\r\n\xB5\xDA\xD2\xBB\xD5\xC2\xA1\xA1\xA3\xAC";
  const std::string one = decode_gbk(sample);
  // Cut after any such byte, the two halves decode to the whole's text.
  for (std::size_t i = 0; i < sample.size(); ++i) {
    // In GB18030 the second and fourth bytes of a sequence can be as low as the digit 0x30, but no
    // lower. A smaller byte therefore ends whatever came before it, and a cut right after it
    // cannot split a sequence.
    if (static_cast<unsigned char>(sample[i]) >= 0x30) continue;
    std::string_view v(sample);
    EXPECT_EQ(decode_gbk(v.substr(0, i + 1)) + decode_gbk(v.substr(i + 1)), one) << "cut after byte " << i;
  }
  // A text long enough to be decoded on threads.
  std::string whole, expected;
  // Grows to at least 9 MiB. Appending the decoded sample once per copy gives the right answer
  // because the sample ends on a complete two-byte character, so no sequence runs across the joint
  // between copies.
  while (whole.size() < (9u << 20)) {
    whole += sample;
    expected += one;
  }
  EXPECT_EQ(decode_gbk(whole), expected);
}

// Whatever number of parts is asked for, they must join back to the input, and every part but the
// last must end in a byte below 0x30. The count may fall short when there are too few such bytes:
// one line break allows two parts even if sixteen are asked for.
TEST(Decoders, GbkPartsCutOnlyAfterAByteNoSequenceHolds) {
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t parts;
    std::size_t at_most;
  } cases[] = {
      {"empty", "", 4, 1},
      {"no byte to cut after", std::string(4000, '\xB5'), 4, 1},
      {"lines", [] { std::string s; while (s.size() < 100000) s += "\xB5\xDA\xD2\xBB\n"; return s; }(), 8, 8},
      {"one part asked", "\xB5\xDA\n\xD2\xBB\n", 1, 1},
      {"more parts than cuts", "\xB5\xDA\n\xD2\xBB", 16, 2},
  };
  for (const auto& c : cases) {
    auto parts = gbk_parts(c.bytes, c.parts);
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      joined += parts[i];
      if (i + 1 < parts.size()) {
        // This has to stop the test before the next check, since back() on an empty part is
        // undefined.
        ASSERT_FALSE(parts[i].empty()) << c.what;
        EXPECT_LT(static_cast<unsigned char>(parts[i].back()), 0x30) << c.what;
      }
    }
    EXPECT_EQ(joined, c.bytes) << c.what;
    EXPECT_LE(parts.size(), c.at_most) << c.what;
    // Empty input still yields one part, an empty one, rather than none.
    EXPECT_GE(parts.size(), 1u) << c.what;
  }
  // The loop sets only an upper limit on the count, which a function returning everything in one
  // part would also meet. This line demands that a text with plenty of line breaks really is split
  // into all eight.
  EXPECT_EQ(gbk_parts(cases[2].bytes, 8).size(), 8u);
}

TEST(ReadTextFileLossy, MissingFileNamesThePath) {
  auto r = read_text_file_lossy("/nonexistent/kavi/notes.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to read text file '/nonexistent/kavi/notes.txt': No such file or directory");
}

// The ceiling is inclusive: the four-byte file passes at 4 and fails at 3. The NUL inside it shows
// that the content is not cut short as a C string would be, and the "notes" argument turns up in
// the messages for a missing file and a folder.
TEST(ReadFileBytes, ReadsUpToTheCeilingAndSaysWhyNot) {
  TempDir dir;
  const std::string four = dir.file("four.bin", std::string("ab\0d", 4));
  const std::string missing = (dir.path() / "missing.bin").string();
  const std::string folder = dir.path().string();
  struct Case {
    const char* what;
    std::string path;
    std::uint64_t ceiling;
    bool ok;
    std::string bytes_or_message;
  } cases[] = {
      {"exactly at the ceiling", four, 4, true, std::string("ab\0d", 4)},
      {"no ceiling", four, std::numeric_limits<std::uint64_t>::max(), true, std::string("ab\0d", 4)},
      {"one byte past the ceiling", four, 3, false, too_large_message(four, 3)},
      {"missing", missing, 4, false, "Failed to read notes '" + missing + "': No such file or directory"},
      {"a folder", folder, 4, false, "Failed to read notes '" + folder + "': Is a directory"},
  };
  for (const auto& c : cases) {
    auto r = read_file_bytes(c.path, c.ceiling, "notes");
    ASSERT_EQ(r.ok(), c.ok) << c.what << ": " << (r.ok() ? "" : r.error());
    EXPECT_EQ(r.ok() ? r.value() : r.error(), c.bytes_or_message) << c.what;
  }
}

// A sequence that starts well and breaks off is replaced as one unit, so E4 B8 gives one mark. A
// byte that cannot start or continue a sequence is replaced on its own: after ED the byte A0 is
// not allowed, so ED A0 80 gives three.
TEST(Decoders, Utf8ReplacesEachMalformedSequenceOnce) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(decode_utf8("\xE4\xB8"), fffd);                     // truncated at the end
  EXPECT_EQ(decode_utf8("\xE4\xB8" "A"), fffd + "A");           // broken by an ASCII byte
  EXPECT_EQ(decode_utf8("\xC0\xAF"), fffd + fffd);              // overlong lead and lone trail
  EXPECT_EQ(decode_utf8("\xED\xA0\x80"), fffd + fffd + fffd);   // encoded surrogate
  EXPECT_EQ(decode_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(Decoders, Utf16OddByte) {
  EXPECT_EQ(decode_utf16le(std::string("A\0B", 3)), "A\xEF\xBF\xBD");
  // With false as the second argument the leftover byte yields nothing instead of a replacement
  // character.
  EXPECT_EQ(decode_utf16le(std::string("A\0B", 3), false), "A");
  // D83D and DE00 are a surrogate pair and must join into the one code point U+1F600, four bytes
  // in UTF-8.
  EXPECT_EQ(decode_utf16be(std::string("\xD8\x3D\xDE\x00", 4)), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace kavi::formats
