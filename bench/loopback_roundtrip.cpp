// Round trip of a trivial command over the loopback bridge, against a bare HTTP echo built on
// the same server library (Boost.Beast), both over one keep-alive connection.
// Prints the ratio bridge / echo; the target is at most 1.5.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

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

// Median microseconds per request over `n` sequential requests on one connection.
double time_requests(std::uint16_t port, const std::string& target, const std::string& auth, int n) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  s.set_option(tcp::no_delay(true));
  beast::flat_buffer buf;
  std::vector<double> us;
  us.reserve(n);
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
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

}  // namespace

int main() {
  kavi::set_resource_dir("/opt/kavi");
  kavi::loopback::LoopbackServer bridge({0, "", 4});
  bridge.start();
  EchoServer echo;
  echo.start();
  const int n = 20000;
  // Warm both paths first.
  time_requests(bridge.port(), "/ipc/get_resource_dir", "Bearer " + bridge.secret(), 500);
  time_requests(echo.acc.local_endpoint().port(), "/echo", "", 500);
  double b = time_requests(bridge.port(), "/ipc/get_resource_dir", "Bearer " + bridge.secret(), n);
  double e = time_requests(echo.acc.local_endpoint().port(), "/echo", "", n);
  std::printf("loopback bridge round trip (get_resource_dir): median %.1f us\n", b);
  std::printf("bare Beast HTTP echo round trip:               median %.1f us\n", e);
  std::printf("ratio bridge/echo: %.2fx (target <= 1.50x)\n", b / e);
  return 0;
}
