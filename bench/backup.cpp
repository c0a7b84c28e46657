// How backup and restore compare with Info-ZIP on the same project: 10,000 knowledge pages, a
// book of five million characters and a vector index of 100,000 chunks.
//   export against `zip -r -6` (target: at most 1.2×), restore against `unzip` (at most 1.5×) and
//   against `unzip` followed by the same sync the restore makes (at most 1.2×), and the growth of
//   peak memory during each (at most 64 MB).
// Each is timed warm, best of three runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "bench_kit.hpp"
#include "commands/backup/export.hpp"
#include "commands/backup/restore.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kavi::backup;
using kavi::bench::sized;

// `prepare` runs before each run, outside the time: clearing what the run before left behind is
// no part of either side's work (and deleting files already on the disk costs more than deleting
// files still in memory, which would weigh on the side that syncs).
double best_seconds(const std::function<void()>& run, int rounds = sized(3, 1),
                    const std::function<void()>& prepare = [] {}) {
  prepare();
  run();
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    prepare();
    auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

// Resets the kernel's high-water mark, so each measurement starts from the memory now in use.
long reset_peak_kb() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kb("VmRSS:");
}

long peak_kb() { return status_kb("VmHWM:"); }

std::string fmt_target(double target) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "<= %.1f", target);
  return buf;
}

void report(const char* what, double ours, double peer, const char* peer_name, double target) {
  double ratio = ours / peer;
  std::printf("%-24s ours %8.1f ms  %-16s %8.1f ms  ratio %.2f×  (target ≤ %.1f×) %s\n", what, ours * 1e3, peer_name,
              peer * 1e3, ratio, target, ratio <= target ? "ok" : "SLOWER THAN TARGET");
  kavi::bench::figure((std::string("backup ") + what).c_str(), ratio, peer_name, fmt_target(target).c_str());
}

void report_memory(const char* what, long grown_kb) {
  std::printf("%-24s peak memory growth %6.1f MB  (target ≤ 64 MB) %s\n", what, grown_kb / 1024.0,
              grown_kb <= 64 * 1024 ? "ok" : "ABOVE TARGET");
}

// Prose-like text: common characters drawn with a skewed distribution, so it compresses as a
// novel does rather than as noise or as one repeated line.
std::string prose(std::mt19937& rng, std::size_t chars) {
  static const char* const pieces[] = {"的", "了", "他", "她", "说", "在", "是", "我", "不", "人", "一", "有",
                                       "这", "个", "上", "们", "来", "到", "时", "大", "地", "为", "子", "中",
                                       "你", "说", "生", "国", "年", "着", "就", "那", "和", "要", "风", "雪",
                                       "城", "门", "夜", "剑", "，", "。", "\n"};
  std::geometric_distribution<int> pick(0.08);
  std::string out;
  out.reserve(chars * 3);
  for (std::size_t i = 0; i < chars; ++i) out += pieces[pick(rng) % (sizeof pieces / sizeof *pieces)];
  return out;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "kavi-bench-XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  fs::path project = root / "书";
  std::mt19937 rng(7);

  const int pages = sized(10000, 200), book_parts = sized(50, 2), chunks = sized(100000, 2000);
  for (int i = 0; i < pages; ++i) {
    fs::path d = project / "KZ" / ("卷" + std::to_string(i / 500));
    if (i % 500 == 0) fs::create_directories(d);
    std::ofstream(d / ("第" + std::to_string(i) + "页.md")) << prose(rng, 600);
  }
  fs::create_directories(project / "raw");
  {
    std::ofstream book(project / "raw" / "book.txt");
    for (int i = 0; i < book_parts; ++i) book << prose(rng, 100000);
  }
  fs::create_directories(project / ".kavi" / "vector-index");
  {
    // 100,000 chunks of 256 floats: vectors do not compress.
    std::ofstream index(project / ".kavi" / "vector-index" / "wiki_chunks_v2.db", std::ios::binary);
    std::uniform_real_distribution<float> v(-1.0f, 1.0f);
    std::vector<float> row(256);
    for (int i = 0; i < chunks; ++i) {
      for (auto& x : row) x = v(rng);
      index.write(reinterpret_cast<const char*>(row.data()), row.size() * sizeof(float));
    }
  }

  ExportParams params;
  params.save_path = (root / "ours.zip").string();
  params.local_storage_data = nullptr;
  params.projects = {{"p", project.string(), "书",
                      {BackupSection::Content, BackupSection::Memory, BackupSection::Analysis, BackupSection::Indexes,
                       BackupSection::Trash}}};

  long before = reset_peak_kb();
  double ours_export = best_seconds([&] { (void)build_backup_zip(params, root / "no-settings.json"); });
  long export_growth = peak_kb() - before;
  double zip_export = best_seconds([&] {
    shell("cd '" + root.string() + "' && rm -f peer.zip && zip -r -6 -q peer.zip '书'");
  });
  report("export", ours_export, zip_export, "zip -r", 1.2);
  report_memory("export", export_growth);

  ImportParams restore;
  restore.zip_path = params.save_path;
  restore.strategy = ImportStrategy::Selective;
  restore.projects = std::vector<ProjectRestoreInfo>{{"p", (root / "restored").string()}};
  before = reset_peak_kb();
  // Each side starts from no copy at all, its last one deleted and the deletion on the disk.
  auto clear = [&](const fs::path& copy) {
    return [&root, copy] {
      fs::remove_all(copy);
      shell("sync -f '" + root.string() + "'");
    };
  };
  double ours_restore = best_seconds([&] { (void)restore_backup_zip(restore, root / "appdata"); }, sized(3, 1),
                                     clear(root / "restored"));
  long restore_growth = peak_kb() - before;
  double unzip_restore = best_seconds(
      [&] {
        shell("unzip -q -o '" + (root / "peer.zip").string() + "' -d '" + (root / "peer-restored").string() + "'");
      },
      sized(3, 1), clear(root / "peer-restored"));
  // The restore promises its files are on the disk before it answers (one syncfs after staging):
  // unzip followed by the same sync makes that promise too.
  double unzip_sync_restore = best_seconds(
      [&] {
        shell("unzip -q -o '" + (root / "peer.zip").string() + "' -d '" + (root / "peer-restored").string() +
              "' && sync -f '" + (root / "peer-restored").string() + "'");
      },
      sized(3, 1), clear(root / "peer-restored"));
  report("restore", ours_restore, unzip_restore, "unzip", 1.5);
  report("restore durable", ours_restore, unzip_sync_restore, "unzip + sync -f", 1.2);
  report_memory("restore", restore_growth);

  fs::remove_all(root);
  return 0;
}
