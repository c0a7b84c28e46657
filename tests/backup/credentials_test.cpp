// Which keys are secrets, and what a credential-free copy of a document keeps.
#include <gtest/gtest.h>

#include "commands/backup/credentials.hpp"

namespace {

using kavi::json;
using namespace kavi::backup;

// Case and separators do not matter for "api key", and it counts anywhere in the name. "token"
// counts at the end, as in nextToken, but not as tokens or tokenBudget. Plurals are not treated
// alike: deletedFingerprints is a credential, knownSecrets is not. U+212A, the Kelvin sign,
// lowercases to k, so it completes "apikey" in one row, while in the next it gives only "key",
// which is no credential.
TEST(CredentialKey, Table) {
  struct Case {
    std::string key;
    bool credential;
  } cases[] = {
      {"apiKey", true},         {"ApiKey", true},          {"needsApiKey", true},     {"apiKeyPlaceholder", true},
      {"token", true},          {"_token", true},          {"nextToken", true},       {"messageToken", true},
      {"secret", true},         {"password", true},        {"fingerprint", true},     {"deletedFingerprints", true},
      {"api_key", true},        {"API_KEY", true},         {"api-key", true},         {"api key", true},
      {"authorization", true},  {"Authorization", true},   {"accessKey", true},       {"access_key_id", true},
      {"API\u212Aey", true},    {"\u212Aey", false},       {"tokens", false},         {"maxTokens", false},
      {"max_tokens", false},    {"tokenizer", false},      {"tokenBudget", false},    {"knownSecrets", false},
      {"baseUrl", false},       {"model", false},          {"enabled", false},        {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_credential_key(c.key), c.credential) << c.key;
}

// A matching key goes together with its whole value, so secret takes its inner object with it.
// Containers left empty stay: auth becomes {} and an array of three keeps three elements. JSON
// held inside a string is not opened, so an apiKey written there survives.
TEST(StripCredentials, RemovesMembersAtEveryDepthAndKeepsShapes) {
  struct Case {
    json in;
    json out;
  } cases[] = {
      {{{"provider", "x"}, {"apiKey", "k"}, {"providers", {{{"name", "a"}, {"token", "t"}}, {{"name", "b"}}}}},
       {{"provider", "x"}, {"providers", {{{"name", "a"}}, {{"name", "b"}}}}}},
      {{{"auth", {{"password", "p"}}}}, {{"auth", json::object()}}},
      {{{"secret", {{"inner", 1}}}, {"keep", 1}}, {{"keep", 1}}},
      {json::array({{{"token", 1}}, {{"token", 2}}, {{"token", 3}}}),
       json::array({json::object(), json::object(), json::object()})},
      {{{"kavi-settings", R"({"apiKey":"inside a string"})"}}, {{"kavi-settings", R"({"apiKey":"inside a string"})"}}},
      {{{"headers", {{"Authorization", "Bearer x"}, {"maxTokens", 5}}}}, {{"headers", {{"maxTokens", 5}}}}},
      {"plain", "plain"},
  };
  for (auto& c : cases) {
    // Stripping works in place, so a copy is changed and the input stays available for the failure
    // message.
    json v = c.in;
    strip_credentials(v);
    EXPECT_EQ(v, c.out) << c.in.dump();
  }
}

TEST(AppStateSelection, FlagsPickKeyGroups) {
  // theme and recentProjects follow the ui flag, the other two the global flag. The creds flag
  // then decides whether secrets stay: with global alone, llmConfig keeps only its model and
  // proxyToken disappears, since that top-level key is itself a credential.
  const json doc = {{"theme", "dark"}, {"recentProjects", {"/a"}}, {"llmConfig", {{"apiKey", "k"}, {"model", "m"}}},
                    {"proxyToken", "t"}};
  struct Case {
    bool global, ui, creds;
    json want;
  } cases[] = {
      {true, true, true, doc},
      {false, true, false, {{"theme", "dark"}, {"recentProjects", {"/a"}}}},
      {true, false, false, {{"llmConfig", {{"model", "m"}}}}},
      {true, false, true, {{"llmConfig", {{"apiKey", "k"}, {"model", "m"}}}, {"proxyToken", "t"}}},
      {false, false, false, json::object()},
  };
  for (const auto& c : cases) {
    auto r = select_app_state(doc, c.global, c.ui, c.creds);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), c.want) << c.global << c.ui << c.creds;
  }
  // Even with every flag on, a document that is not an object is an error, whereas choosing no
  // group at all is a success with an empty object.
  auto refused = select_app_state(json::array({1}), true, true, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "app-state.json 格式错误，应为 JSON 对象");
}

}  // namespace
