/*
 * Calls the logging and folder commands and checks both the answer and what arrives on standard
 * error. Each logging case compares the whole output, so a line too many is caught as well as a
 * missing one. The last test depends on the order of its steps, because the resource folder is
 * state of the whole program.
 */
#include <gtest/gtest.h>

#include "lib/resource_dir.hpp"
#include "support/ipc_harness.hpp"

using kavi::json;
using kavi::testing::call;

namespace {

struct Logged {
  kavi::testing::Answer answer;
  std::string err;
};

// The capture has to start before the call and is read once the answer is in, so a command must
// write its lines before it answers.
Logged logged_call(const std::string& name, const json& args) {
  ::testing::internal::CaptureStderr();
  auto a = call(name, args);
  return {a, ::testing::internal::GetCapturedStderr()};
}

TEST(LogCommands, WriteTheirLinesAndAnswerNull) {
  // An empty stack or component stack gets no line, while an empty message still does. A single
  // space is not empty and is written. Line breaks inside a text come out as a backslash and a
  // letter, so each field stays on one line.
  struct Case {
    const char* name;
    json args;
    const char* err;
  } cases[] = {
      {"log_error", {{"message", "boom"}, {"stack", ""}, {"componentStack", ""}}, "[frontend-error] message: boom\n"},
      {"log_error", {{"message", ""}, {"stack", ""}, {"componentStack", ""}}, "[frontend-error] message: \n"},
      {"log_error",
       {{"message", "m"}, {"stack", "at a\nat b"}, {"componentStack", " "}},
       "[frontend-error] message: m\n[frontend-error] stack: at a\\nat b\n[frontend-error] component-stack:  \n"},
      // Page text can neither forge a line of its own nor drive the terminal.
      {"log_diagnostic", {{"message", "[rag] 第一行\n第二行"}}, "[frontend-diagnostic] message: [rag] 第一行\\n第二行\n"},
      {"log_diagnostic",
       {{"message", "x\r\n[app-state] 已从 app-state.json.bak 恢复全局配置"}},
       "[frontend-diagnostic] message: x\\r\\n[app-state] 已从 app-state.json.bak 恢复全局配置\n"},
      {"log_diagnostic",
       {{"message", "\x1b[2J\x1b]0;title\x07\t\x7f\u009b31m end"}},
       "[frontend-diagnostic] message: \\x1b[2J\\x1b]0;title\\x07\\t\\x7f\\u009b31m end\n"},
      // Line and paragraph separators split a line for some readers; bidirectional controls
      // reorder what a reader sees ("exe.txt" shown for "txt.exe").
      {"log_diagnostic",
       {{"message", "a\u2028[app] forged\u2029b \u202Eexe.txt\u202C \u200E\u200F\u2066\u2069\u061C 中文——“引号”"}},
       "[frontend-diagnostic] message: a\\u2028[app] forged\\u2029b \\u202eexe.txt\\u202c \\u200e\\u200f\\u2066\\u2069\\u061c "
       "中文——“引号”\n"},
  };
  for (const auto& c : cases) {
    auto r = logged_call(c.name, c.args);
    EXPECT_TRUE(r.answer.ok) << r.answer.message();
    EXPECT_EQ(r.answer.value, nullptr);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(LogCommands, AMissingKeyRejectsAndWritesNothing) {
  // The message itself could be read, yet nothing is logged: the missing last key stops the call
  // before the body writes its first line.
  auto r = logged_call("log_error", {{"message", "readable"}, {"stack", ""}});
  EXPECT_FALSE(r.answer.ok);
  EXPECT_EQ(r.answer.message(),
            "invalid args `componentStack` for command `log_error`: command log_error missing required key "
            "componentStack");
  EXPECT_EQ(r.err, "");
}

TEST(ProgramDirs, ExecutableDirIsThisProgramsFolderAndResourceDirIsSetOnce) {
  auto exe = call("get_executable_dir");
  ASSERT_TRUE(exe.ok) << exe.message();
  // KAVI_BUILD_DIR comes from the build and has to name the folder this test program is run from.
  EXPECT_EQ(exe.value.get<std::string>(), KAVI_BUILD_DIR);

  // Nothing set yet in this test program.
  auto before = call("get_resource_dir");
  // This must come before the folder is set, as the first value stays for the rest of the process.
  EXPECT_FALSE(before.ok);
  EXPECT_EQ(before.message(), "Resource directory not set");

  kavi::set_resource_dir("/opt/first");
  // The second value is ignored without an error; the answer below is still "/opt/first".
  kavi::set_resource_dir("/opt/second");
  auto after = call("get_resource_dir");
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.value, "/opt/first");
}

}  // namespace
