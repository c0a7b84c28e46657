/*
 * Exercises the vector table engine through its public handles and then its parts alone: table
 * folders and transactions, exact search, the distance kernel, the codec and batch assembly.
 * Batches hold a page id, a row number n and a vector, and a search appends the distance as a
 * fourth column. Search results are checked against in-memory copies of the vectors, scored again
 * by a plain reference. Tests release their table handle before renaming its folder or forgetting
 * its matrix, so that the next open starts from what is on disk.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "vectordb/codec.hpp"
#include "vectordb/l2_scan.hpp"

namespace fs = std::filesystem;
namespace vdb = kavi::vectordb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vdbtest::random_batch;
using vdbtest::schema_of;
using vdbtest::TempDir;

namespace {

// Gives the message for matching; the placeholder text makes a matcher fail readably when nothing
// was thrown. Exceptions of other types pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const vdb::Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(TableLifecycle, CreateListAddDeleteCountDrop) {
  TempDir dir;
  std::mt19937 rng(1);
  // The path names a subfolder that was never made, so the two checks below can tell connecting
  // apart from creating.
  auto db = vdb::Connection::connect(dir.str() + "/index");
  EXPECT_TRUE(db->table_names().empty()) << "a folder that does not exist yet lists no tables";
  EXPECT_FALSE(fs::exists(dir.path / "index")) << "connecting makes no folder";

  auto t = db->create_table("pages", random_batch(8, 5, 0, rng));
  EXPECT_EQ(t->count_rows(), 5u);
  EXPECT_THAT(db->table_names(), ElementsAre("pages"));
  EXPECT_THAT(error_of([&] { db->create_table("pages", random_batch(8, 1, 0, rng)); }), HasSubstr("already exists"));
  EXPECT_EQ(t->count_rows(), 5u) << "a refused create leaves the table as it was";

  // A batch of another dimension is refused and adds nothing.
  EXPECT_THAT(error_of([&] { t->add(random_batch(9, 2, 100, rng)); }),
              HasSubstr("column `vector` is FixedSizeList<item: Float32>[9] in the batch but "
                        "FixedSizeList<item: Float32>[8] in the table"));
  EXPECT_EQ(t->count_rows(), 5u);

  // Adds rows 10 to 12 with ids p10 to p12, so deleting p11 removes exactly one and 8 rows become
  // 7.
  t->add(random_batch(8, 3, 10, rng));
  EXPECT_EQ(t->count_rows(), 8u);
  EXPECT_EQ(t->delete_where_equals("page_id", "p11"), 1u);
  EXPECT_EQ(t->delete_where_equals("page_id", "nobody"), 0u);
  EXPECT_EQ(t->count_rows(), 7u);

  // Folders renamed behind the engine's back show in the next listing.
  t.reset();
  // The handle was released just above, so the test holds no table open while its folder moves.
  fs::rename(db->table_dir("pages"), db->table_dir("renamed"));
  EXPECT_THAT(db->table_names(), ElementsAre("renamed"));
  EXPECT_EQ(db->open_table("renamed")->count_rows(), 7u);
  EXPECT_THAT(error_of([&] { db->open_table("pages"); }), HasSubstr("not found"));

  db->drop_table("renamed");
  EXPECT_TRUE(db->table_names().empty());
  EXPECT_FALSE(fs::exists(db->table_dir("renamed")));
  EXPECT_THAT(error_of([&] { db->drop_table("renamed"); }), HasSubstr("not found"));
  // Nothing but the index folder itself is left behind.
  EXPECT_TRUE(fs::is_empty(dir.path / "index"));
}

TEST(TableLifecycle, ReplaceIsAllOrNothing) {
  TempDir dir;
  std::mt19937 rng(2);
  auto db = vdb::Connection::connect(dir.str());
  auto t = db->create_table("t", random_batch(4, 3, 0, rng));
  // p1 replaced by two rows: one transaction.
  auto b = random_batch(4, 2, 1, rng);
  // Batch b starts at row 1 and would carry p1 and p2; swapping in a new id column gives both rows
  // the page p1 while keeping their numbers and vectors.
  auto same_page = vdb::RecordBatch::make(schema_of(4), {vdb::Utf8Array{{"p1", "p1"}}, b.column(1), b.column(2)});
  t->replace_where_equals("page_id", "p1", same_page);
  // Three rows, less the one old p1, plus two new ones make four.
  EXPECT_EQ(t->count_rows(), 4u);
  // A refused add rolls the delete back.
  EXPECT_THROW(t->replace_where_equals("page_id", "p1", random_batch(5, 1, 1, rng)), vdb::Error);
  // The delete would have taken both p1 rows before the five-dimensional batch was refused; a
  // count of 2 here would mean that it had been kept.
  EXPECT_EQ(t->count_rows(), 4u);
}

TEST(TableLifecycle, IndicesAndMaintenance) {
  TempDir dir;
  std::mt19937 rng(3);
  auto db = vdb::Connection::connect(dir.str());
  auto t = db->create_table("t", random_batch(4, 50, 0, rng));
  EXPECT_TRUE(t->list_indices().empty());
  t->create_scalar_index("page_id");
  t->create_scalar_index("page_id");  // replaces, does not duplicate
  auto idx = t->list_indices();
  ASSERT_EQ(idx.size(), 1u);
  EXPECT_EQ(idx[0].name, "page_id_idx");
  EXPECT_THAT(idx[0].columns, ElementsAre("page_id"));
  EXPECT_THAT(error_of([&] { t->create_scalar_index("nope"); }), HasSubstr("no column"));
  // Fifty separate deletes make fifty small changes, which gives compacting and pruning something
  // to clear away.
  for (int i = 0; i < 50; ++i) t->delete_where_equals("page_id", "p" + std::to_string(i));
  t->compact();
  t->prune();
  EXPECT_EQ(t->count_rows(), 0u);
  // file_size throws on a missing file, so the log must still exist and be empty, not merely be
  // gone.
  EXPECT_EQ(fs::file_size(fs::path(t->folder()) / "table.db-wal"), 0u) << "pruning drops the old page versions";
}

TEST(TableLifecycle, LongTextsRoundTripAndStayMatchable) {
  TempDir dir;
  auto db = vdb::Connection::connect(dir.str());
  std::string long_id(2000, 'x');
  // Every seventh character differs, so the id is long and repetitive without being a single
  // repeated letter.
  for (std::size_t i = 0; i < long_id.size(); i += 7) long_id[i] = 'y';
  auto batch = vdb::RecordBatch::make(
      schema_of(2), {vdb::Utf8Array{{long_id, "短"}}, vdb::UInt32Array{{1, 2}}, vdb::FixedSizeListArray{2, {0, 0, 1, 1}}});
  auto t = db->create_table("t", batch);
  // The squared distances are 0 and 2, so the order of the two hits is fixed and can be checked by
  // position.
  auto hits = t->nearest({0, 0}, 10);
  ASSERT_EQ(hits.num_rows(), 2u);
  EXPECT_EQ(std::get<vdb::Utf8Array>(hits.column(0)).values[0], long_id);
  EXPECT_EQ(std::get<vdb::Utf8Array>(hits.column(0)).values[1], "短");
  // The delete must match on the full 2000-character text, in whatever form the table stores it.
  EXPECT_EQ(t->delete_where_equals("page_id", long_id), 1u);
  EXPECT_EQ(t->count_rows(), 1u);
}

// ---- exactness --------------------------------------------------------------------------

struct Ref {
  std::size_t row;
  double d;
};

// Brute-force answer to compare the engine with: scores every row of the flat matrix and sorts by
// distance. For rows (0,0) and (3,4) with the query (0,0) it gives row 0 at 0 and row 1 at 25.
std::vector<Ref> reference(const std::vector<float>& m, std::size_t dim, const std::vector<float>& q) {
  std::vector<Ref> out;
  for (std::size_t r = 0; r * dim < m.size(); ++r) {
    double s = 0;
    for (std::size_t i = 0; i < dim; ++i) {
      // Widening before the subtraction keeps float rounding out of the reference.
      double d = double(m[r * dim + i]) - double(q[i]);
      s += d * d;
    }
    out.push_back({r, s});
  }
  // A stable sort leaves equal distances in row order.
  std::stable_sort(out.begin(), out.end(), [](const Ref& a, const Ref& b) { return a.d < b.d; });
  return out;
}

TEST(ExactSearch, MatchesADoublePrecisionReference) {
  struct Case {
    std::int32_t dim;
    std::size_t rows;
    std::uint64_t k;
  } cases[] = {{1, 40, 5}, {7, 300, 10}, {16, 1000, 1}, {100, 2500, 25}, {1024, 3000, 10}, {33, 20, 1000}};
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "dim " << c.dim << " rows " << c.rows << " k " << c.k);
    TempDir dir;
    auto db = vdb::Connection::connect(dir.str());
    auto batch = random_batch(c.dim, c.rows, 0, rng);
    // Refers into batch, which therefore has to live as long as flat is read.
    const auto& flat = std::get<vdb::FixedSizeListArray>(batch.column(2)).values;
    auto t = db->create_table("t", batch);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> q(static_cast<std::size_t>(c.dim));
    for (auto& x : q) x = u(rng);

    auto ref = reference(flat, static_cast<std::size_t>(c.dim), q);
    auto got = t->nearest(q, c.k);
    // The last case asks for 1000 hits from 20 rows, so 20 are expected.
    const std::size_t want = std::min<std::size_t>(c.k, c.rows);
    ASSERT_EQ(got.num_rows(), want);
    ASSERT_EQ(got.schema().fields.back().name, "_distance");
    const auto& ns = std::get<vdb::UInt32Array>(got.column(1)).values;
    const auto& ds = std::get<vdb::Float32Array>(got.column(3)).values;
    const auto& vs = std::get<vdb::FixedSizeListArray>(got.column(2)).values;
    for (std::size_t i = 0; i < want; ++i) {
      // The tolerance grows with the distance, since float error does too: a distance of 300
      // allows 0.003, and anything below 1 allows 0.00001.
      const double tol = 1e-5 * std::max(1.0, ref[i].d);
      EXPECT_NEAR(ds[i], ref[i].d, tol) << "rank " << i;
      // The same row, unless two rows are closer together than float rounding can tell.
      if (ns[i] != ref[i].row) {
        // Looks up the exact distance of the row that was returned, so a swap passes only when
        // that row is as near as the one expected at this rank.
        double d_got = 0;
        for (auto& r : ref)
          if (r.row == ns[i]) d_got = r.d;
        EXPECT_NEAR(d_got, ref[i].d, tol) << "rank " << i << " holds another row than the reference";
      }
      // Every column of the hit is the stored row's.
      EXPECT_TRUE(std::equal(vs.begin() + static_cast<std::ptrdiff_t>(i * static_cast<std::size_t>(c.dim)),
                             vs.begin() + static_cast<std::ptrdiff_t>((i + 1) * static_cast<std::size_t>(c.dim)),
                             flat.begin() + static_cast<std::ptrdiff_t>(ns[i] * static_cast<std::size_t>(c.dim))));
      EXPECT_EQ(std::get<vdb::Utf8Array>(got.column(0)).values[i], "p" + std::to_string(ns[i]));
    }
    // The tolerance above would let two close neighbours come out reversed; the returned distances
    // themselves must still never decrease.
    for (std::size_t i = 1; i < want; ++i) EXPECT_LE(ds[i - 1], ds[i]);
  }
}

TEST(ExactSearch, EdgeQueries) {
  TempDir dir;
  auto db = vdb::Connection::connect(dir.str());
  const float inf = std::numeric_limits<float>::infinity();
  // The rows are a (inf, 0), b (3, 0) and c (1, 0), stored farthest first so that returning them
  // in stored order would fail.
  auto batch = vdb::RecordBatch::make(schema_of(2), {vdb::Utf8Array{{"a", "b", "c"}}, vdb::UInt32Array{{0, 1, 2}},
                                                     vdb::FixedSizeListArray{2, {inf, 0, 3, 0, 1, 0}}});
  auto t = db->create_table("t", batch);

  EXPECT_EQ(t->nearest({0, 0}, 0).num_rows(), 0u) << "topK 0 answers nothing";
  // The largest possible limit must be cut to the row count before it is used for any size, or it
  // would overflow.
  auto all = t->nearest({0, 0}, std::numeric_limits<std::uint64_t>::max());
  ASSERT_EQ(all.num_rows(), 3u) << "a limit above the table's size gives every row";
  EXPECT_THAT(std::get<vdb::Utf8Array>(all.column(0)).values, ElementsAre("c", "b", "a"));
  auto ds = std::get<vdb::Float32Array>(all.column(3)).values;
  // The values 1 and 9 are exact in float, so plain equality holds without a tolerance.
  EXPECT_EQ(ds[0], 1.0f);
  EXPECT_EQ(ds[1], 9.0f);
  EXPECT_TRUE(std::isinf(ds[2]));

  // A query holding +inf makes inf - inf = NaN for one row: NaN goes last.
  auto odd = t->nearest({inf, 0}, 3);
  // Rows b and c are at infinity here and a is at NaN. NaN compares false with everything, so an
  // ordering by plain less-than would not place it reliably.
  EXPECT_EQ(std::get<vdb::Utf8Array>(odd.column(0)).values.back(), "a");
  EXPECT_TRUE(std::isnan(std::get<vdb::Float32Array>(odd.column(3)).values.back()));

  EXPECT_THAT(error_of([&] { t->nearest({1, 2, 3}, 1); }),
              "query dimension 3 differs from table dimension 2");
}

// Each search asks for 100 hits, more than the table ever holds, so the number of hits is the
// number of rows the search can see.
TEST(ExactSearch, SeesEveryChangeOfTheTable) {
  TempDir dir;
  std::mt19937 rng(9);
  auto db = vdb::Connection::connect(dir.str());
  auto t = db->create_table("t", random_batch(4, 10, 0, rng));
  // Searching before the first change gets the vectors loaded, so a copy that missed a later add
  // or delete would show up in the next count.
  EXPECT_EQ(t->nearest({0, 0, 0, 0}, 100).num_rows(), 10u);
  t->add(random_batch(4, 5, 10, rng));
  EXPECT_EQ(t->nearest({0, 0, 0, 0}, 100).num_rows(), 15u);
  t->delete_where_equals("page_id", "p3");
  auto after = t->nearest({0, 0, 0, 0}, 100);
  EXPECT_EQ(after.num_rows(), 14u);
  auto ids = std::get<vdb::Utf8Array>(after.column(0)).values;
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "p3"), 0);
  // A second handle of the same folder (another connection) sees the same rows.
  auto other = vdb::Connection::connect(dir.str() + "/")->open_table("t");
  // The trailing slash above spells the same folder in another way; both spellings must lead to
  // the current rows.
  EXPECT_EQ(other->nearest({0, 0, 0, 0}, 100).num_rows(), 14u);
}

TEST(ExactSearch, AColdOpenOfALargeTableHoldsEveryRowOnce) {
  // Large enough to be read in several parallel parts, split by rid. Runs of deleted rows leave gaps
  // in the rids, so the parts' borders fall on gaps and on rows, and a table with few rows left
  // between far-apart rids has parts that hold nothing; a part that miscounted its share would
  // misplace or drop rows.
  struct Case {
    const char* name;
    std::function<bool(std::uint32_t)> deleted;
  };
  // Each rule takes a row number from 0 to 22999 and says whether that row is deleted. The last
  // one keeps only 7, 5007, 10007, 15007 and 20007.
  const std::vector<Case> cases = {
      {"gaps inside", [](std::uint32_t n) { return (n >= 4000 && n < 4400) || (n < 23000 && n % 997 == 0); }},
      {"no gaps", [](std::uint32_t) { return false; }},
      {"only the first rows deleted", [](std::uint32_t n) { return n < 1500; }},
      {"only the last rows deleted", [](std::uint32_t n) { return n >= 21000; }},
      {"a few rows left far apart", [](std::uint32_t n) { return n % 5000 != 7; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::mt19937 rng(11);
    auto db = vdb::Connection::connect(dir.str());
    // The rows to delete carry the page id "gone", so one delete takes them all.
    auto marked = [&](vdb::RecordBatch b) {
      // The ids are copied because they are rewritten; the numbers and vectors go into the new
      // batch unchanged.
      auto ids = std::get<vdb::Utf8Array>(b.column(0));
      const auto& ns = std::get<vdb::UInt32Array>(b.column(1));
      for (std::size_t i = 0; i < ids.values.size(); ++i)
        if (c.deleted(ns.values[i])) ids.values[i] = "gone";
      return vdb::RecordBatch::make(schema_of(3), {ids, ns, b.column(2)});
    };
    auto first = random_batch(3, 20000, 0, rng);
    auto t = db->create_table("t", marked(first));
    // Numbering continues at 20000, so n equals the insertion position over both batches and the
    // vector of row n starts at flat[n * 3].
    auto later = random_batch(3, 3000, 20000, rng);
    t->add(marked(later));
    std::vector<float> flat = std::get<vdb::FixedSizeListArray>(first.column(2)).values;
    const auto& more = std::get<vdb::FixedSizeListArray>(later.column(2)).values;
    flat.insert(flat.end(), more.begin(), more.end());
    std::set<std::uint32_t> gone;
    for (std::uint32_t n = 0; n < 23000; ++n)
      if (c.deleted(n)) gone.insert(n);
    // With no rows marked, the delete must report 0, which is also the size of the empty set.
    ASSERT_EQ(t->delete_where_equals("page_id", "gone"), gone.size());

    t.reset();
    // Drops the matrix kept in memory for this folder; otherwise the open below could reuse it and
    // the parallel load would go untested.
    vdb::forget_matrix(dir.str() + "/t" + vdb::kTableSuffix);
    auto cold = vdb::Connection::connect(dir.str())->open_table("t");
    // The limit is 1,048,576, well above 23,000, so every surviving row has to come back.
    auto all = cold->nearest({0, 0, 0}, 1u << 20);
    ASSERT_EQ(all.num_rows(), 23000u - gone.size());
    const auto& ns = std::get<vdb::UInt32Array>(all.column(1)).values;
    const auto& vs = std::get<vdb::FixedSizeListArray>(all.column(2)).values;
    const auto& ds = std::get<vdb::Float32Array>(all.column(3)).values;
    // The count is already right, so once no row repeats and none is a deleted one, every
    // surviving row is present exactly once.
    std::set<std::uint32_t> seen;
    for (std::size_t i = 0; i < ns.size(); ++i) {
      ASSERT_TRUE(seen.insert(ns[i]).second) << "row " << ns[i] << " twice";
      ASSERT_FALSE(gone.count(ns[i])) << "deleted row " << ns[i];
      const float* want = flat.data() + std::size_t{ns[i]} * 3;
      ASSERT_TRUE(std::equal(want, want + 3, vs.begin() + static_cast<std::ptrdiff_t>(i * 3))) << "row " << ns[i];
      // The distance is computed from the loaded matrix: it matches the stored vector.
      EXPECT_NEAR(ds[i], want[0] * want[0] + want[1] * want[1] + want[2] * want[2], 1e-5) << "row " << ns[i];
    }
  }
}

TEST(ExactSearch, TheFirstSearchOfAColdOpenEqualsAPlainScan) {
  // The first search after a cold open is scored while the rows load, part by part. Its hits must
  // be exactly those of scanning the loaded matrix: the same rows, distances and order, ties
  // broken by row across the parts' borders, after deleted and replaced rows left gaps in the rids.
  const std::int32_t dim = 64;  // 11,900 rows of 64 floats over 12,100 rids: several load parts
  TempDir dir;
  std::mt19937 rng(21);
  auto db = vdb::Connection::connect(dir.str());
  auto grouped = [&](vdb::RecordBatch b) {  // page ids of 100 rows each, so a page can be replaced
    auto ids = std::get<vdb::Utf8Array>(b.column(0));
    const auto& ns = std::get<vdb::UInt32Array>(b.column(1));
    // Integer division puts rows 3000 to 3099 on page g30.
    for (std::size_t i = 0; i < ids.values.size(); ++i) ids.values[i] = "g" + std::to_string(ns.values[i] / 100);
    return vdb::RecordBatch::make(schema_of(dim), {ids, ns, b.column(2)});
  };
  auto first = grouped(random_batch(dim, 12000, 0, rng));
  auto t = db->create_table("t", first);
  std::vector<float> flat = std::get<vdb::FixedSizeListArray>(first.column(2)).values;
  // Copies the original vector of row n out of flat, which stays as first generated even after the
  // table changes.
  auto vec = [&](std::uint32_t n) { return std::vector<float>(flat.begin() + n * dim, flat.begin() + (n + 1) * dim); };
  // Removes rows 700 to 799 and leaves a gap early in the rids.
  ASSERT_EQ(t->delete_where_equals("page_id", "g7"), 100u);
  // Page g30 comes back as 100 new rows at the end; the first is a copy of row 0 and the second of
  // row 2420, the first of the second part when five parts of 2,420 rids are read, so equal
  // distances fall in different parts.
  auto fresh = random_batch(dim, 100, 3000, rng);
  // Edited as a copy, from which a new batch is then built, since the two planted vectors must be
  // in place before the replace.
  auto again_list = std::get<vdb::FixedSizeListArray>(fresh.column(2));
  auto& again_vecs = again_list.values;
  const auto copy0 = vec(0), copy_border = vec(2420);
  std::copy(copy0.begin(), copy0.end(), again_vecs.begin());
  std::copy(copy_border.begin(), copy_border.end(), again_vecs.begin() + dim);
  auto again = vdb::RecordBatch::make(schema_of(dim), {fresh.column(0), fresh.column(1), again_list});
  // The fresh rows are numbered 3000 to 3099, so grouping gives them the id g30 again and they
  // take the place of the old page.
  t->replace_where_equals("page_id", "g30", grouped(again));

  // The live rows in rid order, as the matrix holds them.
  std::vector<std::uint32_t> live_n;
  std::vector<float> live;
  for (std::uint32_t n = 0; n < 12000; ++n) {
    // Page 7 was deleted and page 30 now sits at the end, so this loop keeps 11,800 rows and the
    // fresh hundred make 11,900.
    if (n / 100 == 7 || n / 100 == 30) continue;
    live_n.push_back(n);
    live.insert(live.end(), flat.begin() + n * dim, flat.begin() + (n + 1) * dim);
  }
  for (std::uint32_t i = 0; i < 100; ++i) live_n.push_back(3000 + i);
  live.insert(live.end(), again_vecs.begin(), again_vecs.end());

  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> random_query(dim);
  for (auto& x : random_query) x = u(rng);
  // A query equal to a planted vector finds both the original and its copy at distance 0, which
  // forces a tie between rows from different load parts.
  const std::vector<std::pair<const char*, std::vector<float>>> queries = {
      {"random", random_query}, {"row 0 and its copy", copy0}, {"a row on a border and its copy", copy_border},
      {"the last row of the first part", vec(2419)}};
  const std::string table_dir = dir.str() + "/t" + vdb::kTableSuffix;
  for (const auto& [what, q] : queries) {
    // With k 1, only the earlier row of a tied pair may be returned; 20000 is more than the 11,900
    // rows and asks for all of them.
    for (std::uint64_t k : {1u, 2u, 10u, 3000u, 20000u}) {
      SCOPED_TRACE(std::string(what) + ", k " + std::to_string(k));
      // Every combination needs its own cold start, because one search is enough to leave the
      // matrix loaded. The handle goes first, then the matrix.
      t.reset();
      vdb::forget_matrix(table_dir);
      t = vdb::Connection::connect(dir.str())->open_table("t");
      // The first call is scored during loading and the second from the finished matrix; both are
      // held to the same expected lists.
      auto cold = t->nearest(q, k);
      auto warm = t->nearest(q, k);
      auto plain = vdb::nearest_rows(live.data(), live_n.size(), dim, q.data(), k, 1);
      std::vector<std::uint32_t> want_n;
      std::vector<float> want_d;
      for (const auto& h : plain) {
        // The scan reports positions in live, which live_n turns back into row numbers: position
        // 700 is row 800, because page 7 is gone.
        want_n.push_back(live_n[h.row]);
        want_d.push_back(h.distance);
      }
      // Rows and distances are compared for exact equality, so scoring while loading must round
      // just as the plain scan does.
      EXPECT_EQ(std::get<vdb::UInt32Array>(cold.column(1)).values, want_n);
      EXPECT_EQ(std::get<vdb::Float32Array>(cold.column(3)).values, want_d);
      EXPECT_EQ(std::get<vdb::UInt32Array>(warm.column(1)).values, want_n);
      EXPECT_EQ(std::get<vdb::Float32Array>(warm.column(3)).values, want_d);
    }
  }
}

TEST(ScanKernel, AgreesWithScalarArithmeticForEveryTailLength) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-2, 2);
  // Lengths 1 to 70 cover short vectors as well as whole blocks followed by a remainder; 37, for
  // example, is 32 plus 5.
  for (std::size_t dim = 1; dim <= 70; ++dim) {
    std::vector<float> m(dim * 3), q(dim), out(3);
    for (auto& x : m) x = u(rng);
    for (auto& x : q) x = u(rng);
    vdb::squared_l2_rows(m.data(), 3, dim, q.data(), out.data());
    for (std::size_t r = 0; r < 3; ++r) {
      double s = 0;
      // The difference is taken in float, as the inputs are, and only the squares are summed in
      // double; the tolerance covers the kernel's own rounding.
      for (std::size_t i = 0; i < dim; ++i) s += double(m[r * dim + i] - q[i]) * double(m[r * dim + i] - q[i]);
      EXPECT_NEAR(out[r], s, 1e-4 * std::max(1.0, s)) << "dim " << dim;
    }
  }
}

TEST(ScanKernel, ParallelScanEqualsSingleThreaded) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> u(-1, 1);
  const std::size_t rows = 20000, dim = 64;
  std::vector<float> m(rows * dim), q(dim);
  for (auto& x : m) x = u(rng);
  for (auto& x : q) x = u(rng);
  auto one = vdb::nearest_rows(m.data(), rows, dim, q.data(), 50, 1);
  // Same scan with 8 threads instead of 1. Splitting the rows must change neither a distance nor
  // which row wins a tie, hence the exact comparisons.
  auto many = vdb::nearest_rows(m.data(), rows, dim, q.data(), 50, 8);
  ASSERT_EQ(one.size(), 50u);
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(one[i].row, many[i].row);
    EXPECT_EQ(one[i].distance, many[i].distance);
  }
}

// ---- codec ------------------------------------------------------------------------------

TEST(Codec, VectorsAndTextsRoundTrip) {
  std::vector<std::vector<float>> cases = {
      {},
      {1.0f},
      {0.0f, -0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
       std::numeric_limits<float>::denorm_min(), 3.5f},
      std::vector<float>(1024, 0.25f),  // compresses
  };
  std::mt19937 rng(5);
  std::normal_distribution<float> n(0, 0.03f);
  // Values this close to zero share few exponents, so their high bytes repeat and the byte planes
  // have something to compress.
  std::vector<float> embedding(1536);
  for (auto& x : embedding) x = n(rng);
  cases.push_back(embedding);
  // Compressed lengths that end between whole steps of the planes' weave, and one short of a step.
  for (std::size_t len : {1027u, 1039u, 15u}) {
    std::vector<float> v(len);
    // Fifteen random floats may not shrink, while a constant repeats within each byte plane. The
    // longer sizes leave remainders: 1027 is 64 times 16 plus 3.
    for (auto& x : v) x = len < 16 ? 0.5f : n(rng);
    cases.push_back(v);
  }
  for (const auto& v : cases) {
    auto blob = vdb::codec::encode_vector(v.data(), v.size());
    std::vector<float> back(v.size());
    vdb::codec::decode_vector(blob, back.data(), back.size());
    // Compares bits rather than values, because -0.0 equals 0.0 and a lost sign would pass. The
    // empty vector is skipped since its data pointer may be null.
    EXPECT_TRUE(v.empty() || std::memcmp(back.data(), v.data(), v.size() * 4) == 0) << "size " << v.size();
  }
  auto blob = vdb::codec::encode_vector(embedding.data(), embedding.size());
  EXPECT_LT(blob.size(), embedding.size() * 4) << "byte planes of a real-looking embedding compress";
  // One float fewer than was encoded: a length that does not match has to be refused, not cut
  // short or written past the end.
  std::vector<float> out(1535);
  EXPECT_THROW(vdb::codec::decode_vector(blob, out.data(), out.size()), vdb::Error);
  EXPECT_THROW(vdb::codec::decode_vector(blob.substr(0, blob.size() / 2), out.data(), out.size()), vdb::Error);

  std::string text;
  for (int i = 0; i < 200; ++i) text += "第" + std::to_string(i) + "章，林风走进山门。";
  std::string frame;
  ASSERT_TRUE(vdb::codec::compress_text(text, frame));
  EXPECT_LT(frame.size(), text.size());
  EXPECT_EQ(vdb::codec::decompress_text(frame), text);
  // The frame is decoded again in the turns below, so a refused compression must leave the earlier
  // contents in place.
  EXPECT_FALSE(vdb::codec::compress_text("short", frame));
  EXPECT_THROW(vdb::codec::decompress_text("garbage"), vdb::Error);

  // Texts are decompressed one after another on the same thread: a frame cut off midway between
  // them leaves nothing behind that spoils the next one, long or short.
  std::string longer;
  for (int i = 0; i < 3000; ++i) longer += "夜色里长老说：" + std::to_string(i * 7) + "。";
  std::string long_frame;
  ASSERT_TRUE(vdb::codec::compress_text(longer, long_frame));
  // A null pointer marks a frame that was cut and must throw. Each cut frame is followed by a
  // whole one, so leftover decoder state would spoil a turn that should succeed.
  const std::vector<std::pair<std::string, const std::string*>> turns = {
      {long_frame, &longer},
      {frame, &text},
      {long_frame.substr(0, long_frame.size() - 9), nullptr},
      {frame, &text},
      {long_frame.substr(0, long_frame.size() / 2), nullptr},
      {long_frame, &longer},
  };
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const auto& [input, want] = turns[i];
    if (want)
      EXPECT_EQ(vdb::codec::decompress_text(input), *want) << "turn " << i;
    else
      EXPECT_THROW(vdb::codec::decompress_text(input), vdb::Error) << "turn " << i;
  }
}

TEST(RecordBatchAssembly, RefusesColumnsThatDoNotFit) {
  // Four floats in lists of two make two vectors, against one id and one number.
  EXPECT_THAT(error_of([] {
                vdb::RecordBatch::make(schema_of(2), {vdb::Utf8Array{{"a"}}, vdb::UInt32Array{{1}},
                                                      vdb::FixedSizeListArray{2, {1, 2, 3, 4}}});
              }),
              HasSubstr("all columns in a record batch must have the same length"));
  // The types are checked against the schema by position: the second field, n, expects unsigned
  // integers and is given text.
  EXPECT_THAT(error_of([] {
                vdb::RecordBatch::make(schema_of(2), {vdb::Utf8Array{{"a"}}, vdb::Utf8Array{{"b"}},
                                                      vdb::FixedSizeListArray{2, {1, 2}}});
              }),
              HasSubstr("column `n` holds Utf8 values"));
  // Three floats cannot be divided into lists of two, so this is refused even though the other
  // columns agree.
  EXPECT_THAT(error_of([] {
                vdb::RecordBatch::make(schema_of(2), {vdb::Utf8Array{{"a"}}, vdb::UInt32Array{{1}},
                                                      vdb::FixedSizeListArray{2, {1, 2, 3}}});
              }),
              HasSubstr("not a whole number of lists"));
  EXPECT_THAT(error_of([] { vdb::RecordBatch::make(schema_of(2), {vdb::Utf8Array{{"a"}}}); }),
              HasSubstr("3 fields but 1 columns"));
}

}  // namespace
