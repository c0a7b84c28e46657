#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/app_state_sandbox.hpp"
#include "proxy/proxy_config.hpp"
#include "proxy/proxy_value.hpp"
#include "support/ipc_harness.hpp"

using kavi::json;
using kavi::proxy::ProxyConfig;
using kavi::testing::put_file;

namespace {

const char* kVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                       "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

std::map<std::string, std::string> proxy_env() {
  std::map<std::string, std::string> out;
  for (auto v : kVars)
    if (const char* x = std::getenv(v)) out[v] = x;
  return out;
}

std::map<std::string, std::string> all_six(const std::string& url) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < 6; ++i) out[kVars[i]] = url;
  return out;
}

TEST(Redact, MasksTheUserInformationUpToTheLastAtOfTheAuthority) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:secret@proxy.example:8080", "http://***@proxy.example:8080"},
      {"http://user:p@ss@host:3128/x", "http://***@host:3128/x"},
      {"https://u:p@h/path@more", "https://***@h/path@more"},
      {"http://host:8080/a@b", "http://host:8080/a@b"},
      {"http://host:8080", "http://host:8080"},
      {"user:secret@host:8080", "user:secret@host:8080"},
      {"socks5://a:b@h:1080", "socks5://***@h:1080"},
      {"http://@host", "http://***@host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kavi::proxy::redact_proxy_url(c.in), c.out) << c.in;
}

// GCC 12 at -O3 takes the case table's inlined string destructors on its exception paths for reads
// of uninitialised strings, and -Werror would stop the optimised test build.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST(Apply, StatusAndEnvironmentTable) {
  const std::string bypass = kavi::proxy::kLocalBypassList;
  struct Case {
    ProxyConfig config;
    std::string status;
    std::map<std::string, std::string> env;
  } cases[] = {
      {{true, "  https://u:p@proxy:443  ", false}, "enabled (https://***@proxy:443, bypass_local=false)",
       all_six("https://u:p@proxy:443")},
      {{true, "http://proxy:8080", true}, "enabled (http://proxy:8080, bypass_local=true)", [&] {
         auto e = all_six("http://proxy:8080");
         e["NO_PROXY"] = e["no_proxy"] = bypass;
         return e;
       }()},
      {{true, "\u3000http://a:p@ss@h:1\u00A0", true}, "enabled (http://***@h:1, bypass_local=true)", [&] {
         auto e = all_six("http://a:p@ss@h:1");
         e["NO_PROXY"] = e["no_proxy"] = bypass;
         return e;
       }()},
      {{true, "HTTPS://u:pw@proxy:443", true}, "disabled (unsupported scheme: HTTPS://***@proxy:443)", {}},
      {{true, "socks5://127.0.0.1:1080", true}, "disabled (unsupported scheme: socks5://127.0.0.1:1080)", {}},
      {{true, "127.0.0.1:7890", true}, "disabled (unsupported scheme: 127.0.0.1:7890)", {}},
      {{true, "   ", true}, "disabled (empty url)", {}},
      {{true, "", false}, "disabled (empty url)", {}},
      {{false, "http://proxy:8080", true}, "disabled", {}},
  };
  for (const auto& c : cases) {
    // Start from a set proxy so that removal is visible.
    kavi::proxy::apply_proxy_config({true, "http://before:1", true});
    EXPECT_EQ(kavi::proxy::apply_proxy_config(c.config), c.status) << c.config.url;
    EXPECT_EQ(proxy_env(), c.env) << c.config.url;
    auto current = kavi::proxy::current_proxy();
    EXPECT_EQ(current.has_value(), !c.env.empty());
    if (current) {
      EXPECT_EQ(current->url, c.env.at("HTTP_PROXY"));
    }
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(Load, ReadsTheDocumentAndFallsBackToNoProxy) {
  kavi::testing::AppDataSandbox box;
  auto doc = box.file("app-state.json");
  struct Case {
    const char* text;  // nullptr: no file
    const char* status;
  } cases[] = {
      {R"({"proxyConfig": {"enabled": true, "url": "http://h:1"}})", "enabled (http://h:1, bypass_local=true)"},
      {R"({"proxyConfig": {"enabled": true, "url": "http://h:1", "bypassLocal": false, "extra": 1}})",
       "enabled (http://h:1, bypass_local=false)"},
      {R"({"proxyConfig": {"enabled": true}})", "disabled (empty url)"},
      {R"({"proxyConfig": "http://h:1"})", "disabled"},
      {R"({"proxyConfig": {"enabled": "yes", "url": "http://h:1"}})", "disabled"},
      {R"({"proxyConfig": {"enabled": true, "url": null}})", "disabled"},
      {R"({"theme": "ink"})", "disabled"},
      {R"([{"proxyConfig": {"enabled": true, "url": "http://h:1"}}])", "disabled"},
      {R"({"proxyConfig": {"enabled": true, "url": "http://h:1"}} trailing)", "disabled"},
      {nullptr, "disabled"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(doc);
    if (c.text) put_file(doc, c.text);
    EXPECT_EQ(kavi::proxy::load_proxy_config(doc), c.status) << (c.text ? c.text : "(no file)");
  }
}

TEST(SetProxyEnv, AnswersAndLogsTheStatusAndRefusesUnreadableRecords) {
  using kavi::testing::call;
  testing::internal::CaptureStderr();
  auto a = call("set_proxy_env", {{"config", {{"enabled", true}, {"url", "http://me:pa@ss@127.0.0.1:9"}}}});
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.ok) << a.message();
  EXPECT_EQ(a.value, "enabled (http://***@127.0.0.1:9, bypass_local=true)");
  EXPECT_EQ(err, "[proxy] live update: enabled (http://***@127.0.0.1:9, bypass_local=true)\n");
  EXPECT_EQ(kavi::proxy::current_proxy()->url, "http://me:pa@ss@127.0.0.1:9");

  struct Case {
    json args;
    const char* message;
  } bad[] = {
      {json::object(), "invalid args `config` for command `set_proxy_env`: command set_proxy_env missing required key config"},
      {{{"config", "http://h:1"}},
       R"(invalid args `config` for command `set_proxy_env`: invalid type: string "http://h:1", expected struct ProxyConfig)"},
      {{{"config", {{"enabled", 1}}}},
       "invalid args `config` for command `set_proxy_env`: invalid type: integer `1`, expected a boolean"},
      {{{"config", {{"bypassLocal", nullptr}}}},
       "invalid args `config` for command `set_proxy_env`: invalid type: null, expected a boolean"},
  };
  for (const auto& c : bad) {
    auto r = call("set_proxy_env", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message(), c.message);
  }
  // A refused call changed nothing.
  EXPECT_EQ(kavi::proxy::current_proxy()->url, "http://me:pa@ss@127.0.0.1:9");

  auto off = call("set_proxy_env", {{"config", json::object()}});
  EXPECT_EQ(off.value, "disabled");
  EXPECT_FALSE(kavi::proxy::current_proxy());
}

}  // namespace
