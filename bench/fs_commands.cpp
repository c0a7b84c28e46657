// How the file commands compare with the system's own tools on the same data:
//   list_directory of a 20,000-file tree against `find -printf` (target: at most 1.5×),
//   get_file_md5 of a 200 MB file against `md5sum` (target: at most 1.1×).
// Each is timed warm, best of five runs.
#include <chrono>
#include <cstring>
#include <cstdio>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "bench_kit.hpp"
#include "commands/fs/dir_listing.hpp"
#include "lib/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "commands/fs/file_facts.hpp"

namespace {

// Returns the smallest of the timed rounds, since other work on the machine can only add time. The
// untimed first call means that with rounds = 5 the callable runs six times, so it must be
// repeatable.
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

// The peer's time includes starting a shell and the tool itself. A non-zero status ends the whole
// program, so a failed command never yields a time to compare.
void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// Takes both times in seconds and prints milliseconds. 0.30 s against 0.20 s gives ratio 1.50,
// which still meets a target of 1.5; a missed target changes only the printed text, not the exit
// status.
void report(const char* name, const char* what, double ours, double peer, const char* peer_name, double target) {
  double ratio = ours / peer;
  std::printf("%-34s ours %8.1f ms  %-10s %8.1f ms  ratio %.2f×  (target ≤ %.1f×) %s\n", what, ours * 1e3, peer_name,
              peer * 1e3, ratio, target, ratio <= target ? "ok" : "SLOWER THAN TARGET");
  char limit[32];
  std::snprintf(limit, sizeof limit, "<= %.1f", target);
  kavi::bench::figure(name, ratio, peer_name, limit);
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "kavi-bench-XXXXXX").string();
  // mkdtemp writes the unique suffix over the X's in place, so it needs the string's own writable
  // buffer.
  fs::path root = ::mkdtemp(tmpl.data());

  // 20,000 files: 40 chapters folders of 10 sub-folders with 50 files each.
  fs::path tree = root / "tree";
  for (int a = 0, folders = kavi::bench::sized(40, 2); a < folders; ++a)
    for (int b = 0; b < 10; ++b) {
      fs::path d = tree / ("卷" + std::to_string(a)) / ("part-" + std::to_string(b));
      fs::create_directories(d);
      for (int c = 0; c < 50; ++c) std::ofstream(d / ("第" + std::to_string(c) + "章.md")) << "正文" << c;
    }
  std::size_t json_bytes = 0;
  double ours = best_seconds([&] {
    // The whole command as a transport runs it: arguments in, JSON text out.
    std::promise<std::string> answer;
    kavi::Call call;
    call.name = "list_directory";
    call.payload = nlohmann::json{{"path", tree.string()}};
    // The sink holds a reference to this run's promise, which stays alive because the run blocks
    // on its future below. A promise can be set only once, hence a new one for each run.
    call.reply = kavi::Responder::with_text_sink([&](bool, std::string&& t) { answer.set_value(std::move(t)); });
    kavi::runtime::instance().post_ui([call = std::move(call)]() mutable { kavi::dispatch(std::move(call)); });
    json_bytes = answer.get_future().get().size();
  });
  // Printing size and modification time makes find look up each entry's metadata, not just its
  // name.
  double peer = best_seconds([&] { shell("find '" + tree.string() + "' -printf '%p %s %T@\\n' > /dev/null"); });
  report("list_directory", "list_directory (20,000 files)", ours, peer, "find", 1.5);
  std::printf("  listing as JSON: %zu bytes\n", json_bytes);

  fs::path big = root / "big.bin";
  {
    // The inner scope closes the stream, so all bytes are flushed before either side hashes the
    // file.
    std::ofstream out(big, std::ios::binary);
    // The fixed seed gives the same bytes, and so the same digest, on every run of a given size.
    std::mt19937_64 rng(42);
    std::string block(1 << 20, '\0');
    for (int mb = 0, mbs = kavi::bench::sized(200, 8); mb < mbs; ++mb) {
      // Eight divides the 1 MiB block evenly, so 131,072 draws fill it with no tail left over.
      for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        auto v = rng();
        std::memcpy(&block[i], &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::string digest;
  ours = best_seconds([&] { digest = kavi::fs::get_file_md5(big.string()); });
  peer = best_seconds([&] { shell("md5sum '" + big.string() + "' > /dev/null"); });
  report("get_file_md5", "get_file_md5 (200 MB)", ours, peer, "md5sum", 1.1);
  std::printf("  digest %s\n", digest.c_str());

  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing after the results are printed.
  fs::remove_all(root, ec);
  return 0;
}
