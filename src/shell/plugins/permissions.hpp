// The permission tables for the shell's plugin operations, fixed at build time, and the check
// every "plugin:<name>|<command>" call goes through before it runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavi::plugins {

enum class Context { Local, Remote };

struct Grant {
  Context context = Context::Local;
  std::vector<std::string> remote_urls;  // URL patterns, for the remote context only
  std::vector<std::string> windows;      // window-label patterns
  std::vector<std::string> webviews;     // web-view-label patterns
  std::optional<unsigned> scope;         // id in command_scopes()
};

struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

using GrantTable = std::map<std::string, std::vector<Grant>, std::less<>>;

// command key → grants; 148 keys, every grant for local pages of the window "main".
const GrantTable& grant_table();
// Entries here refuse a call even when granted. Empty.
const GrantTable& denied_table();
// scope id → scope: 1 to 5, one per HTTP command.
const std::map<unsigned, Scope>& command_scopes();
// plugin name → scope applying to all its commands: the opener's.
const std::map<std::string, Scope, std::less<>>& global_scopes();

// Who makes the call. Both bridges admit only the top frame of our own pages in the one window.
struct Caller {
  Context context = Context::Local;
  std::string url;  // the page's address, for the remote context
  std::string window = "main";
  std::string webview = "main";
};

// The refusal for a call, or nothing when it may run. Checks the grant and denied tables, then
// the scopes that apply to the arguments: the HTTP address of "plugin:http|fetch" and the
// address of "plugin:opener|open_url".
std::optional<std::string> check_plugin_call(std::string_view op, const nlohmann::json& args,
                                             const Caller& caller = {});

// The refusal for an address the HTTP client is asked to fetch, or nothing.
std::optional<std::string> check_http_url(std::string_view op, std::string_view url);
// The refusal for an address the opener is asked to open, or nothing.
std::optional<std::string> check_opener_url(std::string_view op, std::string_view url);

}  // namespace kavi::plugins
