// The vector commands end to end through the command host, on temporary projects.
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/vectorstore/storage.hpp"
#include "commands/vectorstore/work.hpp"
#include "support.hpp"
#include "vectordb/database.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vstest::call;
using vstest::chunk;
using vstest::rchunk;

namespace {

// Runs the chunk, rebuild and page-table commands on temporary projects and checks their answers,
// their refusal texts and the table folders left on disk. Calls go through two helpers, one
// expecting success and one expecting refusal, with thin wrappers for upsert, count and search on
// top. The engine is opened directly just to look at a table's indices. The compaction counter and
// hook take no project, so tests measure the counter from a base value and clear the hook after
// use.
json ok(const std::string& name, json args) {
  auto a = call(name, args);
  // ASSERT macros need a void function, so a failure is recorded here and the value is returned
  // anyway. Cutting the dump at 200 bytes keeps long embeddings out of the log.
  EXPECT_TRUE(a.ok) << name << " " << args.dump().substr(0, 200) << " → " << a.message();
  return a.value;
}
// Returns the refusal text so that callers can compare all of it or only its prefix. A command
// that wrongly succeeds is recorded as a failure here.
std::string refused(const std::string& name, json args) {
  auto a = call(name, args);
  EXPECT_FALSE(a.ok) << name << " " << args.dump().substr(0, 200);
  return a.message();
}

json upsert(const std::string& project, const std::string& page, json chunks) {
  return ok("vector_upsert_chunks", {{"projectPath", project}, {"pageId", page}, {"chunks", chunks}});
}
// get throws on an answer that isn't a number, such as null, so that can't pass for a count of 0.
std::uint64_t chunk_rows(const std::string& project) {
  return ok("vector_count_chunks", {{"projectPath", project}}).get<std::uint64_t>();
}
json find_near(const std::string& project, std::vector<float> q, std::uint64_t k) {
  return ok("vector_search_chunks", {{"projectPath", project}, {"queryEmbedding", q}, {"topK", k}});
}

// Counting, searching, deleting and upserting an empty list must all succeed on a fresh project,
// and none of them may leave a table folder behind.
TEST(ChunkCommands, WithoutATableNothingIsCreated) {
  vstest::Project p;
  EXPECT_EQ(chunk_rows(p.str()), 0u);
  EXPECT_EQ(find_near(p.str(), {1, 2}, 5), json::array());
  EXPECT_EQ(ok("vector_delete_page", {{"projectPath", p.str()}, {"pageId", "a"}}), nullptr);
  upsert(p.str(), "a", json::array());
  EXPECT_FALSE(fs::exists(p.table_dir("wiki_chunks_v2")));
}

TEST(ChunkCommands, UpsertSearchDeleteAndTheirMessages) {
  vstest::Project p;
  const auto pp = p.str();
  EXPECT_EQ(upsert(pp, "chapters/ch-001", {chunk(12, {0, 0, 0, 0}, "甲"), chunk(13, {1, 0, 0, 0}, "乙")}), nullptr);
  upsert(pp, "b", {chunk(0, {0, 3, 0, 0})});
  EXPECT_EQ(chunk_rows(pp), 3u);
  {
    auto t = kavi::vectordb::Connection::connect(pp + "/.kavi/vector-index")->open_table("wiki_chunks_v2");
    auto idx = t->list_indices();
    ASSERT_EQ(idx.size(), 1u) << "the first upsert gives the table its page_id index";
    EXPECT_THAT(idx[0].columns, ::testing::ElementsAre("page_id"));
  }

  // Distances are squared: from the zero vector the three rows lie at 0, 1 and 3 * 3 = 9, which
  // gives the scores 1/1, 1/2 and 1/10 checked below.
  auto hits = find_near(pp, {0, 0, 0, 0}, 10);
  ASSERT_EQ(hits.size(), 3u);
  // The id joins the page id and the chunk's own index with #. The index is the 12 the caller
  // sent, not the chunk's position in the batch.
  EXPECT_EQ(hits[0]["chunk_id"], "chapters/ch-001#12");
  EXPECT_EQ(hits[0]["page_id"], "chapters/ch-001");
  EXPECT_EQ(hits[0]["chunk_index"], 12);
  EXPECT_EQ(hits[0]["chunk_text"], "甲");
  EXPECT_EQ(hits[0]["heading_path"], "第一章");
  EXPECT_EQ(hits[0]["score"].dump(), "1.0");
  EXPECT_EQ(hits[1]["score"].dump(), "0.5");
  EXPECT_EQ(hits[2]["score"].dump(), "0.1");
  EXPECT_EQ(find_near(pp, {0, 0, 0, 0}, 0), json::array());
  // The answer text keeps the keys in their order.
  EXPECT_EQ(kavi::vectorstore::search_chunks(pp, {0, 0, 0, 0}, 1).text,
            "[{\"chunk_id\":\"chapters/ch-001#12\",\"page_id\":\"chapters/ch-001\",\"chunk_index\":12,"
            "\"chunk_text\":\"甲\",\"heading_path\":\"第一章\",\"score\":1.0}]");
  EXPECT_EQ(find_near(pp, {0, 0, 0, 0}, 1).size(), 1u);
  EXPECT_EQ(refused("vector_search_chunks", {{"projectPath", pp}, {"queryEmbedding", {1, 2, 3}}, {"topK", 3}}),
            "Search error: query dimension 3 differs from table dimension 4");

  // Upserting a page again leaves only the new rows.
  upsert(pp, "chapters/ch-001", {chunk(0, {9, 9, 9, 9})});
  // The page's two rows gave way to one, and page b still has its own, so 3 becomes 2.
  EXPECT_EQ(chunk_rows(pp), 2u);
  upsert(pp, "b", json::array());
  EXPECT_EQ(chunk_rows(pp), 2u) << "an empty list keeps the page's rows";

  // The page id is checked even when the list is empty. The last case names the chunk by its own
  // index 7, not its position 2, and compares it with the 1024 set by the chunks before it.
  struct Refusal {
    std::string page;
    json chunks;
    std::string message;
  } refusals[] = {
      {"it's", json::array(), "Invalid page_id: contains disallowed characters: it's"},
      {"a", {chunk(0, {}), chunk(1, {1, 2, 3, 4})}, "Chunk #0 has empty embedding"},
      {"a",
       {chunk(0, std::vector<float>(1024)), chunk(1, std::vector<float>(1024)), chunk(7, std::vector<float>(1000))},
       "Chunk #7 has embedding dim 1000 but batch dim is 1024"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(refused("vector_upsert_chunks", {{"projectPath", pp}, {"pageId", r.page}, {"chunks", r.chunks}}),
              r.message);

  // A batch of another dimension than the table's is refused, and the page keeps its rows.
  EXPECT_THAT(refused("vector_upsert_chunks", {{"projectPath", pp}, {"pageId", "b"}, {"chunks", {chunk(0, {1, 2})}}}),
              StartsWith("Add error: schema mismatch"));
  // Replacing a page means old rows go and new ones come, so a refused add must not have cost the
  // page its old row. The count also shows that none of the refusals above wrote anything.
  EXPECT_EQ(chunk_rows(pp), 2u);
  // The query is page b's own vector, so its row must come first, at distance 0.
  EXPECT_EQ(find_near(pp, {0, 3, 0, 0}, 1)[0]["page_id"], "b");

  ok("vector_delete_page", {{"projectPath", pp}, {"pageId", "b"}});
  EXPECT_EQ(chunk_rows(pp), 1u);
  EXPECT_EQ(refused("vector_delete_page", {{"projectPath", pp}, {"pageId", ""}}), "Invalid page_id: empty or too long");
}

TEST(ChunkCommands, EveryThirtySecondCountedWriteCompacts) {
  vstest::Project p;
  const auto pp = p.str();
  // The same folder spelled with backslashes shares the cache entry and its counter.
  std::string back = pp;
  std::replace(back.begin(), back.end(), '/', '\\');
  // The counter may already hold runs from earlier tests in this process, so only the difference
  // from this value is checked.
  const auto base = kavi::vectorstore::maintenance_runs();
  auto runs = [&] { return kavi::vectorstore::maintenance_runs() - base; };
  // Odd writes use one spelling and even writes the other. With separate counters they would stand
  // at 16 and 15, and the delete below, a counted write too, would not reach 32.
  for (int i = 1; i <= 31; ++i) upsert(i % 2 ? pp : back, "p" + std::to_string(i), {chunk(0, {1, 2})});
  EXPECT_EQ(runs(), 0u);
  ok("vector_delete_page", {{"projectPath", back}, {"pageId", "p1"}});  // the 32nd
  EXPECT_EQ(runs(), 1u);
  // These 31 writes bring the count to 63, so one more counted write would compact. The calls that
  // follow rely on this: if any of them were counted on this entry, the total would move to 2.
  for (int i = 33; i <= 63; ++i) upsert(pp, "q" + std::to_string(i), {chunk(0, {1, 2})});
  EXPECT_EQ(runs(), 1u);
  // Refused writes and empty upserts are not counted.
  refused("vector_upsert_chunks", {{"projectPath", pp}, {"pageId", "x"}, {"chunks", {chunk(0, {1, 2, 3})}}});
  upsert(pp, "x", json::array());
  EXPECT_EQ(runs(), 1u);
  // A trailing separator makes another entry, with its own count.
  for (int i = 0; i < 5; ++i) upsert(pp + "/", "r", {chunk(0, {1, 2})});
  EXPECT_EQ(runs(), 1u);

  // The 64th fails to compact: the write still succeeds, the failure is only logged and the
  // count starts again.
  kavi::vectorstore::set_compaction_hook([](const std::string&) { return std::optional<std::string>("disk full"); });
  testing::internal::CaptureStderr();
  upsert(pp, "q64", {chunk(0, {1, 2})});
  std::string err = testing::internal::GetCapturedStderr();
  kavi::vectorstore::set_compaction_hook(nullptr);
  // A failed attempt counts as a run too.
  EXPECT_EQ(runs(), 2u);
  EXPECT_THAT(err, HasSubstr("[vectorstore v2] periodic compact failed: Compact error: disk full\n"));
  // Writes 65 to 95 are 31 again. If the failure had left the count at its limit, the first of
  // them would already have compacted.
  for (int i = 65; i <= 95; ++i) upsert(pp, "s" + std::to_string(i), {chunk(0, {1, 2})});
  EXPECT_EQ(runs(), 2u);
  upsert(pp, "s96", {chunk(0, {1, 2})});
  EXPECT_EQ(runs(), 3u);
}

// ---- staged rebuild -----------------------------------------------------------------------

TEST(RebuildCommands, StateTable) {
  vstest::Project p;
  const auto pp = p.str();
  const json project{{"projectPath", pp}};
  // Uses call and not the success helper, because several appends below are meant to be refused.
  auto append = [&](json chunks) { return call("vector_rebuild_append", {{"projectPath", pp}, {"chunks", chunks}}); };

  EXPECT_TRUE(call("vector_rebuild_abort", project).ok) << "abort without staging";
  EXPECT_TRUE(call("vector_rebuild_commit", project).ok) << "commit without staging";
  EXPECT_FALSE(fs::exists(p.table_dir("wiki_chunks_v2")));

  upsert(pp, "old", {chunk(0, {5, 5})});
  // Append without begin creates the staging table; a second begin throws it away.
  EXPECT_TRUE(append({rchunk("x", 0, {1, 1})}).ok);
  // Appended rows gather in a separate building folder, so the live table stays as it is until the
  // commit.
  EXPECT_TRUE(fs::exists(p.table_dir("wiki_chunks_v2_building")));
  ok("vector_rebuild_begin", project);
  EXPECT_FALSE(fs::exists(p.table_dir("wiki_chunks_v2_building")));
  EXPECT_TRUE(append(json::array()).ok);
  EXPECT_FALSE(fs::exists(p.table_dir("wiki_chunks_v2_building"))) << "an empty append creates nothing";

  // Begin, no append, commit: the old rows stay searchable.
  ok("vector_rebuild_commit", project);
  EXPECT_EQ(find_near(pp, {5, 5}, 5)[0]["page_id"], "old");

  // An append is refused as a whole: the valid a#0 rows in the next two calls must not reach the
  // staging table. The dimension message also names the page, since one append can mix pages.
  EXPECT_EQ(append({rchunk("a", 0, {}), rchunk("a", 1, {1, 1})}).message(), "Chunk #0 has empty embedding");
  EXPECT_EQ(append({rchunk("a", 0, {1, 1}), rchunk("", 1, {1, 1})}).message(), "Invalid page_id: empty or too long");
  EXPECT_EQ(append({rchunk("a", 0, {1, 1}), rchunk("b", 4, {1, 1, 1})}).message(),
            "Chunk #4 on page 'b' has embedding dim 3 but batch dim is 2");
  EXPECT_TRUE(append({rchunk("a", 0, {1, 1}), rchunk("b", 4, {2, 2})}).ok);
  EXPECT_THAT(append({rchunk("c", 0, {1, 1, 1})}).message(), StartsWith("Add error: "));
  EXPECT_TRUE(append({rchunk("c", 0, {3, 3})}).ok) << "earlier appends stay";

  ok("vector_rebuild_commit", project);
  // The three rows are a#0, b#4 and c#0. A row kept from a refused append, or the page named old,
  // would raise the count.
  EXPECT_EQ(chunk_rows(pp), 3u) << "the live table holds exactly the appended rows";
  auto hits = find_near(pp, {3, 3}, 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0]["chunk_id"], "c#0");
  EXPECT_FALSE(fs::exists(p.table_dir("wiki_chunks_v2_building")));
  EXPECT_FALSE(fs::exists(p.table_dir("wiki_chunks_v2_previous")));
  auto t = kavi::vectordb::Connection::connect(pp + "/.kavi/vector-index")->open_table("wiki_chunks_v2");
  // The table that was swapped in needs its own index, as the one on the replaced table went with
  // it.
  ASSERT_EQ(t->list_indices().size(), 1u);

  // The commit dropped the cache entry: its write count starts from zero again.
  const auto base = kavi::vectorstore::maintenance_runs();
  // 31 writes must not compact and the next one must. A count carried over from before the commit
  // would make the run come early.
  for (int i = 0; i < 31; ++i) upsert(pp, "n", {chunk(0, {1, 1})});
  EXPECT_EQ(kavi::vectorstore::maintenance_runs(), base);
  upsert(pp, "n", {chunk(0, {1, 1})});
  EXPECT_EQ(kavi::vectorstore::maintenance_runs(), base + 1);
}

TEST(RebuildCommands, RecoveryOfAnInterruptedSwap) {
  // Live missing, previous present: the previous folder is moved back before connecting.
  {
    vstest::Project p;
    upsert(p.str(), "a", {chunk(0, {1})});
    // Imitates a commit that stopped after moving the live folder aside and before moving the new
    // one in.
    fs::rename(p.table_dir("wiki_chunks_v2"), p.table_dir("wiki_chunks_v2_previous"));
    // A plain count is enough to trigger the recovery, and it must find the row again.
    EXPECT_EQ(chunk_rows(p.str()), 1u);
    EXPECT_FALSE(fs::exists(p.table_dir("wiki_chunks_v2_previous")));
  }
  // Both present: the previous folder is deleted.
  {
    vstest::Project p;
    upsert(p.str(), "a", {chunk(0, {1})});
    // Without the recursive option, fs::copy takes only the files directly inside the folder. That
    // is enough, because the copy only has to exist to be deleted.
    fs::copy(p.table_dir("wiki_chunks_v2"), p.table_dir("wiki_chunks_v2_previous"));
    ok("vector_delete_page", {{"projectPath", p.str()}, {"pageId", "a"}});
    EXPECT_FALSE(fs::exists(p.table_dir("wiki_chunks_v2_previous")));
    // Had the previous folder been put back over the live one, the deleted row would have returned
    // and the count would be 1.
    EXPECT_EQ(chunk_rows(p.str()), 0u);
  }
  // A previous folder left by a crash is deleted before the commit moves the live one aside.
  {
    vstest::Project p;
    upsert(p.str(), "a", {chunk(0, {1})});
    // Renaming a folder onto one that isn't empty fails, so this leftover would block the swap if
    // it stayed.
    fs::create_directories(p.table_dir("wiki_chunks_v2_previous") / "junk");
    call("vector_rebuild_append", {{"projectPath", p.str()}, {"chunks", {rchunk("b", 0, {2})}}});
    ok("vector_rebuild_commit", {{"projectPath", p.str()}});
    // One hit means that the rebuilt row b replaced the live row a and did not join it.
    EXPECT_EQ(find_near(p.str(), {2}, 5).size(), 1u);
    EXPECT_FALSE(fs::exists(p.table_dir("wiki_chunks_v2_previous")));
  }
}

TEST(RebuildCommands, SearchesDuringCommitsNeverFail) {
  vstest::Project p;
  const auto pp = p.str();
  upsert(pp, "start", {chunk(0, {0, 0, 0})});
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, searches{0};
  std::string first_failure;
  std::mutex fm;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop variable changes while the thread runs; the other captures are
    // shared and outlive the joined threads.
    readers.emplace_back([&, t] {
      while (!stop) {
        auto a = t % 2 ? call("vector_search_chunks", {{"projectPath", pp}, {"queryEmbedding", {0, 0, 0}}, {"topK", 3}})
                       : call("vector_count_chunks", {{"projectPath", pp}});
        ++searches;
        // The live table holds rows throughout this test, so a successful but empty search counts
        // as a failure too: it would mean that the reader caught the gap between two folder moves.
        if (!a.ok || (a.value.is_array() && a.value.empty())) {
          ++failures;
          // Several readers can fail at once, and a string needs a lock. The read after the joins
          // needs none.
          std::lock_guard lk(fm);
          if (first_failure.empty()) first_failure = a.message();
        }
      }
    });
  }
  for (int round = 0; round < 12; ++round) {
    ok("vector_rebuild_begin", {{"projectPath", pp}});
    json chunks = json::array();
    for (int i = 0; i < 20; ++i) chunks.push_back(rchunk("r" + std::to_string(round), i, {float(i), 0, 0}));
    ok("vector_rebuild_append", {{"projectPath", pp}, {"chunks", chunks}});
    ok("vector_rebuild_commit", {{"projectPath", pp}});
  }
  // The flag must be set before joining, or the readers would loop forever.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  // Guards against a hollow pass in which the readers hardly ran while the commits were going on.
  EXPECT_GT(searches.load(), 12);
  // Rounds run from 0 to 11, so only page r11 may be left. Asking for 100 rows when 20 are
  // expected lets leftovers of earlier rounds show.
  auto hits = find_near(pp, {0, 0, 0}, 100);
  ASSERT_EQ(hits.size(), 20u);
  for (const auto& h : hits) EXPECT_EQ(h["page_id"], "r11");
}

// Writers of a fresh project all arrive before any table exists.
TEST(FirstWrites, ConcurrentFirstWritesOfAProjectAreAllKept) {
  struct Case {
    const char* what;
    // Runs on a worker thread and hands its answer back, so the outcome is checked on the main
    // thread.
    std::function<kavi::testing::Answer(const std::string&, int)> write;
    std::function<std::uint64_t(const std::string&)> count;
  } cases[] = {
      {"chunk upserts",
       [](const std::string& pp, int i) {
         return call("vector_upsert_chunks",
                     {{"projectPath", pp}, {"pageId", "p" + std::to_string(i)}, {"chunks", {chunk(0, {float(i), 0})}}});
       },
       [](const std::string& pp) { return chunk_rows(pp); }},
      {"rebuild appends",
       [](const std::string& pp, int i) {
         return call("vector_rebuild_append", {{"projectPath", pp}, {"chunks", {rchunk("p" + std::to_string(i), 0, {float(i), 0})}}});
       },
       [](const std::string& pp) {
         // Appended rows sit in staging, so they have to be committed before the live table can
         // show them.
         ok("vector_rebuild_commit", {{"projectPath", pp}});
         return chunk_rows(pp);
       }},
      {"page upserts",
       [](const std::string& pp, int i) {
         return call("vector_upsert", {{"projectPath", pp}, {"pageId", "p" + std::to_string(i)}, {"embedding", {float(i), 1}}});
       },
       [](const std::string& pp) { return ok("vector_count", {{"projectPath", pp}}).get<std::uint64_t>(); }},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 5; ++round) {
      // The race exists only until the first table is made, so each round needs a fresh project.
      vstest::Project p;
      const auto pp = p.str();
      // With launch::async each writer gets its own thread; the default policy might run them one
      // after another at get.
      std::vector<std::future<kavi::testing::Answer>> answers;
      for (int i = 0; i < 6; ++i)
        answers.push_back(std::async(std::launch::async, [&, i] { return c.write(pp, i); }));
      for (auto& a : answers) {
        auto got = a.get();
        EXPECT_TRUE(got.ok) << c.what << ": " << got.message();
      }
      // The six page ids differ, so no write replaces another. A writer that created the table
      // over someone else's would leave fewer than 6.
      EXPECT_EQ(c.count(pp), 6u) << c.what;
    }
  }
}

