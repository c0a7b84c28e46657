/*
 * Pins down which plugin commands the page may call and with which addresses. The first cases read
 * the grant and scope tables as data; the next ask check_plugin_call directly, where no value
 * means allowed and a string is the reason for refusal; the last goes through the dispatcher to
 * show that the gate stands in front of real calls. A command has to be granted to the calling
 * window and context, and plugin:http|fetch and plugin:opener|open_url also have their address
 * checked.
 */
#include "shell/plugins/permissions.hpp"

#include <gtest/gtest.h>

#include <map>

#include "shell/plugins/url_scope.hpp"
#include "support/ipc_harness.hpp"

namespace {

using kavi::plugins::Caller;
using kavi::plugins::check_plugin_call;
using kavi::plugins::Context;
using nlohmann::json;

TEST(GrantTable, HoldsTheGrantedCommandsOfEveryPluginForTheMainWindowOnly) {
  const auto& table = kavi::plugins::grant_table();
  // Equals the sum of the per-plugin counts below, so granting or withdrawing a command means
  // changing both.
  EXPECT_EQ(table.size(), 148u);
  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : table) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // Skips the 7 characters of "plugin:" and stops at the bar: in "plugin:http|fetch" the bar is
    // at 11, so 11 - 7 = 4 characters give "http".
    per_plugin[key.substr(7, key.find('|') - 7)]++;
    // Stops the test here if the list is empty, since grants[0] is read next.
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].context, Context::Local) << key;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(grants[0].webviews.empty()) << key;
    // Only the http commands carry a scope of their own; the opener's list is held in the global
    // scopes instead.
    EXPECT_EQ(grants[0].scope.has_value(), key.starts_with("plugin:http|")) << key;
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"dialog", 3},
                                                    {"event", 4},
                                                    {"http", 5},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"notification", 16},
                                                    {"opener", 2},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"store", 14},
                                                    {"tray", 12},
                                                    {"updater", 4},
                                                    {"webview", 5},
                                                    {"window", 39}}));
  EXPECT_TRUE(kavi::plugins::denied_table().empty());
}

TEST(GrantTable, NumbersTheHttpScopesInTheirFixedOrderWithTheSameAllowList) {
  const auto& table = kavi::plugins::grant_table();
  const std::vector<std::pair<std::string, unsigned>> ids = {
      {"fetch", 1}, {"fetch_cancel", 2}, {"fetch_send", 3}, {"fetch_read_body", 4}, {"fetch_cancel_body", 5}};
  // at() throws for an absent command, which fails the test instead of reading an empty grant.
  for (const auto& [cmd, id] : ids) EXPECT_EQ(*table.at("plugin:http|" + cmd)[0].scope, id) << cmd;
  const auto& scopes = kavi::plugins::command_scopes();
  ASSERT_EQ(scopes.size(), 5u);
  for (const auto& [id, scope] : scopes) {
    ASSERT_EQ(scope.allow.size(), 10u);
    EXPECT_EQ(scope.allow.front(), json({{"url", "http://*"}}));
    EXPECT_EQ(scope.allow.back(), json({{"url", "https://**"}}));
    EXPECT_TRUE(scope.deny.empty());
  }
  const auto& opener = kavi::plugins::global_scopes().at("opener");
  EXPECT_EQ(opener.allow.size(), 4u);
}

TEST(PermissionGate, RefusesWhatNoGrantNames) {
  // The names are matched whole: window|maximize is refused although window|toggle_maximize is
  // granted, and dialog|confirm although dialog|message is.
  for (const char* op : {"plugin:dialog|confirm", "plugin:dialog|ask", "plugin:opener|open_path", "plugin:window|maximize",
                         "plugin:window|set_size", "plugin:shell|execute", "plugin:fs|read_file", "not-a-plugin"}) {
    auto refusal = check_plugin_call(op, json::object());
    ASSERT_TRUE(refusal.has_value()) << op;
    // With no caller given, the check is made for the local window main.
    EXPECT_EQ(*refusal, std::string(op) + " not allowed: no permission grants it to the window \"main\"");
  }
  // The arguments are empty, so this looks at the grant alone; fetch_send passes without an
  // address, while fetch below does not.
  for (const char* op : {"plugin:dialog|message", "plugin:window|toggle_maximize", "plugin:store|save",
                         "plugin:updater|check", "plugin:resources|close", "plugin:http|fetch_send"})
    EXPECT_FALSE(check_plugin_call(op, json::object()).has_value()) << op;
}

TEST(PermissionGate, RefusesOtherWindowsAndRemotePages) {
  Caller other;
  other.window = "second";
  other.webview = "second";
  EXPECT_TRUE(check_plugin_call("plugin:dialog|message", json::object(), other).has_value());
  Caller remote;
  // The window is left at its default, so the refusal comes from the remote context.
  remote.context = Context::Remote;
  remote.url = "https://example.com/";
  EXPECT_TRUE(check_plugin_call("plugin:dialog|message", json::object(), remote).has_value());
}

