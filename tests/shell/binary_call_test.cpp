// Calls with a binary body: who the window takes them from, and how their arguments are read.
#include <gtest/gtest.h>

#include "shell/binary_call.hpp"

namespace {

using kavi::json;
using kavi::shell::binary_call_args;
using kavi::shell::percent_decode;
using kavi::shell::window_binary_call_refusal;

// Each refused row changes one thing from the accepted call, so its status can be put down to that
// one thing. A caller that fails the secret, page or method check gets 403; a proper caller naming
// a command that takes no bytes gets 415.
TEST(BinaryCall, TheWindowTakesOnlyTheBridgesOwnCallsForCommandsThatTakeBytes) {
  const std::string secret(64, 'a');
  // Same length as the secret and different in the last character alone, so a comparison that
  // stops early would let it through.
  const std::string wrong = std::string(63, 'a') + "b";
  // The whole secret with one character more: a match on the prefix must not be enough.
  const std::string longer = secret + "a";
  struct Case {
    const char* what;
    const char* given;
    std::string secret;
    const char* page;
    const char* method;
    const char* command;
    int status;  // 0: taken
  } cases[] = {
      {"the bridge's call", secret.c_str(), secret, "kavi://app/index.html", "POST", "write_export_file", 0},
      {"no secret (the page's own script)", nullptr, secret, "kavi://app/", "POST", "write_export_file", 403},
      {"a wrong secret", wrong.c_str(), secret, "kavi://app/", "POST", "write_export_file", 403},
      {"a longer secret", longer.c_str(), secret, "kavi://app/", "POST", "write_export_file", 403},
      {"an empty secret against none set", "", "", "kavi://app/", "POST", "write_export_file", 403},
      {"a page from elsewhere", secret.c_str(), secret, "https://example.com/", "POST", "write_export_file", 403},
      {"no page yet", secret.c_str(), secret, nullptr, "POST", "write_export_file", 403},
      {"a GET", secret.c_str(), secret, "kavi://app/", "GET", "write_export_file", 403},
      {"a command that takes no bytes", secret.c_str(), secret, "kavi://app/", "POST", "write_file", 415},
      {"an unknown command", secret.c_str(), secret, "kavi://app/", "POST", "plugin:fs|write", 415},
  };
  for (const auto& c : cases) {
    auto refusal = window_binary_call_refusal(c.given, c.secret, c.page, c.method, c.command);
    // No refusal is written as 0, so taken and refused calls share one comparison.
    EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.what;
  }
  EXPECT_EQ(window_binary_call_refusal(secret.c_str(), secret, "kavi://app/", "POST", "write_file")->message,
            "命令 write_file 不接受二进制数据");
  EXPECT_EQ(window_binary_call_refusal(nullptr, secret, "kavi://app/", "POST", "write_export_file")->message,
            "此页面不能调用后台命令");
}

TEST(BinaryCall, ArgumentsAreAPercentEncodedJsonObject) {
  // The three bytes E4 B9 A6 come out as one UTF-8 character, so decoding works on bytes, not
  // characters.
  EXPECT_EQ(percent_decode("%E4%B9%A6%2F%7B%25"), "书/{%");
  // An escape that is cut short or not hexadecimal stays as written; decoding has no failure
  // result.
  EXPECT_EQ(percent_decode("a%2"), "a%2");
  EXPECT_EQ(percent_decode("%zz%"), "%zz%");
  EXPECT_EQ(binary_call_args("%7B%22path%22%3A%22%2F%E4%B9%A6%20a.docx%22%7D"), json({{"path", "/书 a.docx"}}));
  // Decoded, these are nothing, an unclosed "{", an array, a string, null and two objects in a
  // row. Valid JSON is not enough: it must be exactly one object.
  for (const char* bad : {"", "%7B", "%5B%5D", "%22a%22", "null", "%7B%7D%7B%7D"})
    EXPECT_FALSE(binary_call_args(bad).has_value()) << bad;
}

}  // namespace
