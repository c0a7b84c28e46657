/*
 * Turns the JSON arguments of a page's dialog call into an ordered button list plus the answer for
 * a dialog closed without a press. A non-null `buttons` value decides alone; the separate label
 * keys are read only in its absence. Each accepted form fills the same list, from which the
 * closing answer is then derived.
 */
#include "shell/message_buttons.hpp"

namespace kavi::shell {

namespace {

using nlohmann::json;

std::optional<std::string> text_at(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A custom label is both shown and sent back as the answer; the default shows Chinese but answers
// with the fixed English word.
MessageButton ok(std::optional<std::string> custom = {}) {
  return custom ? MessageButton{*custom, *custom} : MessageButton{"Ok", "确定"};
}
MessageButton cancel(std::optional<std::string> custom = {}) {
  return custom ? MessageButton{*custom, *custom} : MessageButton{"Cancel", "取消"};
}

// Exactly `n` strings or nothing; a lone label may also come as a bare string, so "Save" and
// ["Save"] are equal for n = 1.
std::optional<std::vector<std::string>> labels(const json& v, std::size_t n) {
  if (n == 1 && v.is_string()) return std::vector<std::string>{v.get<std::string>()};
  if (!v.is_array() || v.size() != n) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<MessageButtons> message_buttons(const json& args) {
  MessageButtons mb;
  const json* b = nullptr;
  if (args.is_object()) {
    auto it = args.find("buttons");
    if (it != args.end() && !it->is_null()) b = &*it;
  }
  // Arguments that are not an object also end up here and give the default single button.
  if (!b) {
    auto ok_label = text_at(args, "okButtonLabel");
    auto cancel_label = text_at(args, "cancelButtonLabel");
    mb.buttons.push_back(ok(ok_label));
    if (cancel_label) mb.buttons.push_back(cancel(cancel_label));
  } else if (b->is_string()) {
    const std::string kind = b->get<std::string>();
    if (kind == "Ok")
      mb.buttons = {ok()};
    else if (kind == "OkCancel")
      mb.buttons = {ok(), cancel()};
    else if (kind == "YesNo")
      mb.buttons = {{"Yes", "是"}, {"No", "否"}};
    else if (kind == "YesNoCancel")
      mb.buttons = {{"Yes", "是"}, {"No", "否"}, cancel()};
    else
      return std::nullopt;
  } else if (b->is_object() && b->contains("ok")) {
    // {ok, cancel?}: the labels themselves, as the page's dialog wrapper sends them.
    for (const auto& [key, value] : b->items()) {
      // One unknown key or non-string value rejects the whole object, so the string reads below
      // cannot throw.
      if ((key != "ok" && key != "cancel") || !value.is_string()) return std::nullopt;
    }
    mb.buttons.push_back(ok((*b)["ok"].get<std::string>()));
    if (b->contains("cancel")) mb.buttons.push_back(cancel((*b)["cancel"].get<std::string>()));
  } else if (b->is_object() && b->size() == 1) {
    auto first = b->begin();
    const std::string kind = first.key();
    const json& value = first.value();
    // The label count doubles as the check of the kind: 0 marks an unknown one.
    std::size_t n = kind == "OkCustom" ? 1 : kind == "OkCancelCustom" ? 2 : kind == "YesNoCancelCustom" ? 3 : 0;
    if (n == 0) return std::nullopt;
    auto l = labels(value, n);
    if (!l) return std::nullopt;
    // {"OkCancelCustom": ["Save", "Discard"]} answers "Save" or "Discard", and closing it gives
    // "Discard".
    for (const auto& s : *l) mb.buttons.push_back({s, s});
  } else {
    return std::nullopt;
  }
  // Closing the dialog is the answer of its cancelling button: the last of two or three; with
  // a single button nothing was agreed to.
  if (mb.buttons.size() > 1)
    mb.dismissed = mb.buttons.back().answer;
  else
    mb.dismissed = "Cancel";
  return mb;
}

}  // namespace kavi::shell
