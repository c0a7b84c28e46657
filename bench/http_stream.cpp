// Streaming through the front end's HTTP client against the curl program fetching the same
// loopback stream: time to the first body piece (target ≤ 1.2× curl's) and throughput
// (target ≥ 0.8× curl's). curl writes each arrival to /dev/null, which keeps nothing; ours puts
// every byte into memory a reader on another thread is handed. So the throughput is also shown
// against a second peer doing that same work: libcurl in this process copying each arrival into
// a 1 MiB piece that a second thread takes (its emptied pieces handed back to be filled again),
// with the same receive buffer as ours. Also shows the throughput as the page's operations
// deliver it (pieces encoded for the bridge).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.hpp"
#include "lib/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "shell/plugins/http_client.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
// One run swings between 1 and 4 GiB/s on this loopback for either receiver (where the scheduler
// puts the receiving threads against the sender's), so the throughput is the median of many
// shorter runs rather than of a few long ones; the same count and size for every receiver.
const std::size_t kBulk = kavi::bench::sized<std::size_t>(128u << 20, 8u << 20);
const int kTtfbRuns = kavi::bench::sized(61, 5);
const int kWarmUpRuns = kavi::bench::sized(5, 1);
const int kRateRuns = kavi::bench::sized(15, 1);

// Answers every request with an event stream: the first event at once, then `size` bytes.
class StreamServer {
 public:
  StreamServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 64);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] { serve(c); }).detach();
      }
    });
  }
  ~StreamServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  static void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(c);
      req.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t size = req.find("GET /bulk") == 0 ? kBulk : 0;
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\ndata: first\n\n";
    send_all(c, head);
    std::string block(64 << 10, 'x');
    for (std::size_t sent = 0; sent < size; sent += block.size())
      if (!send_all(c, block)) break;
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }
  static bool send_all(int c, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct CurlRun {
  double ttfb = 0, total = 0, bytes = 0;
};

CurlRun run_curl(const std::string& url) {
  std::string cmd = "curl -s -N --proxy '' -o /dev/null -w '%{time_starttransfer} %{time_total} %{size_download}' '" + url + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  CurlRun r;
  if (!p) return r;
  if (std::fscanf(p, "%lf %lf %lf", &r.ttfb, &r.total, &r.bytes) != 3) r = {};
  ::pclose(p);
  return r;
}

std::string fmt_range(double lo, double hi) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f-%.0f", lo, hi);
  return buf;
}

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

// The second peer: libcurl on a thread of its own filling 1 MiB pieces, a reader thread taking
// each full piece (and the last one) and handing it back emptied, as our reader drops its piece.
double run_piece_peer(const std::string& url) {
  constexpr std::size_t kPiece = 1u << 20;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> full, empty;
    bool ended = false;
    std::string filling;
  } sh;
  auto start = clock_type::now();
  std::size_t got = 0;
  std::thread reader([&] {
    std::unique_lock lk(sh.mu);
    for (;;) {
      sh.cv.wait(lk, [&] { return !sh.full.empty() || sh.ended; });
      if (sh.full.empty()) return;
      std::string piece = std::move(sh.full.front());
      sh.full.pop_front();
      lk.unlock();
      got += piece.size();
      piece.clear();
      lk.lock();
      sh.empty.push_back(std::move(piece));
    }
  });
  auto hand_over = [&sh] {
    std::string next;
    {
      std::lock_guard lk(sh.mu);
      sh.full.push_back(std::move(sh.filling));
      if (!sh.empty.empty()) {
        next = std::move(sh.empty.front());
        sh.empty.pop_front();
      }
    }
    sh.cv.notify_one();
    if (next.capacity() < kPiece) next.reserve(kPiece);
    sh.filling = std::move(next);
  };
  using Write = std::size_t (*)(char*, std::size_t, std::size_t, void*);
  struct Sink {
    Shared* sh;
    decltype(hand_over)* hand;
  } sink{&sh, &hand_over};
  Write write = [](char* data, std::size_t size, std::size_t n, void* user) -> std::size_t {
    auto* s = static_cast<Sink*>(user);
    std::size_t len = size * n;
    if (s->sh->filling.size() + len > kPiece) (*s->hand)();
    s->sh->filling.append(data, len);
    return len;
  };
  sh.filling.reserve(kPiece);
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 100L * 1024);  // as ours
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  if (!sh.filling.empty()) hand_over();
  {
    std::lock_guard lk(sh.mu);
    sh.ended = true;
  }
  sh.cv.notify_one();
  reader.join();
  return static_cast<double>(got) / seconds_since(start);
}


std::size_t g_pieces = 0;  // pieces our reader was handed in this process

