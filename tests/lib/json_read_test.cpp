/*
 * Checks the typed readers for JSON values: what they accept, and the exact reason they give when
 * they refuse. A reason joins what was found, as worded by found_text(), with what the reader
 * expected. The tests therefore pin the wording of the found part first, then whole reasons, then
 * the conversions that succeed.
 */
#include <cmath>
#include <gtest/gtest.h>

#include "lib/json_read.hpp"

using kavi::json;

namespace {

// Reads v as a T only to get the text of the refusal. Other exceptions than ReadError are not
// caught and fail the test.
template <class T>
std::string reason_of(const json& v) {
  try {
    kavi::read_value<T>(v);
  } catch (const kavi::ReadError& e) {
    return e.what();
  }
  // A value that was accepted gives this marker, so an unexpected success shows up as a mismatch
  // in the comparison.
  return "(read)";
}

TEST(FoundText, DescribesEveryKindOfValue) {
  // 18446744073709551615 is the largest unsigned 64-bit number and still counts as an integer. A
  // number written with a point stays floating point even when whole, as 3.0 does.
  struct Case {
    const char* json_text;
    const char* found;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"2.5", "floating point `2.5`"},
      {"3.0", "floating point `3.0`"},
      {"1e39", "floating point `1e39`"},
      {"-0.000001", "floating point `-1e-6`"},
      {R"("a\"b\\c\nd")", R"(string "a\"b\\c\nd")"},
      {R"("章节")", R"(string "章节")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(kavi::found_text(json::parse(c.json_text)), c.found) << c.json_text;
}

TEST(Readers, WrongTypesAndRangesGiveTheReaderReasons) {
  EXPECT_EQ(reason_of<std::string>(json(5)), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(reason_of<std::string>(json(nullptr)), "invalid type: null, expected a string");
  EXPECT_EQ(reason_of<bool>(json("yes")), R"(invalid type: string "yes", expected a boolean)");
  // A number of the right kind but out of range is an "invalid value"; one of the wrong kind is an
  // "invalid type", and 3.0 is refused for an integer as well.
  EXPECT_EQ(reason_of<kavi::Usize>(json(-1)), "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(reason_of<kavi::Usize>(json::parse("2.5")), "invalid type: floating point `2.5`, expected usize");
  EXPECT_EQ(reason_of<kavi::Usize>(json::parse("3.0")), "invalid type: floating point `3.0`, expected usize");
  // 4294967296 is 2^32, one more than a u32 can hold.
  EXPECT_EQ(reason_of<std::uint32_t>(json(4294967296ull)), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(reason_of<std::int64_t>(json::parse("18446744073709551615")),
            "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(reason_of<std::vector<float>>(json(nullptr)), "invalid type: null, expected a sequence");
  // The reason is about the element that failed, not about the list around it.
  EXPECT_EQ(reason_of<std::vector<float>>(json::parse(R"([1, "x"])")), R"(invalid type: string "x", expected f32)");
}

TEST(Readers, NumbersBecomeFloatsWithoutRefusal) {
  auto v = kavi::read_value<std::vector<float>>(json::parse("[1, 1.0, -2, 1e39, -1e39, 18446744073709551615]"));
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], 1.0f);
  EXPECT_EQ(v[2], -2.0f);
  // 1e39 is beyond the largest float, about 3.4e38, so it turns into infinity and is not refused.
  EXPECT_TRUE(std::isinf(v[3]) && v[3] > 0);
  EXPECT_TRUE(std::isinf(v[4]) && v[4] < 0);
  EXPECT_FLOAT_EQ(v[5], 1.8446744e19f);
  EXPECT_TRUE(kavi::read_value<std::vector<float>>(json::array()).empty());
  EXPECT_EQ(kavi::read_value<kavi::Usize>(json(0)).value, 0u);
}

TEST(Readers, OptionalTakesNullAsAbsent) {
  EXPECT_FALSE(kavi::read_value<std::optional<bool>>(json(nullptr)).has_value());
  EXPECT_EQ(kavi::read_value<std::optional<std::int64_t>>(json(7)), 7);
  // A value that is not null goes to the inner reader, so the reason is the same as without the
  // optional; 1 does not pass for true.
  EXPECT_EQ(reason_of<std::optional<bool>>(json(1)), "invalid type: integer `1`, expected a boolean");
}

}  // namespace
