/*
 * Checks by which of two ways a responder sends its answer. A resolved string goes to the plain
 * sink if there is one; everything else, rejections included, goes to the other sink as JSON text.
 * The tests record what each sink received and compare the JSON form with the json library's own
 * output.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/ipc.hpp"

using kavi::json;
using kavi::Responder;

namespace {

// ok and plain are optional so that a sink that was not called differs from one that was given
// false or empty text.
struct Got {
  std::optional<bool> ok;
  std::string json_text;
  std::optional<std::string> plain;
};

// Without with_plain the second sink stays empty, which stands for a transport that takes no plain
// text. Both sinks write into got, which has to outlive the responder.
std::shared_ptr<Responder> responder(Got& got, bool with_plain) {
  Responder::PlainTextSink plain;
  if (with_plain) plain = [&got](std::string&& text) { got.plain = std::move(text); };
  return Responder::with_text_sink(
      [&got](bool ok, std::string&& text) {
        got.ok = ok;
        got.json_text = std::move(text);
      },
      std::move(plain));
}

std::string dumped(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

TEST(Responder, APlainStringGoesAsTextOnlyWhereTheTransportTakesIt) {
  // The length of 14 takes in the literal's closing NUL after its 13 characters, so NUL is among
  // the characters tested.
  const std::string control = std::string("a\"b\\c\x01\x1f\x7f\b\f\n\r\t", 14) + "第𠀋";
  struct Case {
    const char* what;
    json value;
  } cases[] = {
      {"a chapter", "第一章　少年\r\n“走吧。”"},
      {"quotes, backslashes and control characters", control},
      {"empty", ""},
      {"broken bytes", "章\xFF\xE7\xAB"},
      {"a number", 7},
      {"an object holding text", json{{"text", "章"}}},
      {"null", nullptr},
  };
  for (const auto& c : cases) {
    for (bool with_plain : {true, false}) {
      Got got;
      // Resolves a temporary copy, so c.value is intact for the comparison and for the second
      // round.
      responder(got, with_plain)->resolve(json(c.value));
      if (with_plain && c.value.is_string()) {
        // As the command gave it: the transport mends broken bytes while it copies.
        EXPECT_EQ(got.plain, c.value.get<std::string>()) << c.what;
        EXPECT_FALSE(got.ok.has_value()) << c.what;
      } else {
        // JSON text exactly as the value's own writer gives it.
        EXPECT_FALSE(got.plain.has_value()) << c.what;
        EXPECT_EQ(got.ok, true) << c.what;
        EXPECT_EQ(got.json_text, dumped(c.value)) << c.what << " plain sink: " << with_plain;
      }
    }
  }
}

TEST(Responder, RejectionsAndLaterAnswersNeverGoAsPlainText) {
  Got got;
  auto r = responder(got, true);
  r->reject("文件不存在");
  r->resolve(json("第二次"));
  EXPECT_EQ(got.ok, false);
  EXPECT_EQ(got.json_text, dumped("文件不存在"));
  EXPECT_FALSE(got.plain.has_value());

  Got dropped;
  // Drops the only reference without an answer, so the destructor has to send the rejection.
  responder(dropped, true).reset();
  EXPECT_EQ(dropped.ok, false);
  EXPECT_EQ(dropped.json_text, dumped("command dropped its reply"));

  // A string resolved by reference is copied, not taken.
  Got copied;
  const json kept = "章节";
  responder(copied, true)->resolve(kept);
  EXPECT_EQ(copied.plain, "章节");
  EXPECT_EQ(kept, "章节");
}

TEST(Responder, PlainTextIsMendedAsTheJsonFormMendsIt) {
  const char* cases[] = {"第一章", "章\xFF", "章\xE7\xAB", "a\x80" "b", "\xE7" "ab", "\xC0\xAF", "\xED\xA0\x80x", ""};
  for (const char* text : cases) {
    std::string mended = kavi::plain_text_of(text);
    // dump() in its default form throws on invalid UTF-8, so this also shows that the mended text
    // is valid.
    EXPECT_EQ(json(mended).dump(), dumped(json(text))) << text;
  }
  EXPECT_EQ(kavi::plain_text_of("章\xFF"), "章\xEF\xBF\xBD");
}
