/*
 * Decides whether a plugin call may run, from tables built on first use and constant afterwards.
 * check_plugin_call() is the entry: it looks the command up in the grant table, matches the caller
 * against the denials and then the grants, and for two commands also checks the address argument
 * against a URL scope. An empty optional means allowed; otherwise it holds the refusal message.
 * The gate that routes calls here is installed during static initialisation, and the opener calls
 * check_opener_url() directly as well.
 */
#include "shell/plugins/permissions.hpp"

#include <fmt/format.h>

#include "lib/command_table.hpp"
#include "shell/plugins/url_scope.hpp"

namespace kavi::plugins {

namespace {

using nlohmann::json;

// The commands granted to the window "main", by plugin. The core's functions go by the plugin
// names app, event, image, menu, path, resources, tray, webview and window.
const std::vector<std::pair<const char*, std::vector<const char*>>>& granted_commands() {
  // A command missing here is refused by check_plugin_call(), so a new plugin command needs an
  // entry as well as its implementation. Names must match the part after the bar exactly, since
  // they become lookup keys.
  static const std::vector<std::pair<const char*, std::vector<const char*>>> list = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position",
        "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "close", "create", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
        "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "minimize",
        "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
        "scene_identifier", "set_decorations", "set_minimizable", "set_shadow", "set_title",
        "set_title_bar_style", "start_dragging", "start_resize_dragging", "theme", "title", "toggle_maximize"}},
  };
  return list;
}

// Scope ids of the HTTP commands, in the order the tables number them.
const std::vector<std::pair<const char*, unsigned>> kHttpScopeIds = {
    {"fetch", 1}, {"fetch_cancel", 2}, {"fetch_send", 3}, {"fetch_read_body", 4}, {"fetch_cancel_body", 5}};

std::vector<json> url_list(std::initializer_list<const char*> patterns) {
  std::vector<json> out;
  for (auto p : patterns) out.push_back(json{{"url", p}});
  return out;
}

bool label_matches(const std::vector<std::string>& patterns, const std::string& label) {
  for (const auto& p : patterns)
    if (glob_match(p, label)) return true;
  return false;
}

// The context must match, and a remote caller's URL must also match one of the grant's patterns.
// After that either label is enough: the window's or the webview's. An empty pattern list matches
// nothing, so a grant that names only windows is decided by the window label.
bool grant_applies(const Grant& g, const Caller& c) {
  if (g.context != c.context) return false;
  if (g.context == Context::Remote) {
    bool url_ok = false;
    for (const auto& p : g.remote_urls) url_ok = url_ok || glob_match(p, c.url);
    if (!url_ok) return false;
  }
  return label_matches(g.windows, c.window) || label_matches(g.webviews, c.webview);
}

// For "plugin:opener|open_url" the prefix is 7 long and the bar is at 13, so the 6 characters
// between them give "opener". Anything without the prefix or the bar gives an empty name.
std::string plugin_of(std::string_view op) {
  constexpr std::string_view prefix = "plugin:";
  if (!op.starts_with(prefix)) return {};
  auto bar = op.find('|');
  if (bar == std::string_view::npos) return {};
  return std::string(op.substr(prefix.size(), bar - prefix.size()));
}

// Follows the keys through nested objects and gives null as soon as a step is missing, is not an
// object, or ends in something other than a string. The result points into `args`, so it must not
// outlive them.
const json* string_at(const json& args, std::initializer_list<const char*> path) {
  const json* v = &args;
  for (auto key : path) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v->is_string() ? v : nullptr;
}

// What a refused address is called in the message: never the address itself, whose query
// string may hold a key and whose other schemes may carry a script.
std::string describe_refused(std::string_view url) {
  std::string scheme = url_scheme(url);
  return scheme.empty() ? std::string("an address without a scheme") : fmt::format("a {}: address", scheme);
}

}  // namespace

// Turns the list into entries keyed like "plugin:http|fetch", each with one grant for the window
// "main". Only the http commands get a scope id, which check_http_url() later uses to find the
// allowed addresses.
const GrantTable& grant_table() {
  static const GrantTable table = [] {
    GrantTable t;
    for (const auto& [plugin, commands] : granted_commands()) {
      for (auto cmd : commands) {
        Grant g;
        g.windows = {"main"};
        if (std::string_view(plugin) == "http")
          for (const auto& [name, id] : kHttpScopeIds)
            if (std::string_view(name) == cmd) g.scope = id;
        t[fmt::format("plugin:{}|{}", plugin, cmd)].push_back(std::move(g));
      }
    }
    return t;
  }();
  return table;
}

