// The buttons of a message dialog asked for by the page, and what the dialog answers for each.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavi::shell {

struct MessageButton {
  std::string answer;  // what the page receives when this button is pressed
  std::string label;   // what the button shows
};

struct MessageButtons {
  std::vector<MessageButton> buttons;  // left to right; the first is the default
  std::string dismissed;               // the answer when the dialog is closed without a button
};

// From the call's `buttons` ("Ok", "OkCancel", "YesNo", "YesNoCancel", {"OkCustom": l},
// {"OkCancelCustom": [l, l]}, {"YesNoCancelCustom": [l, l, l]}, {"ok": l, "cancel": l}) or the older `okButtonLabel` /
// `cancelButtonLabel` keys. A single OK when none is given. Gives nothing for a form it does not
// know, so the page gets an error instead of a dialog with the wrong buttons.
std::optional<MessageButtons> message_buttons(const nlohmann::json& args);

}  // namespace kavi::shell
