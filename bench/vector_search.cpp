// Vector index benchmark: exact top-10 search against FAISS on the same data and the same threads
// (IndexShards of one IndexFlatL2 per scan thread, each shard on its own thread) and against a plain
// parallel read of the same vector bytes (the floor a scan cannot beat), upsert throughput of
// 1,000-chunk pages, size on disk and the first search after opening against reading the table's
// files.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "bench_kit.hpp"
#include "commands/vectorstore/storage.hpp"
#include "commands/vectorstore/work.hpp"
#include "vectordb/database.hpp"
#include "vectordb/l2_scan.hpp"

#ifdef KAVI_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/IndexShards.h>
extern "C" void omp_set_num_threads(int);
#endif

namespace fs = std::filesystem;
namespace vs = kavi::vectorstore;
namespace vdb = kavi::vectordb;
using Clock = std::chrono::steady_clock;
using kavi::bench::figure;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::uint64_t folder_bytes(const fs::path& p) {
  std::uint64_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(p))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// Every file of a folder read whole, as a program that only wants the bytes would, on as many
// threads as the open loads with: each thread reads its share of each file in 1 MiB slices into a
// buffer of its own. Read on one thread, the peer took 4–5 times as long as on the eight the open
// uses, which made the open look cheap.
std::uint64_t read_folder(const fs::path& p, std::size_t threads) {
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (auto& e : fs::recursive_directory_iterator(p))
    if (e.is_regular_file()) files.emplace_back(e.path().string(), e.file_size());
  constexpr std::uint64_t kSlice = 1u << 20;
  std::vector<std::uint64_t> got(threads);
  vdb::parallel_for(threads, threads, [&](std::size_t t) {
    // Not zeroed first: filling it with zeros would be work the open does not do.
    std::unique_ptr<char[]> buf(new char[kSlice]);
    for (const auto& [path, size] : files) {
      const std::uint64_t from = size * t / threads, to = size * (t + 1) / threads;
      if (from == to) continue;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      for (std::uint64_t at = from; at < to;) {
        const ssize_t n = ::pread(fd, buf.get(), std::min(kSlice, to - at), static_cast<off_t>(at));
        if (n <= 0) break;
        at += static_cast<std::uint64_t>(n);
        got[t] += static_cast<std::uint64_t>(n);
      }
      ::close(fd);
    }
  });
  std::uint64_t n = 0;
  for (auto g : got) n += g;
  return n;
}

// Every byte of the matrix read once on `threads` threads, nothing computed but an XOR to keep the
// reads: what any exact scan of these vectors must at least do.
std::uint64_t plain_read(const float* data, std::size_t floats, std::size_t threads) {
  const std::size_t words = floats / 2;
  std::vector<std::uint64_t> parts(threads);
  vdb::parallel_for(threads, threads, [&](std::size_t t) {
    const std::size_t from = words * t / threads, to = words * (t + 1) / threads;
    std::uint64_t acc[4] = {0, 0, 0, 0};
    const char* base = reinterpret_cast<const char*>(data);
    std::size_t i = from;
    for (; i + 4 <= to; i += 4)
      for (int k = 0; k < 4; ++k) {
        std::uint64_t w;
        std::memcpy(&w, base + (i + k) * 8, 8);
        acc[k] ^= w;
      }
    for (; i < to; ++i) {
      std::uint64_t w;
      std::memcpy(&w, base + i * 8, 8);
      acc[0] ^= w;
    }
    parts[t] = acc[0] ^ acc[1] ^ acc[2] ^ acc[3];
  });
  std::uint64_t all = 0;
  for (auto p : parts) all ^= p;
  return all;
}

std::string chunk_text(std::mt19937& rng) {
  static const char* words[] = {"林风", "走进", "山门", "师父", "剑光", "夜色", "长老", "秘境", "灵气", "，", "。", "他说"};
  std::uniform_int_distribution<int> w(0, 11);
  std::string s;
  for (int i = 0; i < 120; ++i) s += words[w(rng)];
  return s;
}