// Our client taking one long stream, the reader dropping each piece (which hands its buffer
// back) as the page's reads do once a piece is encoded; bytes over seconds from making the request.
double run_ours(const std::string& url) {
  kavi::plugins::FetchConfig cfg;
  cfg.url = url;
  auto start = clock_type::now();
  auto req = std::make_shared<kavi::plugins::HttpRequest>(cfg);
  req->send();
  std::size_t got = 0;
  for (auto piece = req->read_body(); !piece.done; piece = req->read_body()) {
    got += piece.data.size();
    ++g_pieces;
  }
  return static_cast<double>(got) / seconds_since(start);
}

// curl receives in a process of its own, beside nothing but its own threads; the receivers below
// do the same when this program is run again as `--receive ours|peer URL`: the same stream from
// the same sender in the parent, timed inside the child from making the request, as curl times
// its own transfer (neither counts the start of the process).
double run_in_child(const char* kind, const std::string& url) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 0;
  self[n] = 0;
  std::string cmd = std::string("'") + self + "' --receive " + kind + " '" + url + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  double rate = 0;
  std::size_t pieces = 0;
  if (std::fscanf(p, "%lf %zu", &rate, &pieces) != 2) rate = 0;
  g_pieces += pieces;
  ::pclose(p);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--receive") {
    std::string kind = argv[2];
    // curl's clock starts once libcurl is set up and its handle made; so do these: a request
    // made and dropped unsent sets up libcurl and our client's engine.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (kind == "ours") {
      kavi::plugins::FetchConfig warm;
      warm.url = argv[3];
      kavi::plugins::HttpRequest unsent(warm);
    }
    double rate = kind == "ours" ? run_ours(argv[3]) : kind == "peer" ? run_piece_peer(argv[3]) : 0;
    std::printf("%.0f %zu\n", rate, g_pieces);
    return rate > 0 ? 0 : 1;
  }
  if (argc == 2 && std::string(argv[1]) == "--serve") {
    // The sender alone, for profiling a receiver: prints its port, serves until stdin closes.
    StreamServer server;
    std::printf("%s\n", server.url("/bulk").c_str());
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
  }
  StreamServer server;
  using kavi::plugins::FetchConfig;
  using kavi::plugins::HttpRequest;

  // Time to the first body piece: ours and curl's in turns, which goes first alternating, after a
  // few turns of each that are not counted (the first request starts the client's engine).
  // Both clocks start once the request has been built: curl's when its transfer starts, after
  // its handle and options are set; ours at send(), the request's transfer having been built
  // when it was made. Ours stops when the first body piece is handed to the caller; curl's at
  // the first byte it receives, before it has parsed the head or written anything, so whatever
  // differs there is counted against ours, never against curl. Ours counted from making the
  // request is shown beside it.
  std::vector<double> ours_ttfb, curl_ttfb, ours_made_ttfb;
  auto ours_first = [&] {
    FetchConfig cfg;
    cfg.url = server.url("/first");
    auto made = clock_type::now();
    auto req = std::make_shared<HttpRequest>(cfg);
    auto start = clock_type::now();
    req->send();
    auto piece = req->read_body();
    auto first = clock_type::now();
    if (piece.data.empty()) std::fprintf(stderr, "our first piece came empty\n");
    while (!piece.done) piece = req->read_body();
    ours_made_ttfb.push_back(std::chrono::duration<double>(first - made).count());
    return std::chrono::duration<double>(first - start).count();
  };
  auto curl_first = [&] { return run_curl(server.url("/first")).ttfb; };
  for (int i = 0; i < kWarmUpRuns; ++i) {
    ours_first();
    curl_first();
  }
  ours_made_ttfb.clear();
  for (int i = 0; i < kTtfbRuns; ++i) {
    if (i % 2 == 0) {
      ours_ttfb.push_back(ours_first());
      curl_ttfb.push_back(curl_first());
    } else {
      curl_ttfb.push_back(curl_first());
      ours_ttfb.push_back(ours_first());
    }
  }

  // Throughput of one long stream, ours and curl's in turns, the median of several runs each
  // (a single run swings with whatever else the machine does).
  std::vector<double> ours_rates, curl_rates, piece_rates, ops_rates, ours_own_rates, piece_own_rates;
  std::atomic<bool> ok{true};
  auto call = [&](const std::string& name, kavi::json args) {
    auto p = std::make_shared<std::promise<kavi::json>>();
    auto f = p->get_future();
    kavi::Call call;
    call.name = name;
    call.payload = std::move(args);
    call.reply = std::make_shared<kavi::Responder>([p, &ok](bool good, const kavi::json& v) {
      if (!good) ok = false;
      p->set_value(v);
    });
    kavi::runtime::instance().post_ui([call = std::move(call)]() mutable { kavi::dispatch(std::move(call)); });
    return f.get();
  };
  const std::string bulk = server.url("/bulk");
  // One uncounted run of each receiver of its own process first, so none is the first to load
  // its program and libraries after the time-to-first-chunk runs.
  std::size_t counted_pieces = g_pieces;
  run_in_child("ours", bulk);
  run_curl(bulk);
  run_in_child("peer", bulk);
  g_pieces = counted_pieces;
  for (int run = 0; run < kRateRuns; ++run) {
    std::vector<std::function<void()>> turns = {
        [&] { ours_own_rates.push_back(run_in_child("ours", bulk)); },
        [&] {
          CurlRun c = run_curl(bulk);
          curl_rates.push_back(c.total > 0 ? c.bytes / c.total : 0);
        },
        [&] { piece_own_rates.push_back(run_in_child("peer", bulk)); },
        [&] { ours_rates.push_back(run_ours(bulk)); },
        [&] { piece_rates.push_back(run_piece_peer(bulk)); },
    };
    // Which goes first alternates, as for the first pieces above.
    if (run % 2 == 1) std::reverse(turns.begin(), turns.end());
    for (auto& turn : turns) turn();

    // The same stream as the page's operations hand it over (JSON with Base64 pieces).
    auto start = clock_type::now();
    auto rid = call("plugin:http|fetch", {{"clientConfig", {{"url", server.url("/bulk")}}}});
    call("plugin:http|fetch_send", {{"rid", rid}});
    std::size_t encoded = 0;
    for (;;) {
      auto piece = call("plugin:http|fetch_read_body", {{"rid", rid}});
      if (!ok || piece["done"].get<bool>()) break;
      encoded += piece["data"].get_ref<const std::string&>().size();
    }
    ops_rates.push_back(static_cast<double>(encoded) * 3 / 4 / seconds_since(start));
  }
  double ours_rate = median(ours_rates), curl_rate = median(curl_rates), ops_rate = median(ops_rates);
  double ours_own_rate = median(ours_own_rates), piece_own_rate = median(piece_own_rates);

  double ttfb_ratio = median(ours_ttfb) / median(curl_ttfb);
  std::printf("time to first chunk: ours %.3f ms, curl %.3f ms (median of %d) -> ratio %.2f (target <= 1.2) %s; "
              "ours from making the request %.3f ms\n",
              median(ours_ttfb) * 1e3, median(curl_ttfb) * 1e3, kTtfbRuns, ttfb_ratio,
              ttfb_ratio <= 1.2 ? "ok" : "MISSED", median(ours_made_ttfb) * 1e3);
  kavi::bench::figure("http first chunk", ttfb_ratio, "curl, same loopback stream", "<= 1.2");
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return fmt_range(v.front() / (1 << 20), v.back() / (1 << 20));
  };
  // curl receives in a process of its own; so does ours for the figure against it.
  double rate_ratio = ours_own_rate / curl_rate;
  std::printf("throughput, each receiving in a process of its own: ours %.0f MiB/s (%s), curl %.0f MiB/s (%s) "
              "(%zu MiB, median of %d) -> ratio %.2f (target >= 0.8) %s\n",
              ours_own_rate / (1 << 20), spread(ours_own_rates).c_str(), curl_rate / (1 << 20),
              spread(curl_rates).c_str(), kBulk >> 20, kRateRuns, rate_ratio, rate_ratio >= 0.8 ? "ok" : "MISSED");
  kavi::bench::figure("http stream throughput", rate_ratio, "curl, same loopback stream, each in a process of its own",
                      ">= 0.8");
  std::printf("  libcurl handing 1 MiB pieces to a reading thread, in a process of its own: %.0f MiB/s (%s) -> ours over it %.2f\n",
              piece_own_rate / (1 << 20), spread(piece_own_rates).c_str(), ours_own_rate / piece_own_rate);
  // Received in this process, beside the sending thread.
  double piece_rate = median(piece_rates), piece_ratio = ours_rate / piece_rate;
  std::printf("throughput in the sender's process: ours %.0f MiB/s (%s) -> over curl %.2f; libcurl handing 1 MiB pieces "
              "to a reading thread %.0f MiB/s (%s) -> ratio %.2f (target >= 0.8) %s\n",
              ours_rate / (1 << 20), spread(ours_rates).c_str(), ours_rate / curl_rate, piece_rate / (1 << 20),
              spread(piece_rates).c_str(), piece_ratio, piece_ratio >= 0.8 ? "ok" : "MISSED");
  if (g_pieces)
    std::printf("  our reader was handed %zu pieces, %.0f KiB each on average\n", g_pieces,
                2.0 * kRateRuns * static_cast<double>(kBulk) / static_cast<double>(g_pieces) / 1024);
  kavi::bench::figure("http stream throughput, pieces handed to a reader", piece_ratio,
                      "libcurl in-process filling 1 MiB pieces a second thread takes, same loopback stream", ">= 0.8");
  double ops_ratio = ops_rate / curl_rate;
  std::printf("through the page's operations (Base64 pieces): %.0f MiB/s -> ratio %.2f (target >= 0.25) %s%s\n",
              ops_rate / (1 << 20), ops_ratio, ops_ratio >= 0.25 ? "ok" : "MISSED", ok ? "" : " (an operation failed)");
  kavi::bench::figure("http stream through the page's operations", ops_ratio, "curl, same loopback stream", ">= 0.25");
  return ok ? 0 : 1;
}
