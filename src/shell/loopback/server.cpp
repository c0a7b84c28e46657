#include "shell/loopback/server.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include "lib/dispatcher.hpp"
#include "lib/events.hpp"
#include "shell/file_route.hpp"
#include "runtime/asio.hpp"
#include "runtime/runtime.hpp"
#include "shell/assets.hpp"
#include "shell/csp.hpp"

namespace kavi::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string random_secret() {
  unsigned char buf[32];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random source");
    }
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : buf) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

namespace {

// Large enough for a novel's chapter or an export written through one command.
constexpr std::uint64_t kBodyLimit = 512ull * 1024 * 1024;

// Plugin operations travel as "plugin:store%7Cget".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool same_secret(std::string_view given, const std::string& secret) {
  return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

std::string dump_json(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

struct Shared {
  std::string secret;
  std::uint16_t port = 0;
  std::string csp;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)) {}

  ~Session() {
    if (listener_) events().remove_listener(listener_);
  }

  void start() { read(); }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return close();
    auto req = parser_->release();
    handle(std::move(req));
  }

  bool host_ok(const http::request<http::string_body>& req) const {
    auto host = req[http::field::host];
    return host == fmt::format("127.0.0.1:{}", shared_->port) || host == fmt::format("localhost:{}", shared_->port);
  }

  bool origin_ok(const http::request<http::string_body>& req) const {
    auto it = req.find(http::field::origin);
    if (it == req.end()) return true;
    auto origin = it->value();
    return origin == fmt::format("http://127.0.0.1:{}", shared_->port) ||
           origin == fmt::format("http://localhost:{}", shared_->port);
  }

  void handle(http::request<http::string_body> req) {
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    bool keep = req.keep_alive();
    unsigned version = req.version();

    if (!host_ok(req)) return send_text(http::status::forbidden, "forbidden", version, false);

    if (path.rfind("/ipc/", 0) == 0) {
      if (!origin_ok(req)) return send_text(http::status::forbidden, "forbidden", version, false);
      auto auth_field = req[http::field::authorization];
      std::string_view auth(auth_field.data(), auth_field.size());
      constexpr std::string_view bearer = "Bearer ";
      if (auth.size() <= bearer.size() || auth.substr(0, bearer.size()) != bearer ||
          !same_secret(std::string_view(auth.data() + bearer.size(), auth.size() - bearer.size()), shared_->secret))
        return send_text(http::status::forbidden, "forbidden", version, false);
      if (req.method() != http::verb::post)
        return send_text(http::status::method_not_allowed, "method not allowed", version, keep);
      return handle_ipc(percent_decode(path.substr(5)), std::move(req), version, keep);
    }

    if (path == "/events") {
      if (!origin_ok(req)) return send_text(http::status::forbidden, "forbidden", version, false);
      if (!same_secret(query_value(query, "token"), shared_->secret)) return send_text(http::status::forbidden, "forbidden", version, false);
      return start_events();
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return send_text(http::status::method_not_allowed, "method not allowed", version, keep);
    if (path == "/asset") {
      if (!origin_ok(req) || !same_secret(query_value(query, "token"), shared_->secret))
        return send_text(http::status::forbidden, "forbidden", version, false);
      return serve_project_file(shell::file_route_query_path(query), req, version, keep);
    }
    serve_asset(path == "/" ? "/index.html" : path, req, version, keep);
  }

  void handle_ipc(std::string name, http::request<http::string_body> req, unsigned version, bool keep) {
    Call call;
    call.name = std::move(name);
    auto ctype = req[http::field::content_type];
    if (ctype.starts_with("application/octet-stream")) {
      const std::string& b = req.body();
      call.payload = std::vector<std::uint8_t>(b.begin(), b.end());
    } else {
      json args = json::parse(req.body(), nullptr, false);
      if (args.is_discarded()) return send_json(http::status::bad_request, json("invalid JSON arguments"), version, keep);
      call.payload = std::move(args);
    }
    auto self = shared_from_this();
    call.reply = Responder::with_text_sink([self, version, keep](bool ok, std::string&& body) {
      // Inline commands answer while still on this connection's strand: write at once.
      asio::dispatch(self->stream_.get_executor(), [self, ok, body = std::move(body), version, keep]() mutable {
        self->send_body(ok ? http::status::ok : http::status::bad_request, std::move(body), "application/json",
                        version, keep);
      });
    });
    runtime::instance().post_ui([call = std::move(call)]() mutable { dispatch(std::move(call)); });
  }

  static std::string query_value(const std::string& query, std::string_view key) {
    std::size_t pos = 0;
    while (pos <= query.size()) {
      auto amp = query.find('&', pos);
      std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      if (part.size() > key.size() && part.compare(0, key.size(), key) == 0 && part[key.size()] == '=')
        return part.substr(key.size() + 1);
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    return {};
  }

  // A local file of the open project, read-only, with byte ranges for media.
  void serve_project_file(const std::string& file, const http::request<http::string_body>& req, unsigned version,
                          bool keep) {
    auto range = req[http::field::range];
    shell::FileRouteAnswer a = shell::answer_file_route(file, std::string_view(range.data(), range.size()));
    if (a.status == 404) return send_text(http::status::not_found, "not found", version, keep);
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(a.status), version);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->set(http::field::accept_ranges, "bytes");
    if (a.status == 416) {
      res->set(http::field::content_range, fmt::format("bytes */{}", a.total));
    } else {
      res->set(http::field::content_type, a.content_type);
      if (a.status == 206) res->set(http::field::content_range, fmt::format("bytes {}-{}/{}", a.first, a.last, a.total));
      res->body() = std::move(a.body);
    }
    res->keep_alive(keep);
    res->prepare_payload();
    if (req.method() == http::verb::head) res->body().clear();
    write(res);
  }

  void serve_asset(const std::string& path, const http::request<http::string_body>& req, unsigned version,
                   bool keep) {
    const shell::Asset* a = shell::find(path);
    if (!a) return send_text(http::status::not_found, "not found", version, keep);
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, version);
    res->set(http::field::content_type, std::string(a->mime));
    res->set("Content-Security-Policy", shared_->csp);
    res->set("X-Content-Type-Options", "nosniff");
    res->set(http::field::cache_control, path == "/index.html" ? "no-store" : "max-age=31536000, immutable");
    bool br = req[http::field::accept_encoding].find("br") != beast::string_view::npos;
    if (br) {
      res->set(http::field::content_encoding, "br");
      res->body() = std::string(a->compressed);
    } else {
      res->body() = shell::contents(*a);
    }
    res->keep_alive(keep);
    res->prepare_payload();
    if (req.method() == http::verb::head) res->body().clear();
    write(res);
  }

  void send_text(http::status st, std::string text, unsigned version, bool keep) {
    send_body(st, std::move(text), "text/plain; charset=utf-8", version, keep);
  }
  void send_json(http::status st, const json& v, unsigned version, bool keep) {
    send_body(st, dump_json(v), "application/json", version, keep);
  }
  void send_body(http::status st, std::string body, const char* type, unsigned version, bool keep) {
    auto res = std::make_shared<http::response<http::string_body>>(st, version);
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, "no-store");
    res->keep_alive(keep);
    res->body() = std::move(body);
    res->prepare_payload();
    write(res);
  }

  void write(std::shared_ptr<http::response<http::string_body>> res) {
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec || !res->keep_alive()) return self->close();
      self->read();
    });
  }

  // Server-Sent Events: headers once, then one block per event until the page goes away.
  void start_events() {
    auto self = shared_from_this();
    auto head = std::make_shared<std::string>(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n: connected\n\n");
    std::weak_ptr<Session> weak = self;
    listener_ = events().add_listener([weak](const std::string& name, const json& payload) {
      auto s = weak.lock();
      if (!s) return;
      std::string block = fmt::format("event: {}\ndata: {}\n\n", name, dump_json(payload));
      asio::post(s->stream_.get_executor(), [s, block = std::move(block)]() mutable { s->queue(std::move(block)); });
    });
    asio::post(stream_.get_executor(), [self, head]() { self->queue(std::move(*head)); });
    // Notice the page leaving: any read completion ends the stream.
    auto sink = std::make_shared<std::array<char, 256>>();
    stream_.socket().async_read_some(asio::buffer(*sink), [self, sink](beast::error_code, std::size_t) {
      self->close();
    });
  }

  void queue(std::string block) {
    if (closed_) return;
    out_.push_back(std::move(block));
    if (out_.size() == 1) flush();
  }

  void flush() {
    asio::async_write(stream_.socket(), asio::buffer(out_.front()),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->out_.pop_front();
                        if (!self->out_.empty()) self->flush();
                      });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    if (listener_) {
      events().remove_listener(listener_);
      listener_ = 0;
    }
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  std::shared_ptr<const Shared> shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::deque<std::string> out_;
  int listener_ = 0;
  bool closed_ = false;
};

}  // namespace

