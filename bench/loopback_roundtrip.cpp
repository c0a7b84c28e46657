// Round trip of a trivial command over the loopback bridge, against a bare HTTP echo built on
// the same server library (Boost.Beast), both over one keep-alive connection.
// The two take turns request by request on their own kept connections, after a warm-up, so a
// machine busy with other work slows both alike. Prints the median ratio bridge / echo (the
// target is at most 1.2) and the same ratio within each fifth of the run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.hpp"
#include "lib/resource_dir.hpp"
#include "runtime/asio.hpp"
#include "shell/loopback/server.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  explicit EchoSession(tcp::socket s) : stream_(std::move(s)) {}
  void read() {
    req_ = {};
    http::async_read(stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, self->req_.version());
      res->set(http::field::content_type, "application/json");
      res->body() = self->req_.body();
      res->keep_alive(self->req_.keep_alive());
      res->prepare_payload();
      http::async_write(self->stream_, *res, [self, res](beast::error_code ec2, std::size_t) {
        if (!ec2) self->read();
      });
    });
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
};

struct EchoServer {
  asio::io_context ioc;
  tcp::acceptor acc{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::thread> threads;
  void accept() {
    acc.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<EchoSession>(std::move(s))->read();
      accept();
    });
  }
  void start() {
    accept();
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~EchoServer() {
    ioc.stop();
    for (auto& t : threads) t.join();
  }
};

// One kept connection that times its requests.
struct Client {
  Client(std::uint16_t port, std::string target, std::string auth)
      : port(port), target(std::move(target)), auth(std::move(auth)), s(ioc) {
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    s.set_option(tcp::no_delay(true));
  }
  std::uint16_t port;
  std::string target, auth;
  asio::io_context ioc;
  tcp::socket s;
  beast::flat_buffer buf;
  std::vector<double> us;
};

// Adds `n` sequential requests' microseconds to the client's record.
void time_requests(Client& c, int n) {
  auto& s = c.s;
  auto& buf = c.buf;
  auto& us = c.us;
  const auto port = c.port;
  const auto& target = c.target;
  const auto& auth = c.auth;
  for (int i = 0; i < n; ++i) {
    http::request<http::string_body> req(http::verb::post, target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!auth.empty()) req.set(http::field::authorization, auth);
    req.set(http::field::content_type, "application/json");
    req.body() = "{}";
    req.prepare_payload();
    auto t0 = std::chrono::steady_clock::now();
    http::write(s, req);
    http::response<http::string_body> res;
    http::read(s, buf, res);
    auto t1 = std::chrono::steady_clock::now();
    if (res.result_int() != 200) {
      std::fprintf(stderr, "unexpected status %u: %s\n", res.result_int(), res.body().c_str());
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  kavi::set_resource_dir("/opt/kavi");
  kavi::loopback::LoopbackServer bridge({0, "", 4});
  bridge.start();
  EchoServer echo;
  echo.start();
  // One request to each in turn, many times over: a machine busy with other work (eight builds
  // at once, say) slows both alike instead of whichever happened to run during a busy spell.
  const int warm_up = kavi::bench::sized(2000, 100), turns = kavi::bench::sized(40000, 1000);
  Client to_bridge(bridge.port(), "/ipc/get_resource_dir", "Bearer " + bridge.secret());
  Client to_echo(echo.acc.local_endpoint().port(), "/echo", "");
  for (int i = 0; i < warm_up; ++i) {
    time_requests(to_bridge, 1);
    time_requests(to_echo, 1);
  }
  to_bridge.us.clear();
  to_echo.us.clear();
  for (int i = 0; i < turns; ++i) {
    // Which goes first alternates, so neither always follows the other's wake-up.
    if (i % 2 == 0) {
      time_requests(to_bridge, 1);
      time_requests(to_echo, 1);
    } else {
      time_requests(to_echo, 1);
      time_requests(to_bridge, 1);
    }
  }
  double b = median(to_bridge.us);
  double e = median(to_echo.us);
  double ratio = b / e;
  // The ratio within each fifth of the run shows how steady the figure is.
  std::string fifths;
  const std::size_t part = to_bridge.us.size() / 5;
  for (int k = 0; k < 5; ++k) {
    std::vector<double> bp(to_bridge.us.begin() + k * part, to_bridge.us.begin() + (k + 1) * part);
    std::vector<double> ep(to_echo.us.begin() + k * part, to_echo.us.begin() + (k + 1) * part);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%.2f", k ? " " : "", median(bp) / median(ep));
    fifths += buf;
  }
  std::printf("loopback bridge round trip (get_resource_dir): median %.1f us\n", b);
  std::printf("bare Beast HTTP echo round trip:               median %.1f us\n", e);
  std::printf("ratio by fifths of the run: %s\n", fifths.c_str());
  std::printf("ratio bridge/echo: %.2fx over %d turns (target <= 1.20x) %s\n", ratio, turns, ratio <= 1.2 ? "ok" : "MISSED");
  kavi::bench::figure("loopback round trip", ratio, "bare Beast HTTP echo", "<= 1.2");
  return 0;
}
