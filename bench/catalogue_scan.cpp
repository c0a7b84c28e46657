// The project catalogue on a web-novel-sized project, against reading the same files with `cat`:
//   a generated novel of 2,000 chapters × 2,500 characters, one 300,000-character chapter and
//   10,000 linked knowledge pages with front matter;
//   the cold scan (no persisted catalogue: every file read, its facts computed) against
//   `cat` of the same Markdown files (target: at most 1.5×);
//   the warm open (a freshly started program's first snapshot from the persisted catalogue,
//   nothing changed: no file read) and a 20-chapter / 100-page novel's warm open beside it;
//   the snapshot answer's JSON text.
// Each is timed with the files in the page cache, best of five runs. The corpus lives in a
// temporary folder that is removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include <unistd.h>

#include "bench_kit.hpp"
#include "commands/catalogue/cache_file.hpp"
#include "commands/catalogue/catalogues.hpp"
#include "commands/catalogue/project_catalogue.hpp"
#include "commands/catalogue/scan.hpp"

namespace {

namespace stdfs = std::filesystem;
using kavi::catalogue::Catalogues;
using kavi::catalogue::CatalogueOptions;
using kavi::catalogue::ProjectCatalogue;

double best_seconds(const std::function<void()>& run, int rounds = kavi::bench::sized(5, 1)) {
  run();  // warm the caches
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// A few thousand common characters, so the text is real three-byte UTF-8.
std::string han_text(std::mt19937& rng, std::size_t chars) {
  static const char32_t kFirst = 0x4E00;
  std::uniform_int_distribution<int> pick(0, 3000);
  std::string out;
  out.reserve(chars * 3 + chars / 40);
  for (std::size_t i = 0; i < chars; ++i) {
    if (i % 120 == 0 && i) out += "\n\n\xE3\x80\x80\xE3\x80\x80";  // a paragraph with its full-width indent
    char32_t c = kFirst + static_cast<char32_t>(pick(rng));
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

void write(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void make_novel(const stdfs::path& root, int chapters, int pages, bool long_chapter) {
  std::mt19937 rng(42);
  write(root / "schema.md", "# schema\n");
  for (int i = 1; i <= chapters; ++i) {
    std::string name = "第" + std::to_string(i) + "章-标题" + std::to_string(i);
    std::string text = "---\ntitle: \"" + name + "\"\nchapter_number: " + std::to_string(i) +
                       "\nchapter_status: draft\n---\n# " + name + "\n\n" + han_text(rng, 2500) + "\n";
    write(root / "KZ" / "chapters" / ("卷" + std::to_string((i - 1) / 200 + 1)) / (name + ".md"), text);
  }
  if (long_chapter)
    write(root / "KZ" / "chapters" / "长章.md", "---\ntitle: 长章\n---\n# 长章\n" + han_text(rng, 300000));
  const char* kinds[] = {"人物", "地点", "物品", "势力", "概念"};
  std::uniform_int_distribution<int> other(0, std::max(0, pages - 1));
  for (int i = 0; i < pages; ++i) {
    std::string kind = kinds[i % 5];
    std::string text = "---\ntitle: " + kind + std::to_string(i) + "\ntype: entity\ntags: [" + kind +
                       ", 设定]\naliases:\n  - 别名" + std::to_string(i) + "\nsources: [raw/source-" +
                       std::to_string(i % 50) + ".md]\n---\n# " + kind + std::to_string(i) + "\n\n" + han_text(rng, 200) +
                       "\n\n";
    for (int k = 0; k < 3; ++k) {
      int j = other(rng);
      text += "- [[" + std::string(kinds[j % 5]) + std::to_string(j) + "]] — 相关\n";
    }
    text += "见 [[" + std::string(kinds[(i + 1) % 5]) + std::to_string((i + 1) % std::max(1, pages)) + "]]。\n";
    write(root / "KZ" / kind / (kind + std::to_string(i) + ".md"), text);
  }
}

CatalogueOptions options(const stdfs::path& cache) {
  CatalogueOptions o;
  o.cache_dir = cache;
  o.persist_delay = std::chrono::milliseconds(0);
  return o;
}

}  // namespace

int main() {
  std::string tmpl = (stdfs::temp_directory_path() / "kavi-bench-catalogue-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const stdfs::path base = tmpl;
  const stdfs::path big = base / "长篇", small = base / "短篇", cache = base / "cache";
  std::printf("generating: 2,000 chapters × 2,500 characters, one 300,000-character chapter, 10,000 linked pages\n");
  make_novel(big, kavi::bench::sized(2000, 40), kavi::bench::sized(10000, 200), true);
  make_novel(small, 20, 100, false);

  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  for (auto& e : stdfs::recursive_directory_iterator(big))
    if (e.is_regular_file() && e.path().extension() == ".md") ++files, bytes += e.file_size();
  std::printf("corpus: %zu Markdown files, %.1f MB\n", files, static_cast<double>(bytes) / 1e6);

  const std::string cat_cmd = "cd '" + big.string() + "' && find . -name '*.md' -print0 | xargs -0 cat > /dev/null";
  double cat_s = best_seconds([&] {
    if (std::system(cat_cmd.c_str()) != 0) std::exit(1);
  });
  const auto big_root = stdfs::canonical(big);
  std::size_t rows = 0;
  double cold_s = best_seconds([&] {
    ProjectCatalogue c(big.string(), big_root, 1);
    c.rescan("");
    rows = c.size();
  });
  // Through the program's own path: the first open writes the persisted catalogue, a later
  // one (a new start of the program) reads it and no file.
  {
    Catalogues first(options(cache));
    first.snapshot(big.string(), "").value();
    first.snapshot(small.string(), "").value();
    first.settle();
  }
  // A warm open is the first snapshot a freshly started program answers; the program's start
  // and end are not part of it.
  auto warm_open = [&](const stdfs::path& project) {
    double best = 1e30;
    for (int i = 0; i < 6; ++i) {
      Catalogues again(options(cache));
      auto t0 = std::chrono::steady_clock::now();
      again.snapshot(project.string(), "").value();
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (i > 0) best = std::min(best, s);  // the first run warms the caches
    }
    return best;
  };
  std::uint64_t reads_before = kavi::catalogue::files_read_count();
  double warm_s = warm_open(big);
  std::uint64_t warm_reads = kavi::catalogue::files_read_count() - reads_before;
  double warm_small_s = warm_open(small);
  // Where the warm open's time goes.
  double load_s = best_seconds([&] { kavi::catalogue::load_cache(cache, big_root); });
  double list_s = best_seconds([&] { kavi::catalogue::list_markdown(big_root, ""); });
  double match_s = best_seconds([&] {
    auto cached = kavi::catalogue::load_cache(cache, big_root);
    ProjectCatalogue c(big.string(), big_root, 1);
    c.seed(std::move(cached->entries));
    c.rescan("");
  });
  ProjectCatalogue held(big.string(), big_root, 1);
  held.rescan("");
  std::size_t answer_bytes = 0;
  double snapshot_s = best_seconds([&] { answer_bytes = held.snapshot_json("", big.string()).text.size(); });

  std::printf("rows: %zu\n", rows);
  std::printf("cat of the same files:           %8.1f ms\n", cat_s * 1e3);
  std::printf("cold scan (no persisted cache):  %8.1f ms   %.2f× cat (target ≤ 1.5×)\n", cold_s * 1e3, cold_s / cat_s);
  kavi::bench::figure("catalogue cold scan", cold_s / cat_s, "cat of the same files", "<= 1.5");
  std::printf("warm open (persisted, watched):  %8.1f ms   files read: %llu\n", warm_s * 1e3,
              static_cast<unsigned long long>(warm_reads));
  std::printf("  of which: cache load %.1f ms, folder listing %.1f ms, load + listing + matching %.1f ms\n", load_s * 1e3,
              list_s * 1e3, match_s * 1e3);
  std::printf("warm open, 20 chapters/100 pages:%8.1f ms   large/small %.1f×\n", warm_small_s * 1e3, warm_s / warm_small_s);
  kavi::bench::figure("catalogue warm open", warm_s / cat_s, "cat of the same files", "none");
  std::printf("snapshot answer (%.1f MB JSON):  %8.1f ms\n", static_cast<double>(answer_bytes) / 1e6, snapshot_s * 1e3);

  std::error_code ec;
  stdfs::remove_all(base, ec);
  std::fflush(nullptr);
  std::quick_exit(0);
}