// Empty, so the denial step in check_plugin_call() currently refuses nothing; an entry added here
// would win over a grant.
const GrantTable& denied_table() {
  static const GrantTable empty;
  return empty;
}

// Gives every id in kHttpScopeIds the same address patterns. Since grant_table() takes its ids
// from that same list, looking up a grant's scope with at() always finds an entry.
const std::map<unsigned, Scope>& command_scopes() {
  static const std::map<unsigned, Scope> scopes = [] {
    std::map<unsigned, Scope> m;
    for (const auto& [name, id] : kHttpScopeIds) {
      (void)name;
      // Variants with and without a port and a path are listed separately, for http and https
      // alike; no other scheme appears.
      m[id].allow = url_list({"http://*", "http://*/*", "http://*:*", "http://*:*/*", "http://**", "https://*",
                              "https://*/*", "https://*:*", "https://*:*/*", "https://**"});
    }
    return m;
  }();
  return scopes;
}

// Scopes that belong to a whole plugin instead of one command. check_opener_url() dereferences the
// "opener" entry without testing for it, so that key has to stay.
const std::map<std::string, Scope, std::less<>>& global_scopes() {
  static const std::map<std::string, Scope, std::less<>> scopes = {
      {"opener", Scope{url_list({"mailto:*", "tel:*", "http://*", "https://*"}), {}}},
  };
  return scopes;
}

// Refuses unless a scope is found and the address lies in it: an unknown command, or one whose
// grants carry no scope id, leaves `scope` null and ends in the refusal. With several scoped
// grants the last one would decide.
std::optional<std::string> check_http_url(std::string_view op, std::string_view url) {
  auto it = grant_table().find(op);
  const Scope* scope = nullptr;
  if (it != grant_table().end())
    for (const auto& g : it->second)
      if (g.scope) scope = &command_scopes().at(*g.scope);
  if (scope && url_in_scope(url, scope->allow, scope->deny)) return std::nullopt;
  return fmt::format("{}: http client not allowed to fetch {}: only http and https addresses are in its scope", op,
                     describe_refused(url));
}

std::optional<std::string> check_opener_url(std::string_view op, std::string_view url) {
  const Scope& scope = global_scopes().find("opener")->second;
  if (url_in_scope(url, scope.allow, scope.deny)) return std::nullopt;
  return fmt::format("{}: not allowed to open {}: only http, https, mailto and tel addresses are opened", op,
                     describe_refused(url));
}

// Runs from the general to the particular: the command must be granted at all, no denial may apply
// to the caller, some grant must apply, and only then is the address looked at.
std::optional<std::string> check_plugin_call(std::string_view op, const json& args, const Caller& caller) {
  auto refused = [&] {
    return fmt::format("{} not allowed: no permission grants it to the window \"{}\"", op, caller.window);
  };
  auto it = grant_table().find(op);
  if (it == grant_table().end()) return refused();
  // Denials are tested before grants, so a caller that matches both is refused.
  auto denied = denied_table().find(op);
  if (denied != denied_table().end())
    for (const auto& g : denied->second)
      if (grant_applies(g, caller)) return refused();
  bool granted = false;
  for (const auto& g : it->second) granted = granted || grant_applies(g, caller);
  if (!granted) return refused();

  if (op == "plugin:http|fetch") {
    // The path mirrors where the fetch command reads its address, in clientConfig.url; if that
    // field is renamed, both places must change. A missing or non-string value is checked as an
    // empty address, so the scope test is not skipped.
    const json* url = string_at(args, {"clientConfig", "url"});
    return check_http_url(op, url ? url->get_ref<const std::string&>() : std::string_view());
  }
  if (plugin_of(op) == "opener" && op == "plugin:opener|open_url") {
    const json* url = string_at(args, {"url"});
    return check_opener_url(op, url ? url->get_ref<const std::string&>() : std::string_view());
  }
  // Other commands have no argument check here; the grant alone decides.
  return std::nullopt;
}

namespace {
// Installs the gate when the program (or a test program) starts, before any call can arrive.
const bool gate_installed = [] {
  // The gate passes no caller, so check_plugin_call() uses its default one. Registering builds no
  // table; that happens at the first call.
  kavi::set_plugin_gate([](std::string_view op, const json& args) { return check_plugin_call(op, args); });
  return true;
}();
}  // namespace

}  // namespace kavi::plugins