struct LoopbackServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::vector<std::thread> threads;
  int nthreads = 4;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;

  void accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) std::make_shared<Session>(std::move(socket), shared)->start();
      if (acceptor.is_open()) accept();
    });
  }
};

LoopbackServer::LoopbackServer(LoopbackOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->nthreads = opts.threads < 1 ? 1 : opts.threads;
  impl_->shared->secret = opts.secret.empty() ? random_secret() : opts.secret;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), opts.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->shared->port = impl_->acceptor.local_endpoint().port();
  impl_->shared->csp = shell::content_security_policy(shell::script_hashes());
}

LoopbackServer::~LoopbackServer() { stop(); }

std::uint16_t LoopbackServer::port() const { return impl_->shared->port; }
const std::string& LoopbackServer::secret() const { return impl_->shared->secret; }
std::string LoopbackServer::url() const {
  return fmt::format("http://127.0.0.1:{}/#token={}", impl_->shared->port, impl_->shared->secret);
}

void LoopbackServer::start() {
  impl_->accept();
  for (int i = 0; i < impl_->nthreads; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

void LoopbackServer::stop() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  impl_->ioc.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->cv.notify_all();
}

void LoopbackServer::wait() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [this] { return impl_->stopped; });
}

}  // namespace kavi::loopback
