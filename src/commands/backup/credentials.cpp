/*
 * Decides by name which JSON members are secrets and removes them, and cuts the settings document
 * down to the chosen groups. select_app_state first drops top-level keys by group, then strips
 * credentials from what is left, unless they are wanted.
 */
#include "commands/backup/credentials.hpp"

#include <array>
#include <string>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kavi::backup {

namespace {

// The root locale keeps the result the same on any machine; under Turkish rules the "I" of "API"
// would become a dotless letter and "apikey" would not be found.
std::string unicode_lower(std::string_view key) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<int32_t>(key.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

bool is_credential_key(std::string_view key) {
  const std::string k = unicode_lower(key);
  std::string squeezed;
  squeezed.reserve(k.size());
  for (char c : k)
    if (c != '_' && c != '-' && c != ' ') squeezed.push_back(c);
  for (std::string_view part : {"apikey", "authorization", "accesskey"})
    if (squeezed.find(part) != std::string::npos) return true;
  // These endings are tested on the key with its separators: "access_token" matches, while
  // "max_tokens" ends in "tokens" and stays.
  for (std::string_view tail : {"token", "secret", "password"})
    if (ends_with(k, tail)) return true;
  return k.find("fingerprint") != std::string::npos;
}

void strip_credentials(json& value) {
  if (value.is_object()) {
    // Erasing yields the next valid iterator, so the loop must not advance as well. Recursion
    // waits for a second pass and visits just the members that were kept.
    for (auto it = value.begin(); it != value.end();) {
      if (is_credential_key(it.key()))
        it = value.erase(it);
      else
        ++it;
    }
    for (auto& [k, v] : value.items()) strip_credentials(v);
  } else if (value.is_array()) {
    for (auto& e : value) strip_credentials(e);
  }
}

// The match is exact and case-sensitive. A new preference missing from this list is treated as
// global configuration by select_app_state.
bool is_ui_preference_key(std::string_view key) {
  static constexpr std::array<std::string_view, 11> keys = {
      "theme",         "language",         "lastProject",        "visualStyle",
      "recentProjects", "uiFontSizeScale", "lastReadChapter",    "visualStyleVersion",
      "uiFontFamily",  "maxHistoryMessages", "projectLastReadChapters"};
  for (auto k : keys)
    if (k == key) return true;
  return false;
}

Result<json> select_app_state(json document, bool include_global_config, bool include_ui_preferences,
                              bool include_credentials) {
  if (!document.is_object()) return fail("app-state.json 格式错误，应为 JSON 对象");
  for (auto it = document.begin(); it != document.end();) {
    // Each top-level key belongs to exactly one group, so with both flags off the result is an
    // empty object.
    bool keep = is_ui_preference_key(it.key()) ? include_ui_preferences : include_global_config;
    if (keep)
      ++it;
    else
      it = document.erase(it);
  }
  if (!include_credentials) strip_credentials(document);
  return document;
}

}  // namespace kavi::backup
