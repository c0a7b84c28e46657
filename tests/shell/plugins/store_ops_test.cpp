/*
 * Drives the settings store through the dispatcher and compares its answers with the files on
 * disk. load yields a resource id, which the later operations pass back as rid; handles to the
 * same path share one document in memory, and save is what writes it out. Around that path the
 * cases cover the refusals: names outside the data folder, too much data, nesting that is too
 * deep, and a save that would wipe real settings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_state/app_state.hpp"
#include "support/app_state_sandbox.hpp"
#include "lib/command_table.hpp"
#include "support/ipc_harness.hpp"

using kavi::json;
using kavi::testing::AppDataSandbox;
using kavi::testing::call;
using kavi::testing::fixture;
using kavi::testing::put_file;
using kavi::testing::slurp;

namespace {

// The program's own permission gate grants the window's store operations.
class StoreOps : public ::testing::Test {
 protected:
  // A failed call is recorded but does not end the test, and the value is returned all the same;
  // googletest's ASSERT macros cannot be used in a function that returns a value.
  json ok(const std::string& op, json args) {
    auto a = call("plugin:store|" + op, std::move(args));
    EXPECT_TRUE(a.ok) << op << ": " << a.message();
    return a.value;
  }
  void ok_resources_close(const json& rid) {
    auto a = call("plugin:resources|close", {{"rid", rid}});
    EXPECT_TRUE(a.ok) << a.message();
  }
  AppDataSandbox box;
};

TEST_F(StoreOps, ValuesStayInMemoryUntilSave) {
  // autoSave is requested, yet the case expects no file until save is called.
  json rid = ok("load", {{"path", "app-state.json"}, {"options", {{"autoSave", true}}}});
  ASSERT_TRUE(rid.is_number_unsigned());
  // Another handle on the same instance.
  json again = ok("get_store", {{"path", "app-state.json"}});
  ASSERT_TRUE(again.is_number_unsigned());
  ok("set", {{"rid", again}, {"key", "probe"}, {"value", 1}});
  // get answers with a pair, the value and whether the key exists, so a stored null can be told
  // from an absent key.
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "probe"}}), json::array({1, true}));
  EXPECT_EQ(ok("delete", {{"rid", rid}, {"key", "probe"}}), true);
  // Closing a handle leaves the loaded store in place.
  ok_resources_close(again);
  // Loading a path that is already open joins the live document: the value set through this handle
  // is read back through the first.
  json third = ok("load", {{"path", "app-state.json"}});
  ok("set", {{"rid", third}, {"key", "probe"}, {"value", 2}});
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "probe"}}), json::array({2, true}));
  ok("delete", {{"rid", rid}, {"key", "probe"}});

  ok("set", {{"rid", rid}, {"key", "theme"}, {"value", "ink"}});
  ok("set", {{"rid", rid}, {"key", "lastProject"}, {"value", {{"path", "/书/长夜"}}}});
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "theme"}}), json::array({"ink", true}));
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "nothing"}}), json::array({nullptr, false}));
  EXPECT_EQ(ok("has", {{"rid", rid}, {"key", "theme"}}), true);
  EXPECT_EQ(ok("length", {{"rid", rid}}), 2);
  // Keys come in sorted order, not in the order they were set; values and entries follow it.
  EXPECT_EQ(ok("keys", {{"rid", rid}}), json::array({"lastProject", "theme"}));
  EXPECT_EQ(ok("values", {{"rid", rid}}), json::array({{{"path", "/书/长夜"}}, "ink"}));
  EXPECT_EQ(ok("entries", {{"rid", rid}}), json::parse(R"([["lastProject", {"path": "/书/长夜"}], ["theme", "ink"]])"));
  EXPECT_FALSE(std::filesystem::exists(box.file("app-state.json"))) << "nothing reaches disk before a save";

  ok("save", {{"rid", rid}});
  EXPECT_EQ(slurp(box.file("app-state.json")),
            "{\n  \"lastProject\": {\n    \"path\": \"/书/长夜\"\n  },\n  \"theme\": \"ink\"\n}");
  // The first save already writes the backup, with the same bytes.
  EXPECT_EQ(slurp(box.file("app-state.json.bak")), slurp(box.file("app-state.json")));
  EXPECT_EQ(kavi::testing::mode_of(box.file("app-state.json")), 0600u);
}

// The settings document is read whole at every start: values that would take it past its ceiling
// are refused with a clear message, and what was there stays.
TEST_F(StoreOps, TheDocumentHasATotalCeiling) {
  json rid = ok("load", {{"path", "app-state.json"}});
  // 11 MiB: two values make 22, under the limit of 32, and a third would make 33.
  const std::string big(11u << 20, 'x');
  ok("set", {{"rid", rid}, {"key", "a"}, {"value", big}});
  ok("set", {{"rid", rid}, {"key", "b"}, {"value", big}});
  auto third = call("plugin:store|set", {{"rid", rid}, {"key", "c"}, {"value", big}});
  EXPECT_FALSE(third.ok);
  EXPECT_EQ(third.message(), "设置数据过大，未保存「c」：写入后将达到 33.0 MB，超过 32 MB 上限。");
  EXPECT_EQ(ok("has", {{"rid", rid}, {"key", "c"}}), false);
  // Replacing a value counts it once; a removed value gives its room back.
  ok("set", {{"rid", rid}, {"key", "b"}, {"value", big}});
  // Had the replaced value been counted twice, the set above would have reached 33 and failed.
  // From 22, this removal leaves 11, and c brings it back to 22.
  ok("delete", {{"rid", rid}, {"key", "a"}});
  ok("set", {{"rid", rid}, {"key", "c"}, {"value", big}});
  EXPECT_EQ(ok("length", {{"rid", rid}}), 2);
  ok("clear", {{"rid", rid}});
}

TEST_F(StoreOps, ASaveWithoutSubstanceOverSubstanceIsRefusedAndChangesNothing) {
  put_file(box.file("app-state.json"), fixture("substantive.json"));
  put_file(box.file("app-state.json.bak"), fixture("substantive.json"));
  json rid = ok("load", {{"path", "app-state.json"}});
  EXPECT_EQ(ok("delete", {{"rid", rid}, {"key", "lastProject"}}), true);
  EXPECT_EQ(ok("delete", {{"rid", rid}, {"key", "lastProject"}}), false);
  // A null does not count as content, so with lastProject gone the document has nothing of
  // substance left.
  ok("set", {{"rid", rid}, {"key", "llmConfig"}, {"value", nullptr}});

  // Captured around the save alone, because the text is compared exactly.
  testing::internal::CaptureStderr();
  auto refused = call("plugin:store|save", {{"rid", rid}});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message(), "拒绝用空配置覆盖现有应用配置");
  EXPECT_EQ(err, "[app-state] 拒绝用无实质配置的内容覆盖现有 app-state.json\n");
  EXPECT_EQ(slurp(box.file("app-state.json")), fixture("substantive.json"));
  EXPECT_EQ(slurp(box.file("app-state.json.bak")), fixture("substantive.json"));

  // Reload brings the document back into memory.
  ok("reload", {{"rid", rid}});
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "lastProject"}}), json::array({{{"name", "长夜"}, {"path", "/书/长夜"}}, true}));
}

TEST_F(StoreOps, DefaultsClearResetAndOtherFiles) {
  json rid = ok("load", {{"path", "ui.json"}, {"options", {{"defaults", {{"zoom", 1}}}}}});
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "zoom"}}), json::array({1, true}));
  ok("set", {{"rid", rid}, {"key", "zoom"}, {"value", 2}});
  ok("clear", {{"rid", rid}});
  // clear leaves the store empty without the defaults; reset is what brings them back.
  EXPECT_EQ(ok("length", {{"rid", rid}}), 0);
  ok("reset", {{"rid", rid}});
  EXPECT_EQ(ok("entries", {{"rid", rid}}), json::parse(R"([["zoom", 1]])"));
  ok("save", {{"rid", rid}});
  EXPECT_EQ(slurp(box.file("ui.json")), "{\n  \"zoom\": 1\n}");
}

TEST_F(StoreOps, RefusalsAndBadArguments) {
  // The path cases cover a way up, an absolute path and a bare parent folder; the rid cases show
  // that an unknown number and a number sent as a string get different messages.
  struct Case {
    const char* op;
    json args;
    const char* message;
  } cases[] = {
      {"load", {{"path", "../escape.json"}}, "存储名称无效: '../escape.json'"},
      {"load", {{"path", "/etc/passwd"}}, "存储名称无效: '/etc/passwd'"},
      {"load", {{"path", ".."}}, "存储名称无效: '..'"},
      {"get", {{"rid", 999999}, {"key", "k"}}, "The resource id 999999 is invalid."},
      {"save", {{"rid", 999999}}, "The resource id 999999 is invalid."},
      {"set", {{"rid", "1"}, {"key", "k"}, {"value", 1}},
       R"(invalid args `rid` for command `plugin:store|set`: invalid type: string "1", expected u32)"},
  };
  for (const auto& c : cases) {
    auto a = call(std::string("plugin:store|") + c.op, c.args);
    EXPECT_FALSE(a.ok) << c.op;
    EXPECT_EQ(a.message(), c.message);
  }
  // Asking for a store that was not loaded is a success with null, not an error.
  EXPECT_EQ(ok("get_store", {{"path", "never-loaded.json"}}), nullptr);

  put_file(box.file("broken.json"), fixture("trailing-garbage.json"));
  auto broken = call("plugin:store|load", {{"path", "broken.json"}});
  EXPECT_FALSE(broken.ok);
  EXPECT_THAT(broken.message(), ::testing::HasSubstr("不是有效的 JSON"));
}

}  // namespace

namespace {

// Built without recursion (nlohmann's parser keeps its own stack), as a page's value arrives.
json nested_arrays(std::size_t depth) {
  // Depth 2 gives "[[]]": the innermost, empty array counts as a level.
  return json::parse(std::string(depth, '[') + std::string(depth, ']'));
}

TEST_F(StoreOps, ValuesNestedPastTheLimitAreNeverStoredOrWritten) {
  json rid = ok("load", {{"path", "deep.json"}});
  // 257 is the first depth over the limit; the large ones could exhaust the stack of code that
  // walked them recursively.
  for (std::size_t depth : {257u, 100'000u, 1'000'000u}) {
    auto set = call("plugin:store|set", {{"rid", rid}, {"key", "deep"}, {"value", nested_arrays(depth)}});
    EXPECT_FALSE(set.ok) << depth;
    EXPECT_EQ(set.message(), "invalid args `value` for command `plugin:store|set`: 嵌套层级超过 256 层");
  }
  // The store answers on and holds nothing of it.
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "deep"}}), json::array({nullptr, false}));
  // 256 is the last depth accepted.
  ok("set", {{"rid", rid}, {"key", "deep"}, {"value", nested_arrays(256)}});
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "deep"}}), json::array({nested_arrays(256), true}));

  auto settings = call("write_app_state_atomic",
                       {{"entries", {{"lastProject", "/书"}, {"deep", nested_arrays(10'000)}}}});
  // The deep value spoils the whole call: the harmless lastProject beside it is not written
  // either.
  EXPECT_EQ(settings.message(), "invalid args `entries` for command `write_app_state_atomic`: 嵌套层级超过 256 层");
  EXPECT_FALSE(std::filesystem::exists(box.file("app-state.json")));
  EXPECT_FALSE(std::filesystem::exists(box.file("app-state.json.bak")));
}

TEST_F(StoreOps, AFileNestedPastTheLimitIsNotTakenAsASettingsDocument) {
  // The brackets are closed correctly, so the depth is what makes the load fail, though the
  // message is the one for invalid JSON.
  put_file(box.file("deep.json"), R"({"deep":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
  auto load = call("plugin:store|load", {{"path", "deep.json"}});
  EXPECT_FALSE(load.ok);
  EXPECT_EQ(load.message(), "'" + box.file("deep.json").string() + "' 不是有效的 JSON");
}

}  // namespace
