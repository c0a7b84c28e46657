/*
 * Checks the JSON text written for strings and for command answers. Strings are tested by parsing
 * them back and by comparing the exact escapes. Answers are tested through text sinks, where the
 * order of the keys can be seen; once parsed into a plain json value, that order is lost.
 */
#include <gtest/gtest.h>

#include "lib/json_write.hpp"
#include "support/ipc_harness.hpp"

namespace {

TEST(JsonWrite, StringsRoundTripThroughAJsonReader) {
  // The string with the NUL needs its length of 5, or it would end after "nul".
  const std::string cases[] = {
      "", "plain", "第一章 长夜", "quote \" and \\ backslash", "tab\tnew\nline\r", std::string("nul\0x", 5),
      "\x01\x1f\x7f", "emoji 🚀",
  };
  for (const auto& s : cases) {
    std::string out;
    kavi::append_json_string(out, s);
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), s) << out;
  }
}

// Control characters are always escaped; DEL only when asked (TOML's basic strings forbid it).
TEST(JsonWrite, EscapesWhatTheLiteralForbids) {
  struct Case {
    std::string in;
    bool escape_delete;
    std::string out;
  } cases[] = {
      {"a\"b\\c", false, R"("a\"b\\c")"},
      {"\n\t\x01\x1f", false, R"("\n\t\u0001\u001f")"},
      {"x\x7fy", false, "\"x\x7fy\""},
      {"x\x7fy", true, R"("x\u007fy")"},
      {"章\x7f", true, R"("章\u007f")"},
  };
  for (const auto& c : cases) {
    std::string out;
    kavi::append_json_string(out, c.in, c.escape_delete);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacters) {
  std::string out;
  // The literal is split so that the "b" is not taken as another hex digit of \xff. The stray 0xFF
  // becomes one replacement character, and the cut-off sequence E4 B8 becomes two, one for each
  // byte.
  kavi::append_json_string(out, "a\xff" "b\xe4\xb8");
  EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace

KAVI_COMMANDS(json_write_test_commands) {
  return {kavi::command("test_raw_answer", kavi::Mode::A, kavi::guarded(), {},
                        [](const kavi::Ctx&) { return kavi::RawJson{R"({"b":1,"a":[true,null]})"}; })};
}

namespace {

TEST(JsonWrite, RawAnswersReachValueAndTextTransportsUnchanged) {
  auto a = kavi::testing::call("test_raw_answer");
  ASSERT_TRUE(a.ok);
  // Compares parsed values, so the keys may stand in another order here than in the command's own
  // text.
  EXPECT_EQ(a.value, nlohmann::json::parse(R"({"a":[true,null],"b":1})"));

  std::promise<std::string> text;
  auto r = kavi::Responder::with_text_sink([&](bool ok, std::string&& t) { text.set_value((ok ? "ok " : "err ") + t); });
  // Puts "b" before "a": a writer that parsed this into a plain json value and wrote it again
  // would sort the keys and be noticed.
  r->resolve_raw({R"({"b":1,"a":2})"});
  EXPECT_EQ(text.get_future().get(), R"(ok {"b":1,"a":2})") << "key order as written";
  auto r2 = kavi::Responder::with_text_sink([&](bool, std::string&& t) { EXPECT_EQ(t, R"("文件不存在")"); });
  r2->reject("文件不存在");
}

}  // namespace

KAVI_COMMANDS(ordered_answer_test_commands) {
  return {kavi::command("test_ordered_answer", kavi::Mode::S, kavi::guarded(), {}, [](const kavi::Ctx&) {
    // An ordered_json keeps the order of insertion; a plain json would put "error" first, then
    // "installed" and "path".
    nlohmann::ordered_json r;
    r["installed"] = true;
    r["path"] = "/usr/bin/claude";
    r["error"] = nullptr;
    return r;
  })};
}

namespace {

TEST(JsonWrite, OrderedRecordsKeepTheirMemberOrderOnTheWire) {
  std::promise<std::string> text;
  kavi::Call call;
  call.name = "test_ordered_answer";
  call.reply = kavi::Responder::with_text_sink([&](bool, std::string&& t) { text.set_value(std::move(t)); });
  kavi::dispatch(std::move(call));
  EXPECT_EQ(text.get_future().get(), R"({"installed":true,"path":"/usr/bin/claude","error":null})");
}

}  // namespace
