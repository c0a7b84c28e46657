// The agent's model catalogue at its three levels (memo, six-hour cache file, live exchange) and
// the command that records the chosen model.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/cursor_cli/acp_models.hpp"
#include "commands/cursor_cli/agent_config.hpp"
#include "cursor_cli/cursor_fixture.hpp"

using namespace kavi;
using namespace kavi::cursor_cli;
using namespace kavi::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A fresh process as far as the catalogue can tell: an empty memo, the fake agent on PATH.
struct CatalogueWorld {
  // Members are built in order, so the fixture has already put its temporary HOME in place when
  // the constructor body asks for the agent folder below.
  FakeCursor f;
  std::string agent_dir;
  CatalogueWorld() {
    // The memo belongs to the process rather than to this object, so it is emptied here and again
    // in the destructor. A list left behind by an earlier test would be served before the cache
    // file or the fake agent was looked at.
    acp_models_memo_clear_for_test();
    agent_dir = cursor_proxy_dirs().value().agent;
    // Trust is not what these tests are about; the marker keeps the agent runs to the exchange.
    write_text(agent_dir + "/.kavi-workspace-trusted", "");
  }
  ~CatalogueWorld() { acp_models_memo_clear_for_test(); }
  std::string cache() const { return agent_dir + "/kavi-acp-models.json"; }
  // Counts runs with "acp" anywhere among their arguments, so other agent runs do not disturb the
  // number. The log is read again on each call and the count adds up since the fixture was made: a
  // second exchange would give 2, not 1.
  std::size_t acp_runs() const {
    std::size_t n = 0;
    for (auto& args : f.runs())
      if (std::find(args.begin(), args.end(), "acp") != args.end()) ++n;
    return n;
  }
  // `models_json` is pasted in unquoted and the result is one line, unlike the indented text the
  // program writes. That difference lets a test tell an untouched file from a rewritten one.
  void write_cache(std::uint64_t at, const std::string& models_json) {
    write_text(cache(), fmt::format(R"({{"fetched_at_ms": {}, "models": {}}})", at, models_json));
  }
};

// What a successful exchange with the fake agent yields, in its order; the first string is the
// name, the second the model id.
const std::vector<AcpCatalogModel> kLive = {{"gpt-5.5", "gpt-5.5"}, {"Composer 2.5", "composer-2.5"}};

}  // namespace

