/*
 * Checks the plugins' Base64 encoder against fixed pairs and against libsodium, then decodes its
 * output to get the input back.
 */
#include "shell/plugins/base64.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

namespace {

TEST(Base64, EncodesTheStandardAlphabetWithPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& c : cases) EXPECT_EQ(kavi::plugins::base64_encode(c.in), c.out) << c.in;
}

// Every byte in every position of a triple, checked against libsodium's encoder and read back.
TEST(Base64, AgreesWithTheReferenceEncoderAndReadsBack) {
  std::string bytes;
  // 7 shares no factor with 256, so each full block of 256 steps takes every byte value once; i /
  // 256 shifts the sequence from block to block.
  for (int i = 0; i < 3 * 256 + 2; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
  // Lengths 770, 769 and 768 leave 2, 1 and 0 bytes after the last triple, covering one, two and
  // no padding signs.
  for (std::size_t len : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
    std::string_view in(bytes.data(), len);
    std::string expected(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(expected.data(), expected.size(), reinterpret_cast<const unsigned char*>(in.data()), len,
                      sodium_base64_VARIANT_ORIGINAL);
    // The length libsodium reports includes the terminating NUL, which is not part of the encoded
    // text.
    expected.pop_back();
    std::string got = kavi::plugins::base64_encode(in);
    EXPECT_EQ(got, expected) << len;
    EXPECT_EQ(kavi::plugins::base64_decode(got), std::string(in)) << len;
  }
}

}  // namespace