// ---- legacy page table --------------------------------------------------------------------

TEST(LegacyCommands, PageTable) {
  vstest::Project p;
  const json project{{"projectPath", p.str()}};
  EXPECT_EQ(ok("vector_legacy_row_count", project), 0);
  EXPECT_EQ(ok("vector_count", project), 0);
  EXPECT_EQ(ok("vector_search", {{"projectPath", p.str()}, {"queryEmbedding", {1}}, {"topK", 3}}), json::array());
  ok("vector_delete", {{"projectPath", p.str()}, {"pageId", "a"}});
  ok("vector_drop_legacy", project);
  EXPECT_FALSE(fs::exists(p.table_dir("wiki_vectors")));

  // An empty embedding is refused while the batch is built, before a table folder exists, as the
  // next check confirms.
  EXPECT_THAT(refused("vector_upsert", {{"projectPath", p.str()}, {"pageId", "a"}, {"embedding", json::array()}}),
              StartsWith("Batch error: "));
  EXPECT_FALSE(fs::exists(p.table_dir("wiki_vectors")));

  ok("vector_upsert", {{"projectPath", p.str()}, {"pageId", "a"}, {"embedding", {1, 0}}});
  ok("vector_upsert", {{"projectPath", p.str()}, {"pageId", "a"}, {"embedding", {2, 0}}});
  ok("vector_upsert", {{"projectPath", p.str()}, {"pageId", "b"}, {"embedding", {0, 0}}});
  // Three upserts give two rows, because the second one for page a replaces the first.
  EXPECT_EQ(ok("vector_count", project), 2);
  // Page a now holds exactly the query vector and scores 1.0. Page b lies at squared distance 4,
  // so it scores 1 / 5 = 0.2.
  auto hits = ok("vector_search", {{"projectPath", p.str()}, {"queryEmbedding", {2, 0}}, {"topK", 5}});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["page_id"], "a");
  EXPECT_EQ(hits[0]["score"].dump(), "1.0");
  EXPECT_EQ(hits[1]["score"].dump(), "0.2");
  EXPECT_EQ(kavi::vectorstore::legacy_search(p.str(), {2, 0}, 1).text, "[{\"page_id\":\"a\",\"score\":1.0}]");
  EXPECT_THAT(refused("vector_upsert", {{"projectPath", p.str()}, {"pageId", "a"}, {"embedding", {1, 2, 3}}}),
              StartsWith("Add error: "));
  EXPECT_EQ(ok("vector_legacy_row_count", project), 2) << "a refused upsert keeps the page's row";

  // Adds a chunk table beside the page table, so the drop has something it could wrongly take
  // along.
  upsert(p.str(), "c", {chunk(0, {1})});
  ok("vector_drop_legacy", project);
  EXPECT_EQ(ok("vector_legacy_row_count", project), 0);
  EXPECT_EQ(chunk_rows(p.str()), 1u) << "dropping the legacy table leaves the chunk table";
}

}  // namespace