TEST(PermissionGate, AdmitsEveryHttpAndHttpsAddressAndNothingElse) {
  struct Case {
    const char* url;
    bool ok;
  };
  // The scheme is compared without regard to case, a port or an IPv6 host is accepted, and a
  // scheme with no host after it is refused.
  const Case cases[] = {
      {"http://example.com", true},
      {"https://example.com/v1/chat/completions?key=abc", true},
      {"http://127.0.0.1:8080/x/y", true},
      {"HTTPS://Example.COM:443", true},
      {"https://[::1]:9/", true},
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {"javascript:alert(1)", false},
      {"data:text/plain,hi", false},
      {"ws://example.com/", false},
      {"http://", false},
      {"example.com/path", false},
      {"", false},
  };
  for (const auto& c : cases) {
    json args = {{"clientConfig", {{"url", c.url}, {"method", "GET"}}}};
    auto refusal = check_plugin_call("plugin:http|fetch", args);
    EXPECT_EQ(!refusal.has_value(), c.ok) << c.url;
    if (refusal) {
      // The model-call layer recognises a scope refusal by these words.
      EXPECT_NE(refusal->find("client not allowed"), std::string::npos) << *refusal;
      EXPECT_NE(refusal->find("http"), std::string::npos) << *refusal;
    }
  }
  // Arguments without an address are refused rather than let through unchecked.
  auto missing = check_plugin_call("plugin:http|fetch", json::object());
  EXPECT_TRUE(missing.has_value());
}

TEST(PermissionGate, OpenerOpensOnlyWebMailAndTelephoneAddresses) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.com/page?q=1", true}, {"http://example.com", true},  {"mailto:someone@example.com", true},
      {"tel:+861234567", true},               {"MAILTO:x@y.z", true},        {"file:///home/user/secret.txt", false},
      {"javascript:alert(document.cookie)", false}, {"kavi-writer://open", false}, {"vscode://file/x", false},
      {"smb://server/share", false},          {"/etc/passwd", false},        {"", false},
  };
  for (const auto& c : cases) {
    auto refusal = check_plugin_call("plugin:opener|open_url", json{{"url", c.url}});
    EXPECT_EQ(!refusal.has_value(), c.ok) << c.url;
    if (refusal) {
      // Has force for the javascript case, the one whose address contains this word.
      EXPECT_EQ(refusal->find("alert"), std::string::npos) << "the refused address is not echoed";
    }
  }
}

TEST(UrlScope, GlobStarsMatchAnyRunAndLettersIgnoreCase) {
  // A star also runs across slashes, unlike in file name patterns.
  EXPECT_TRUE(kavi::plugins::glob_match("http://*", "http://a/b/c"));
  EXPECT_TRUE(kavi::plugins::glob_match("*.example.com", "API.Example.com"));
  // Two stars may match nothing at all.
  EXPECT_TRUE(kavi::plugins::glob_match("a**b", "ab"));
  EXPECT_FALSE(kavi::plugins::glob_match("http://*", "https://a"));
  // The pattern has to cover the whole text, so a longer window name does not match main.
  EXPECT_FALSE(kavi::plugins::glob_match("main", "main2"));
  // The user, password, query and fragment are dropped; host, port and path stay.
  EXPECT_EQ(kavi::plugins::redacted_url("https://user:pw@h.example:8443/p/q?key=SECRET#frag"),
            "https://h.example:8443/p/q");
  EXPECT_EQ(kavi::plugins::redacted_url("not a url"), "");
}

// Through the dispatcher, as the page calls them.
TEST(PermissionGate, IsInstalledForEveryPluginCall) {
  using kavi::testing::call;
  auto confirm = call("plugin:dialog|confirm", {{"message", "x"}});
  EXPECT_FALSE(confirm.ok);
  EXPECT_EQ(confirm.message(), "plugin:dialog|confirm not allowed: no permission grants it to the window \"main\"");
  auto open_path = call("plugin:opener|open_path", {{"path", "/etc"}});
  EXPECT_FALSE(open_path.ok);
  EXPECT_NE(open_path.message().find("not allowed"), std::string::npos);
  // This answer comes from behind the gate: the command is granted, and the platform is what
  // refuses it.
  auto tray = call("plugin:tray|new", json::object());
  EXPECT_FALSE(tray.ok);
  EXPECT_EQ(tray.message(), "plugin:tray|new is not supported on this platform");
  auto file = call("plugin:http|fetch", {{"clientConfig", {{"url", "file:///etc/passwd"}, {"method", "GET"}}}});
  EXPECT_FALSE(file.ok);
  EXPECT_NE(file.message().find("client not allowed"), std::string::npos);
  auto js = call("plugin:opener|open_url", {{"url", "javascript:alert(1)"}});
  EXPECT_FALSE(js.ok);
  EXPECT_NE(js.message().find("only http, https, mailto and tel"), std::string::npos);
}

}  // namespace