TEST(CursorCatalogueCache, StrictReaderTable) {
  struct Case {
    const char* name;
    std::string text;
    // False means the whole text is refused. A bad record is not just dropped: dropping it would
    // leave an empty list, which the reader accepts, as the white space row shows.
    bool readable;
  } cases[] = {
      {"plain", R"({"fetched_at_ms":5,"models":[{"name":"A","modelId":"a"}]})", true},
      {"extra members", R"({"fetched_at_ms":5,"x":[1],"models":[{"name":"A","modelId":"a","note":true}]})", true},
      {"two-element array record", R"({"fetched_at_ms":5,"models":[["A","a"]]})", true},
      {"white space after", "{\"fetched_at_ms\":5,\"models\":[]}\n \t", true},
      {"duplicate top-level member", R"({"fetched_at_ms":5,"fetched_at_ms":6,"models":[]})", false},
      {"duplicate record member", R"({"fetched_at_ms":5,"models":[{"name":"A","name":"B","modelId":"a"}]})", false},
      {"string time", R"({"fetched_at_ms":"5","models":[]})", false},
      {"negative time", R"({"fetched_at_ms":-5,"models":[]})", false},
      {"fractional time", R"({"fetched_at_ms":5.5,"models":[]})", false},
      {"missing models", R"({"fetched_at_ms":5})", false},
      {"record without modelId", R"({"fetched_at_ms":5,"models":[{"name":"A"}]})", false},
      {"record of the wrong type", R"({"fetched_at_ms":5,"models":[{"name":1,"modelId":"a"}]})", false},
      {"three-element array", R"({"fetched_at_ms":5,"models":[["A","a","x"]]})", false},
      {"trailing text", R"({"fetched_at_ms":5,"models":[]} x)", false},
      {"not an object", R"([5])", false},
      {"invalid UTF-8", "{\"fetched_at_ms\":5,\"models\":[[\"\xff\",\"a\"]]}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_acp_models_cache(c.text).has_value(), c.readable) << c.name;
  // Records from the file are taken as they stand: no trimming.
  auto kept = parse_acp_models_cache(R"({"fetched_at_ms":5,"models":[[" A ",""]]})");
  // Stops the test before an empty optional is dereferenced. The kept record also shows that an
  // empty model id passes the reader.
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->models, (std::vector<AcpCatalogModel>{{" A ", ""}}));
}

TEST(CursorCatalogueCache, FreshnessAndTheWrittenFile) {
  CatalogueWorld w;
  const std::uint64_t at = 1'700'000'000'000;
  w.write_cache(at, R"([{"name":"A","modelId":"a"}])");
  struct Age {
    // The limit is inclusive: 21,600,000 ms after the fetch is fresh, one more is stale. A clock
    // 50 s behind the file's time also counts as fresh, although a plain unsigned subtraction
    // would wrap to an enormous age there.
    std::uint64_t now;
    bool fresh;
  } ages[] = {{at, true}, {at + 21'600'000, true}, {at + 21'600'001, false}, {at - 50'000, true}};
  for (const auto& a : ages)
    EXPECT_EQ(read_acp_models_cache(w.agent_dir, a.now).has_value(), a.fresh) << a.now - at;
  // Same time stamp and same clock as the first fresh row, so the empty list alone makes the
  // difference.
  w.write_cache(at, "[]");
  EXPECT_FALSE(read_acp_models_cache(w.agent_dir, at)) << "an empty list is never fresh";

  // "name" comes before "modelId", which a key-sorting JSON object would turn round, so the writer
  // has to keep its own member order. The text ends without a line feed.
  EXPECT_EQ(acp_models_cache_text(AcpModelsCacheFile{42, {{"A", "a"}}}),
            "{\n  \"fetched_at_ms\": 42,\n  \"models\": [\n    {\n      \"name\": \"A\",\n      \"modelId\": \"a\"\n    }\n  ]\n}");
  // The file still holds the empty list written by hand above; a write here would replace its time
  // and its one-line layout.
  write_acp_models_cache(w.agent_dir, {});
  EXPECT_EQ(read_text(w.cache()), R"({"fetched_at_ms": 1700000000000, "models": []})") << "an empty list writes nothing";
  // A missing folder makes the write a quiet no-op: nothing is thrown and the folder is not
  // created.
  write_acp_models_cache(w.agent_dir + "/missing-folder", kLive);
  EXPECT_FALSE(std::filesystem::exists(w.agent_dir + "/missing-folder"));
}

TEST(CursorCatalogue, FreshCacheIsServedWithoutTheAgent) {
  CatalogueWorld w;
  w.write_cache(now_unix_ms() - 1000, R"([{"name":"Cached","modelId":"cached-1"}])");
  auto r = cursor_cli_acp_models();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (std::vector<AcpCatalogModel>{{"Cached", "cached-1"}}));
  EXPECT_EQ(w.acp_runs(), 0u);
  EXPECT_TRUE(w.f.runs().empty()) << "not even the configuration or the trust is touched";
}

TEST(CursorCatalogue, StaleCacheAsksTheAgentAndTheMemoOutlivesTheFile) {
  CatalogueWorld w;
  // Already one millisecond past the limit when written, so a slow test run can only make it
  // staler.
  w.write_cache(now_unix_ms() - 21'600'001, R"([{"name":"Old","modelId":"old"}])");
  auto r = cursor_cli_acp_models();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), kLive);
  EXPECT_EQ(w.acp_runs(), 1u);
  auto file = parse_acp_models_cache(read_text(w.cache()));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->models, kLive);
  // Checks both directions at once: the difference is unsigned, so a file time later than now
  // would wrap to a huge number and fail too.
  EXPECT_LE(now_unix_ms() - file->fetched_at_ms, 60'000u);
  // A successful exchange must also leave no agent process running.
  EXPECT_TRUE(all_gone(read_pids(w.f.pidfile())));

  // With the file gone and the fake now silent, the memo is the one level left that can give this
  // list. The run count staying at 1 confirms it, and a memo hit does not write the file back.
  std::filesystem::remove(w.cache());
  w.f.set("FAKE_CURSOR_ACP", "silence");
  auto memo = cursor_cli_acp_models();
  ASSERT_TRUE(memo.ok()) << memo.error();
  EXPECT_EQ(memo.value(), kLive);
  EXPECT_EQ(w.acp_runs(), 1u);
  EXPECT_FALSE(std::filesystem::exists(w.cache()));

  // Goes through the dispatcher to see the text a page would get, where the key order shows.
  auto raw = call_raw("cursor_cli_acp_models");
  ASSERT_TRUE(raw.ok);
  EXPECT_EQ(raw.raw, R"([{"name":"gpt-5.5","modelId":"gpt-5.5"},{"name":"Composer 2.5","modelId":"composer-2.5"}])");
}

