/*
 * Checks how the JSON arguments of a message dialog become an ordered list of button answers plus
 * the answer that stands for closing the dialog. Accepted forms go through one table that compares
 * both results; unknown or malformed forms must give an empty optional instead of some default set
 * of buttons.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/message_buttons.hpp"

namespace {

using nlohmann::json;

struct Case {
  const char* name;
  json args;
  std::vector<std::string> answers;
  // With two or three buttons this is the last one's answer, so 删除 and 保留 give 保留. With a single
  // button it is "Cancel", even though no such button is shown.
  std::string dismissed;
};

TEST(MessageButtons, EveryFormTheDialogAccepts) {
  const std::vector<Case> cases = {
      {"none given", json::object(), {"Ok"}, "Cancel"},
      {"null buttons", {{"buttons", nullptr}}, {"Ok"}, "Cancel"},
      {"Ok", {{"buttons", "Ok"}}, {"Ok"}, "Cancel"},
      {"OkCancel", {{"buttons", "OkCancel"}}, {"Ok", "Cancel"}, "Cancel"},
      {"YesNo", {{"buttons", "YesNo"}}, {"Yes", "No"}, "No"},
      {"YesNoCancel", {{"buttons", "YesNoCancel"}}, {"Yes", "No", "Cancel"}, "Cancel"},
      {"OkCustom", {{"buttons", {{"OkCustom", "知道了"}}}}, {"知道了"}, "Cancel"},
      {"OkCancelCustom", {{"buttons", {{"OkCancelCustom", {"删除", "保留"}}}}}, {"删除", "保留"}, "保留"},
      {"YesNoCancelCustom", {{"buttons", {{"YesNoCancelCustom", {"保存", "不保存", "返回"}}}}},
       {"保存", "不保存", "返回"}, "返回"},
      {"labels by role", {{"buttons", {{"ok", "确定"}, {"cancel", "取消"}}}}, {"确定", "取消"}, "取消"},
      {"ok label by role", {{"buttons", {{"ok", "知道了"}}}}, {"知道了"}, "Cancel"},
      {"older labels", {{"okButtonLabel", "确定删除"}, {"cancelButtonLabel", "取消"}}, {"确定删除", "取消"}, "取消"},
      {"older ok label only", {{"okButtonLabel", "好"}}, {"好"}, "Cancel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mb = kavi::shell::message_buttons(c.args);
    // The optional is dereferenced below, so a refused form has to end the test here; the trace
    // names the row.
    ASSERT_TRUE(mb.has_value());
    std::vector<std::string> answers;
    for (const auto& b : mb->buttons) answers.push_back(b.answer);
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(mb->dismissed, c.dismissed);
  }
}

TEST(MessageButtons, ConfirmationCountsOnlyTheOkLabel) {
  // A confirmation compares the answer with its OK label: closing the dialog must not match.
  auto mb = kavi::shell::message_buttons({{"buttons", {{"OkCancelCustom", {"退出", "取消"}}}}});
  ASSERT_TRUE(mb);
  EXPECT_NE(mb->dismissed, "退出");
  // A custom label that equals a built-in word still comes back unchanged as the answer.
  auto single = kavi::shell::message_buttons({{"buttons", {{"OkCustom", "Cancel"}}}});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->buttons[0].answer, "Cancel");
}

// One bad part refuses the whole form: a missing second label, a label that is not a string, or an
// unknown key beside a valid one, as with "ok" and "maybe".
TEST(MessageButtons, UnknownFormsAreRefused) {
  for (const json& args : {json{{"buttons", "OkMaybe"}}, json{{"buttons", {{"OkCancelCustom", {"a"}}}}},
                           json{{"buttons", {{"OkCancelCustom", {"a", 2}}}}}, json{{"buttons", {{"Other", "x"}}}},
                           json{{"buttons", 3}}, json{{"buttons", {{"ok", "a"}, {"maybe", "b"}}}},
                           json{{"buttons", {{"ok", 1}}}}, json{{"buttons", {{"OkCustom", "a"}, {"YesNo", "b"}}}}})
    EXPECT_FALSE(kavi::shell::message_buttons(args).has_value()) << args.dump();
}

}  // namespace