void run(std::size_t rows, std::size_t dim, std::size_t threads) {
  std::printf("\n== %zu vectors × %zu dims, %zu threads\n", rows, dim, threads);
  std::string tmpl = (fs::temp_directory_path() / "kavi-bench-XXXXXX").string();
  const std::string project = mkdtemp(tmpl.data());
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> data(rows * dim);
  for (auto& x : data) x = u(rng);

  // Upsert in pages of 1,000 chunks, as the command does it.
  const std::size_t page = 1000;
  std::uint64_t text_bytes = 0;
  auto t0 = Clock::now();
  for (std::size_t first = 0; first < rows; first += page) {
    vs::ChunkUpsertList list;
    const std::size_t n = std::min(page, rows - first);
    for (std::size_t i = 0; i < n; ++i) {
      vs::ChunkRow r;
      r.chunk_index = static_cast<std::uint32_t>(i);
      r.chunk_text = chunk_text(rng);
      r.heading_path = "第一卷 / 第" + std::to_string(first / page + 1) + "章";
      text_bytes += r.chunk_text.size() + r.heading_path.size();
      r.offset = i * dim;
      r.length = dim;
      list.rows.push_back(std::move(r));
    }
    list.values.assign(data.begin() + static_cast<std::ptrdiff_t>(first * dim),
                       data.begin() + static_cast<std::ptrdiff_t>((first + n) * dim));
    vs::upsert_chunks(project, "pages/p" + std::to_string(first / page), std::move(list));
  }
  double upsert_ms = ms_since(t0);
  std::printf("upsert: %zu pages of %zu chunks in %.0f ms = %.0f chunks/s (%.1f ms per page)\n", rows / page, page,
              upsert_ms, rows / (upsert_ms / 1000.0), upsert_ms / static_cast<double>(rows / page));

  auto db = vdb::Connection::connect(vs::vector_db_path(project));
  auto table = db->open_table(vs::kChunkTable);
  vs::prune_chunk_table(*table);
  const double raw = static_cast<double>(rows * dim * 4);
  const auto disk = folder_bytes(table->folder());
  std::printf("disk: %.1f MiB for %.1f MiB of float32 vectors (%.2f×) and %.1f MiB of texts\n", disk / 1048576.0,
              raw / 1048576.0, disk / raw, text_bytes / 1048576.0);

  std::vector<std::vector<float>> queries(kavi::bench::sized(30, 5), std::vector<float>(dim));
  for (auto& q : queries)
    for (auto& x : q) x = u(rng);

  // The cold open against reading the table's files whole on the same threads (from the page
  // cache, as the open reads them), each the median of seven taken in turn: of three, one slow
  // turn of the shared machine on either side moved the ratio by half.
  std::vector<double> opens, reads;
  for (int round = 0, rounds = kavi::bench::sized(7, 1); round < rounds; ++round) {
    table.reset();
    vdb::forget_matrix(vs::vector_table_dir(project, vs::kChunkTable));
    t0 = Clock::now();
    table = db->open_table(vs::kChunkTable);
    table->nearest(queries[0], 10, threads);
    opens.push_back(ms_since(t0));
    t0 = Clock::now();
    const auto bytes = read_folder(table->folder(), threads);
    reads.push_back(ms_since(t0));
    if (bytes != disk) std::printf("(read %llu bytes of %llu)\n", static_cast<unsigned long long>(bytes),
                                   static_cast<unsigned long long>(disk));
  }
  std::printf("cold open: first search after opening %.1f ms; reading its %.1f MiB on %zu threads %.1f ms; ratio %.2f "
              "(target <= 2)\n",
              median(opens), disk / 1048576.0, threads, median(reads), median(opens) / median(reads));
  const std::string size = std::to_string(rows / 1000) + "k";
  figure(("vector cold open " + size).c_str(), median(opens) / median(reads),
         "reading the table's files whole, same threads", "<= 2");

  // The three take turns query by query, so a busy stretch of the shared machine falls on all of
  // them alike instead of on whichever ran through it.
  std::vector<double> ours, scan, floor;
  std::uint64_t sink = 0;
  for (const auto& q : queries) {
    auto t = Clock::now();
    auto hits = table->nearest(q, 10, threads);
    ours.push_back(ms_since(t));
    t = Clock::now();
    auto bare = vdb::nearest_rows(data.data(), rows, dim, q.data(), 10, threads);
    scan.push_back(ms_since(t));
    t = Clock::now();
    sink ^= plain_read(data.data(), data.size(), threads);
    floor.push_back(ms_since(t));
  }
  std::printf("top-10 search: %.2f ms median (table search with row fetch), %.2f ms (scan alone); "
              "a plain read of the %.0f MiB on %zu threads %.2f ms (%s)\n",
              median(ours), median(scan), raw / 1048576.0, threads, median(floor), sink == 42 ? "!" : "floor");
  figure(("vector search " + size + " vs plain read").c_str(), median(ours) / median(floor),
         "a plain parallel read of the same vector bytes", "<= 1.2");

#ifdef KAVI_HAVE_FAISS
  // FAISS on the same threads the way it does it: one flat shard per thread, each searched on a
  // thread of its own, the shards' hits merged; OpenMP inside a shard would add threads of its own.
  omp_set_num_threads(1);
  faiss::IndexShards index(static_cast<faiss::Index::idx_t>(dim), /*threaded=*/true, /*successive_ids=*/true);
  std::vector<std::unique_ptr<faiss::IndexFlatL2>> shards;
  for (std::size_t t = 0; t < threads; ++t) {
    shards.push_back(std::make_unique<faiss::IndexFlatL2>(static_cast<faiss::Index::idx_t>(dim)));
    index.add_shard(shards.back().get());
  }
  index.add(static_cast<faiss::Index::idx_t>(rows), data.data());
  std::vector<double> theirs;
  std::size_t agree = 0;
  for (const auto& q : queries) {
    std::vector<float> d(10);
    std::vector<faiss::Index::idx_t> ids(10);
    auto t = Clock::now();
    index.search(1, q.data(), 10, d.data(), ids.data());
    theirs.push_back(ms_since(t));
    auto mine = vdb::nearest_rows(data.data(), rows, dim, q.data(), 10, threads);
    for (std::size_t i = 0; i < 10; ++i) agree += mine[i].row == static_cast<std::size_t>(ids[i]);
  }
  std::printf("FAISS IndexShards of %zu IndexFlatL2: %.2f ms median; ratio ours/FAISS = %.2f× (table search), %.2f× (scan); "
              "same top-10 rows: %zu of %zu\n",
              threads, median(theirs), median(ours) / median(theirs), median(scan) / median(theirs), agree,
              queries.size() * 10);
  figure(("vector search " + size + " vs FAISS").c_str(), median(ours) / median(theirs),
         "FAISS IndexShards of IndexFlatL2, same threads, same top-10", "<= 1");
  if (agree != queries.size() * 10) std::printf("the top-10 rows differ from FAISS's\n");
#else
  std::printf("FAISS not available at build time (install libfaiss-dev): no ratio\n");
#endif
  std::error_code ec;
  fs::remove_all(project, ec);
}

}  // namespace

int main() {
  const std::size_t threads = vdb::default_scan_threads();
  if (kavi::bench::smoke()) {
    run(2000, 128, threads);
    return 0;
  }
  run(25000, 1024, threads);
  run(100000, 1024, threads);
  return 0;
}