TEST(CursorCatalogue, SilentAgentTimesOutAndIsEnded) {
  CatalogueWorld w;
  w.f.set("FAKE_CURSOR_ACP", "silence");
  auto t0 = std::chrono::steady_clock::now();
  // A short limit keeps the test quick; the 10 s bound below leaves room for ending the process.
  auto r = cursor_cli_acp_models(1500ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "agent acp session/new timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  auto pids = read_pids(w.f.pidfile());
  // An empty list would pass `all_gone` at once, so this makes sure an agent was really started.
  ASSERT_FALSE(pids.empty());
  EXPECT_TRUE(all_gone(pids));
  EXPECT_FALSE(acp_models_memo_get());
  EXPECT_FALSE(std::filesystem::exists(w.cache()));

  // A failure leaves nothing behind: the next call tries again.
  w.f.set("FAKE_CURSOR_ACP", "ok");
  auto again = cursor_cli_acp_models();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), kLive);
}

TEST(CursorApplyModel, CommandRowTable) {
  CatalogueWorld w;
  std::string cfg = w.agent_dir + "/cli-config.json";
  std::string pin = w.agent_dir + "/kavi-acp-model";
  // The login and `keep` stand for members the command does not own; both must come through the
  // edits below.
  write_text(cfg, R"({"authInfo":{"email":"a@b"},"model":{"modelId":"old","keep":[1,2]}})");
  write_text(pin, "old-pin");

  // The rejection is JSON text too, hence the quotes inside the expected string.
  auto blank = call_raw("cursor_cli_apply_acp_model", json{{"model", "  "}, {"cliModel", "x"}});
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.raw, "\"ACP model id is empty\"");
  EXPECT_EQ(read_text(pin), "old-pin");

  // What the page sends for the model "auto".
  auto a = call_raw("cursor_cli_apply_acp_model", json{{"model", "default"}, {"cliModel", "default"}, {"fast", true}});
  ASSERT_TRUE(a.ok) << a.raw;
  EXPECT_EQ(a.raw, "null");
  EXPECT_EQ(read_text(pin), "default");
  auto doc = json::parse(read_text(cfg));
  // The boolean option is stored as the text "true" in a list of id and value pairs.
  EXPECT_EQ(doc["selectedModel"], (json{{"modelId", "default"}, {"parameters", {{{"id", "fast"}, {"value", "true"}}}}}));

  // The word "auto" is not pinned as such: the pin falls back to the model id, "gpt-5".
  auto b = call_raw("cursor_cli_apply_acp_model", json{{"model", "gpt-5"}, {"cliModel", "auto"}, {"fast", false}});
  ASSERT_TRUE(b.ok) << b.raw;
  EXPECT_EQ(read_text(pin), "gpt-5");
  doc = json::parse(read_text(cfg));
  EXPECT_EQ(doc["selectedModel"]["parameters"], (json{{{"id", "fast"}, {"value", "false"}}}));
  // The model object is merged, not replaced: "old" gives way to the new id, `keep` stays.
  EXPECT_EQ(doc["model"], (json{{"displayModelId", "gpt-5"}, {"keep", {1, 2}}, {"modelId", "gpt-5"}}));
  EXPECT_EQ(doc["authInfo"], (json{{"email", "a@b"}}));
  EXPECT_EQ(doc["hasChangedDefaultModel"], true);

  // cliModel and the options may be left out or null.
  auto c = call_raw("cursor_cli_apply_acp_model", json{{"model", "gpt-5"}, {"cliModel", nullptr}, {"effort", "high"}});
  ASSERT_TRUE(c.ok) << c.raw;
  EXPECT_EQ(json::parse(read_text(cfg))["selectedModel"]["parameters"], (json{{{"id", "effort"}, {"value", "high"}}}));
  // `model` is the one argument the command cannot do without.
  EXPECT_FALSE(call_raw("cursor_cli_apply_acp_model", json{{"cliModel", "x"}}).ok);
}
