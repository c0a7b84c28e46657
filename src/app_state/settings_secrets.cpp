#include "app_state/settings_secrets.hpp"

#include <string_view>

#include "cli_resolver/redact.hpp"

namespace kavi::app_state {

namespace {

using json = nlohmann::json;

// Nesting deeper than this is not looked into: the settings are a few levels deep.
constexpr int kMaxDepth = 64;
// A text larger than this is not parsed as JSON in search of more secrets.
constexpr std::size_t kMaxNestedText = 4u << 20;

bool secret_name(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') n.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) n.push_back(c);
  }
  for (std::string_view end : {"apikey", "accesskey", "secretkey", "privatekey", "secret", "password", "passwd", "token",
                               "authorization"})
    if (n.size() >= end.size() && n.compare(n.size() - end.size(), end.size(), end) == 0) return true;
  return false;
}

// The password of "scheme://user:password@host…", if the text is such an address.
void address_password(std::string_view text, std::vector<std::string>& out) {
  auto scheme = text.find("://");
  if (scheme == std::string_view::npos) return;
  auto rest = text.substr(scheme + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return;
  auto info = authority.substr(0, at);
  auto colon = info.find(':');
  if (colon != std::string_view::npos && colon + 1 < info.size()) out.emplace_back(info.substr(colon + 1));
}

void walk(const json& v, bool under_secret_name, int depth, std::vector<std::string>& out) {
  if (depth > kMaxDepth) return;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) walk(it.value(), secret_name(it.key()), depth + 1, out);
  } else if (v.is_array()) {
    for (const auto& e : v) walk(e, under_secret_name, depth + 1, out);
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (under_secret_name) out.push_back(s);
    address_password(s, out);
    auto first = s.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && (s[first] == '{' || s[first] == '[') && s.size() <= kMaxNestedText) {
      auto nested = json::parse(s, nullptr, false);
      if (!nested.is_discarded()) walk(nested, false, depth + 1, out);
    }
  }
}

}  // namespace

std::vector<std::string> settings_secret_values(const json& settings) {
  std::vector<std::string> out;
  walk(settings, false, 0, out);
  return out;
}

void note_settings_secrets(const json& settings) {
  cli_resolver::set_known_secrets("settings", settings_secret_values(settings));
}

}  // namespace kavi::app_state
