// Redaction of what agents print: Cursor keys by their form, the value after a "key=", and the
// secrets the program knows by value, among them every key the settings document holds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "app_state/settings_secrets.hpp"
#include "cli_resolver/redact.hpp"
#include "support/app_state_sandbox.hpp"
#include "support/ipc_harness.hpp"

using namespace kavi;
using cli_resolver::hide_secret_values;
using cli_resolver::redact_log_line;
using cli_resolver::redact_text;
using cli_resolver::set_known_secrets;
using nlohmann::json;

namespace {

// Leaves the process's known secrets as it found them.
struct KnownGroups {
  ~KnownGroups() {
    for (const char* g : {"settings", "test"}) set_known_secrets(g, {});
  }
};

constexpr const char* H = "[敏感内容已隐藏]";

std::string hidden(const std::string& before, const std::string& after = "") { return before + H + after; }

}  // namespace

TEST(SecretValues, CursorKeyFormsAndAssignedKeys) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"error: invalid key=crsr_0123456789abcdef0123", hidden("error: invalid key=")},
      {"login with crsr_AbCdEf12-_xy please", hidden("login with ", " please")},
      {"CRSR_abcdefgh1 rejected", hidden("", " rejected")},
      {"admin key_0123456789abcdefXYZ expired", hidden("admin ", " expired")},
      {"apiKey: \"s3cr3t-value\", retry", hidden("apiKey: \"", "\", retry")},
      {"x-api-key=abc;next", hidden("x-api-key=", ";next")},
      // Short or ordinary words are left alone.
      {"crsr_short and key_name and key_0123 stay", "crsr_short and key_name and key_0123 stay"},
      {"the key: is missing", hidden("the key: ", " missing")},
      {"cursor_login failed: not authenticated", "cursor_login failed: not authenticated"},
      {"at 12:30 the value=3", "at 12:30 the value=3"},
  };
  for (const auto& c : cases) EXPECT_EQ(hide_secret_values(c.in), c.out) << c.in;
}

TEST(SecretValues, KnownValuesAreHiddenWhereverTheyAppear) {
  KnownGroups restore;
  set_known_secrets("test", {"  plain-secret-1  ", "short", "plain-secret-1-longer"});
  // The longer value is hidden whole, the short one not at all.
  EXPECT_EQ(redact_log_line("got plain-secret-1-longer and plain-secret-1, short"), hidden("got ", " and ") + H + ", short");
  EXPECT_EQ(redact_text("line plain-secret-1\nsecond\r\nOPENAI_API_KEY=x"), hidden("line ") + "\nsecond\r\n" + H);
  // A group is replaced as a whole.
  set_known_secrets("test", {"another-secret"});
  EXPECT_EQ(redact_log_line("plain-secret-1 another-secret"), "plain-secret-1 " + std::string(H));
}

TEST(SecretValues, SettingsKeysAreKnownByValue) {
  KnownGroups restore;
  json settings = {
      {"llmConfig", {{"provider", "openai"}, {"apiKey", "sk-proj-abcdefgh"}, {"model", "gpt-long-model-name"}}},
      {"providerConfigs", json::array({{{"id", "p1"}, {"api_key", "relay-key-12345678"}}})},
      {"searchConfig", {{"tavilyApiKey", "tvly-0123456789"}, {"maxTokens", 4096}}},
      {"proxyConfig", {{"url", "http://me:proxy-pass-999@proxy.local:3128"}, {"enabled", true}}},
      // A store that keeps its record as JSON text.
      {"embedding-store", R"({"state":{"embeddingConfig":{"apiKey":"embed-key-abcdefgh","accessToken":"tok-0123456789"}}})"},
      {"cursorCard", {{"secret", "tiny"}}},
  };
  auto values = app_state::settings_secret_values(settings);
  for (const char* want : {"sk-proj-abcdefgh", "relay-key-12345678", "tvly-0123456789", "proxy-pass-999",
                           "embed-key-abcdefgh", "tok-0123456789", "tiny"})
    EXPECT_NE(std::find(values.begin(), values.end(), want), values.end()) << want;
  for (const char* not_secret : {"openai", "gpt-long-model-name", "p1", "me"})
    EXPECT_EQ(std::find(values.begin(), values.end(), not_secret), values.end()) << not_secret;

  app_state::note_settings_secrets(settings);
  EXPECT_EQ(redact_log_line("relay said relay-key-12345678 is wrong; tvly-0123456789 too"),
            hidden("relay said ", " is wrong; ") + H + " too");
  EXPECT_EQ(redact_log_line("connect via proxy-pass-999 failed"), hidden("connect via ", " failed"));
  EXPECT_EQ(redact_log_line("tiny model gpt-long-model-name"), "tiny model gpt-long-model-name");
  // New settings replace the old ones: a key removed from them is no longer a secret.
  app_state::note_settings_secrets(json{{"llmConfig", {{"apiKey", "new-key-abcdefgh"}}}});
  EXPECT_EQ(redact_log_line("relay-key-12345678 new-key-abcdefgh"), "relay-key-12345678 " + std::string(H));
}

TEST(SecretValues, TheSettingsDocumentFeedsTheRedactionWhenItLoadsAndWhenItIsSaved) {
  KnownGroups restore;
  kavi::testing::AppDataSandbox sandbox;
  kavi::testing::put_file(sandbox.file("app-state.json"), R"({"llmConfig":{"apiKey":"loaded-key-0123456789"}})");
  app_state::init_app_state_store();
  EXPECT_EQ(redact_log_line("echo loaded-key-0123456789"), hidden("echo "));

  auto saved = kavi::testing::call("write_app_state_atomic",
                             {{"entries", {{"llmConfig", {{"apiKey", "saved-key-0123456789"}, {"model", "m"}}}}}});
  ASSERT_TRUE(saved.ok) << saved.message();
  EXPECT_EQ(redact_log_line("echo saved-key-0123456789"), hidden("echo "));
  EXPECT_EQ(redact_log_line("echo loaded-key-0123456789"), "echo loaded-key-0123456789") << "the old key left the settings";
}
