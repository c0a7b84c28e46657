// Vector index benchmark: exact top-10 search against FAISS IndexFlatL2 on the same data and
// thread count, upsert throughput of 1,000-chunk pages, size on disk and the first search
// after opening. Run by hand (make bench); not part of the tests.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "commands/vectorstore/storage.hpp"
#include "commands/vectorstore/work.hpp"
#include "vectordb/database.hpp"
#include "vectordb/l2_scan.hpp"

#ifdef KAVI_HAVE_FAISS
#include <faiss/IndexFlat.h>
extern "C" void omp_set_num_threads(int);
#endif

namespace fs = std::filesystem;
namespace vs = kavi::vectorstore;
namespace vdb = kavi::vectordb;
using Clock = std::chrono::steady_clock;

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

// Every file of a folder read whole in 8 MiB slices, as a program that only wants the bytes would.
std::uint64_t read_folder(const fs::path& p) {
  std::vector<char> buf(8u << 20);
  std::uint64_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(p)) {
    if (!e.is_regular_file()) continue;
    std::FILE* f = std::fopen(e.path().c_str(), "rb");
    if (!f) continue;
    std::setvbuf(f, nullptr, _IONBF, 0);
    for (std::size_t got; (got = std::fread(buf.data(), 1, buf.size(), f)) > 0;) n += got;
    std::fclose(f);
  }
  return n;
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

  std::vector<std::vector<float>> queries(30, std::vector<float>(dim));
  for (auto& q : queries)
    for (auto& x : q) x = u(rng);

  // The cold open against reading the table's files whole (from the page cache, as the open reads
  // them), each the median of three.
  std::vector<double> opens, reads;
  for (int round = 0; round < 3; ++round) {
    table.reset();
    vdb::forget_matrix(vs::vector_table_dir(project, vs::kChunkTable));
    t0 = Clock::now();
    table = db->open_table(vs::kChunkTable);
    table->nearest(queries[0], 10, threads);
    opens.push_back(ms_since(t0));
    t0 = Clock::now();
    const auto bytes = read_folder(table->folder());
    reads.push_back(ms_since(t0));
    if (bytes != disk) std::printf("(read %llu bytes of %llu)\n", static_cast<unsigned long long>(bytes),
                                   static_cast<unsigned long long>(disk));
  }
  std::printf("cold open: first search after opening %.1f ms; reading its %.1f MiB %.1f ms; ratio %.2f (target <= 2)\n",
              median(opens), disk / 1048576.0, median(reads), median(opens) / median(reads));

  std::vector<double> ours, scan;
  for (const auto& q : queries) {
    auto t = Clock::now();
    auto hits = table->nearest(q, 10, threads);
    ours.push_back(ms_since(t));
  }
  for (const auto& q : queries) {
    auto t = Clock::now();
    auto hits = vdb::nearest_rows(data.data(), rows, dim, q.data(), 10, threads);
    scan.push_back(ms_since(t));
  }
  std::printf("top-10 search: %.2f ms median (table search with row fetch), %.2f ms (scan alone)\n", median(ours),
              median(scan));

#ifdef KAVI_HAVE_FAISS
  omp_set_num_threads(static_cast<int>(threads));
  faiss::IndexFlatL2 index(static_cast<faiss::Index::idx_t>(dim));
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
  std::printf("FAISS IndexFlatL2: %.2f ms median; ratio ours/FAISS = %.2f× (table search), %.2f× (scan); "
              "same top-10 rows: %zu of %zu\n",
              median(theirs), median(ours) / median(theirs), median(scan) / median(theirs), agree,
              queries.size() * 10);
#else
  std::printf("FAISS not available at build time (install libfaiss-dev): no ratio\n");
#endif
  std::error_code ec;
  fs::remove_all(project, ec);
}

}  // namespace

int main() {
  const std::size_t threads = vdb::default_scan_threads();
  run(25000, 1024, threads);
  run(100000, 1024, threads);
  return 0;
}
