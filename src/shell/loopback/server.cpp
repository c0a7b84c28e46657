#include "shell/loopback/server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/resource.h>

#include "lib/dispatcher.hpp"
#include "lib/events.hpp"
#include "shell/file_route.hpp"
#include "platform/log.hpp"
#include "runtime/asio.hpp"
#include "runtime/runtime.hpp"
#include "shell/assets.hpp"
#include "shell/binary_call.hpp"
#include "shell/csp.hpp"
#include "shell/loopback/memory_return.hpp"
#include "shell/loopback/text_answer.hpp"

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

// What one request body may be, by command: a command's ceiling is the most its work can take
// (a write of a chapter or a picture, an exported document as Base64, a model request), so a body
// larger than that is refused from its head, before any of it is read or parsed.
constexpr std::uint64_t MiB = 1024 * 1024;
// File contents written by the page: a whole novel's text is under 20 MiB, a picture or a
// database file a few tens.
constexpr std::uint64_t kFileWriteBodyLimit = 128 * MiB;
// A 64 MiB export as Base64 (4/3) with its path.
constexpr std::uint64_t kExportBodyLimit = 86 * MiB;
// A page's chunks with their vectors, a model request with its pictures, a line to a child.
constexpr std::uint64_t kVectorBodyLimit = 64 * MiB;
constexpr std::uint64_t kOutgoingBodyLimit = 64 * MiB;
constexpr std::uint64_t kChildInputBodyLimit = 32 * MiB;
// Every other command: settings, names and options.
constexpr std::uint64_t kCommandBodyLimit = 16 * MiB;
// Bodies being read or served at once, all connections together: a handful of large writes fit,
// a crowd of them waits its turn (503) instead of taking the machine's memory.
constexpr std::uint64_t kBodiesInFlightBudget = 384 * MiB;
constexpr std::uint64_t kUncountedBody = 1 * MiB;
// Event subscribers at once, and what all their unread events may hold together.
constexpr std::size_t kMaxEventSubscribers = 16;
constexpr std::size_t kMaxQueuedEventBytesTotal = 32u << 20;
// Beast reads a body in pieces no larger than the buffer's free room (at least 512 bytes, at most
// 64 KiB): a buffer left at the size of the head took a 28 MiB body 1.5 KB at a time, each piece a
// wake-up and a timer reset.
constexpr std::size_t kBodyReadChunk = 64 * 1024;
// Time to send a request's body, and to take an answer; and the longest pause within a body.
constexpr std::chrono::seconds kTransferTimeout{120};
constexpr std::chrono::seconds kBodyReadTimeout{10};
// How often connections past their time are looked for.
constexpr std::chrono::milliseconds kSweepEvery{250};
// Unread events of one subscriber; a page this far behind has stopped reading.
constexpr std::size_t kMaxQueuedEventBytes = 8u << 20;
// How long the accept loop rests when the process has no descriptor left, and how many silent
// connections it closes meanwhile.
constexpr std::chrono::milliseconds kAcceptBackoff{50};
constexpr int kEvictWhenOutOfDescriptors = 16;

}  // namespace

std::uint64_t command_body_limit(std::string_view command) {
  static constexpr std::pair<std::string_view, std::uint64_t> kLimits[] = {
      {"write_file", kFileWriteBodyLimit},
      {"write_file_if_absent", kFileWriteBodyLimit},
      {"write_file_atomic", kFileWriteBodyLimit},
      {"write_export_file", kExportBodyLimit},
      {"vector_upsert_chunks", kVectorBodyLimit},
      {"vector_rebuild_append", kVectorBodyLimit},
      {"plugin:http|fetch", kOutgoingBodyLimit},
      {"claude_cli_spawn", kChildInputBodyLimit},
      {"codex_app_server_write", kChildInputBodyLimit},
  };
  for (const auto& [name, limit] : kLimits)
    if (command == name) return limit;
  return kCommandBodyLimit;
}

std::uint64_t bodies_in_flight_budget() { return kBodiesInFlightBudget; }

namespace {

bool same_secret(std::string_view given, const std::string& secret) {
  return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

std::string dump_json(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

class Session;

// The open connections, oldest first, so that the oldest silent one can make room.
class Connections {
 public:
  explicit Connections(std::size_t cap) : cap_(cap) {}
  std::uint64_t add(const std::shared_ptr<Session>& s) {
    std::lock_guard lk(mu_);
    std::uint64_t id = next_++;
    open_.emplace(id, s);
    return id;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lk(mu_);
    open_.erase(id);
  }
  std::size_t count() {
    std::lock_guard lk(mu_);
    return open_.size();
  }
  std::size_t cap() const { return cap_; }
  // Takes the oldest connection waiting for a request, if any, for closing: it no longer counts
  // as silent, so the next call takes the next one.
  std::shared_ptr<Session> take_oldest_silent();
  // Under the cap: the oldest silent connection, else the oldest still sending a body, so a
  // crowd of slow senders never keeps an authorised call out.
  std::shared_ptr<Session> take_oldest_evictable();
  // Takes the connections whose deadline has passed, for closing.
  std::vector<std::shared_ptr<Session>> take_overdue();

 private:
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::weak_ptr<Session>> open_;
  std::size_t cap_;
};

struct Shared {
  // Commands handed to the runtime whose answer has not been given or dropped yet: each holds its
  // connection, whose socket and timer belong to the server's io_context.
  mutable std::atomic<std::size_t> calls_in_flight{0};
  std::string secret;
  // The file route's own capability: it opens the project's files read-only and nothing else,
  // so a file's address never carries the bridge's secret.
  std::string files_token;
  mutable std::atomic<std::uint64_t> bodies_in_flight{0};
  mutable std::atomic<std::size_t> subscribers{0};
  mutable std::atomic<std::size_t> queued_event_bytes{0};
  std::uint16_t port = 0;
  // Our own Host and Origin values, worked out once.
  std::string hosts[2];
  std::string origins[2];
  std::string csp;
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds idle_timeout{20'000};
  std::shared_ptr<Connections> connections;
  // Large answers and bodies are given back to the system once sent.
  std::shared_ptr<MemoryReturn> memory_return = std::make_shared<MemoryReturn>();
};

using Request = http::request<http::string_body>;
// A connection's socket keeps to its own strand by type: a type-erased executor was allocated
// and copied around every read and write, a good part of a small call's work.
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }
bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

// What a request's head says about who calls and what follows, gathered in one pass over its
// fields (each lookup by name walks the fields again, comparing names without case).
struct Head {
  std::string_view host, origin, authorization, content_type, text_answer;
  bool has_origin = false;
  bool has_args = false;
  // Doubled fields that decide who may call, or a body whose length is told twice: a head two
  // readers could take two ways.
  bool ambiguous = false;
  // A binary body: the bytes raw, the other arguments as JSON in the arguments header.
  bool carries_binary() const { return content_type.starts_with("application/octet-stream") && has_args; }
};

Head read_head(const Request& req) {
  Head h;
  int hosts = 0, origins = 0, auths = 0, lengths = 0, encodings = 0, args = 0, types = 0, answers = 0;
  std::string_view encoding;
  for (const auto& f : req) {
    switch (f.name()) {
      case http::field::host:
        if (hosts++ == 0) h.host = view(f.value());
        break;
      case http::field::origin:
        if (origins++ == 0) h.origin = view(f.value());
        break;
      case http::field::authorization:
        if (auths++ == 0) h.authorization = view(f.value());
        break;
      case http::field::content_length: ++lengths; break;
      case http::field::transfer_encoding:
        if (encodings++ == 0) encoding = view(f.value());
        break;
      case http::field::content_type:
        if (types++ == 0) h.content_type = view(f.value());
        break;
      case http::field::unknown:
        if (beast::iequals(f.name_string(), shell::kBinaryArgsField))
          ++args;
        else if (beast::iequals(f.name_string(), kTextAnswerField) && answers++ == 0)
          h.text_answer = view(f.value());
        break;
      default: break;
    }
  }
  h.has_origin = origins > 0;
  h.has_args = args > 0;
  h.ambiguous = hosts > 1 || origins > 1 || auths > 1 || lengths > 1 || encodings > 1 || args > 1 ||
                (encodings > 0 && (lengths > 0 || !iequals(encoding, "chunked")));
  return h;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket socket, std::shared_ptr<const Shared> shared)
      : socket_(std::move(socket)), shared_(std::move(shared)) {}

  ~Session() {
    if (listener_) {
      events().remove_listener(listener_);
      shared_->subscribers--;
    }
    shared_->queued_event_bytes -= queued_bytes_;
    release_body();
    if (id_) shared_->connections->remove(id_);
  }

  void start() {
    id_ = shared_->connections->add(shared_from_this());
    read(shared_->header_timeout);
  }

  // True once for a connection whose time for what it is doing has passed (the server's sweep
  // closes it). Claimed, not just seen: a request whose head came meanwhile has taken the
  // connection over, and closing it then would drop the answer of a call already running.
  bool claim_overdue(std::int64_t now) {
    auto d = deadline_.load(std::memory_order_relaxed);
    if (d == 0 || now <= d) return false;
    for (int stage : {kWaitingHead, kReadingBody, kWriting})
      if (stage_.compare_exchange_strong(stage, kClaimed)) return true;
    return false;
  }
  static std::int64_t ticks(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

  // True once for a connection waiting for a request.
  bool claim_silent() {
    int expected = kWaitingHead;
    return stage_.compare_exchange_strong(expected, kClaimed);
  }
  // True once for a connection still receiving a request's body.
  bool claim_body_reader() {
    int expected = kReadingBody;
    return stage_.compare_exchange_strong(expected, kClaimed);
  }
  // Closes from any thread.
  void close_soon() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  void read(std::chrono::milliseconds timeout) {
    parser_.emplace();
    // The body's size is judged once the head says what it is for. (No limit is given as the
    // largest one: this Beast compares a length with an empty limit as exceeding it.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stage_ = kWaitingHead;
    set_deadline(timeout);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    int expected = kWaitingHead;
    // Claimed for closing meanwhile: the close is on its way.
    if (!stage_.compare_exchange_strong(expected, kServing)) return close();
    clear_deadline();
    // A head that does not parse is answered; a connection that ended or timed out is not.
    if (ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return send_text(http::status::bad_request, "bad request", 11, false);
    if (ec) return close();
    const Request& req = parser_->get();
    unsigned version = req.version();
    const Head head = read_head(req);
    if (head.ambiguous) return send_text(http::status::bad_request, "bad request", version, false);
    if (!host_ok(head)) return send_text(http::status::forbidden, "forbidden", version, false);

    const std::string_view target = view(req.target());
    const std::string_view path = target.substr(0, target.find('?'));
    binary_ = false;
    text_utf16_ = false;
    // Embedded files, the file route and the event stream take no body at all.
    std::uint64_t limit = 0;
    if (path.starts_with("/ipc/")) {
      if (!origin_ok(head) || !bearer_ok(head)) return send_text(http::status::forbidden, "forbidden", version, false);
      route_ = Route::Command;
      // Plugin operations travel as "plugin:store%7Cget".
      if (path.find('%') == std::string_view::npos)
        command_.assign(path.substr(5));
      else
        command_ = shell::percent_decode(path.substr(5));
      binary_ = head.carries_binary();
      if (binary_ && !shell::takes_binary_body(command_))
        return send_text(http::status::unsupported_media_type, "unsupported media type", version, false);
      text_utf16_ = iequals(head.text_answer, "utf-16le");
      limit = command_body_limit(command_);
    } else if (path == "/events") {
      if (!origin_ok(head) || !token_ok(target, shared_->secret))
        return send_text(http::status::forbidden, "forbidden", version, false);
      route_ = Route::Events;
    } else if (path == "/asset") {
      if (!origin_ok(head) || !token_ok(target, shared_->files_token))
        return send_text(http::status::forbidden, "forbidden", version, false);
      route_ = Route::ProjectFile;
    } else {
      route_ = Route::Embedded;
    }
    if (limit == 0 && parser_->chunked()) return send_text(http::status::bad_request, "bad request", version, false);
    if (auto length = parser_->content_length(); length && *length > limit)
      return send_text(http::status::payload_too_large, "payload too large", version, false);
    // A small body usually came with its head: parsed from the buffer at once, it costs no further
    // read and no hand-off.
    if (!parser_->is_done() && buffer_.size() > 0 && parser_->content_length() &&
        *parser_->content_length() <= buffer_.size() && *parser_->content_length() <= kUncountedBody) {
      parser_->body_limit(limit);
      beast::error_code put_ec;
      buffer_.consume(parser_->put(buffer_.data(), put_ec));
      if (put_ec && put_ec != http::error::need_more) return on_read(put_ec, version);
    }
    if (parser_->is_done()) return on_read({}, version);
    // Room for the body among all bodies in flight: a chunked one is counted at its ceiling. The
    // small bodies of everyday calls are not counted, so they never wait behind large ones.
    std::uint64_t need = parser_->content_length().value_or(limit);
    if (need <= kUncountedBody) need = 0;
    std::uint64_t held = shared_->bodies_in_flight.fetch_add(need) + need;
    reserved_ = need;
    if (need && held > kBodiesInFlightBudget) {
      release_body();
      log_line("[bridge] too many large request bodies at once; one was refused");
      return send_text(http::status::service_unavailable, "busy", version, false);
    }
    // A chunked body is counted as it arrives.
    parser_->body_limit(limit);
    if (auto length = parser_->content_length(); !length || *length > buffer_.capacity() - buffer_.size())
      buffer_.reserve(kBodyReadChunk);
    body_deadline_ = std::chrono::steady_clock::now() + kTransferTimeout;
    stage_ = kReadingBody;
    read_body_part(version);
  }

  // The body in parts, each within a short pause of the last and all within the transfer time, so
  // a sender that stalls gives its slot back soon.
  void read_body_part(unsigned version) {
    set_deadline_at(std::min(body_deadline_, std::chrono::steady_clock::now() + kBodyReadTimeout));
    http::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this(), version](beast::error_code ec, std::size_t) {
      int expected = kReadingBody;
      if (!ec && !self->parser_->is_done()) {
        if (self->stage_.load() != kReadingBody) return self->close();
        return self->read_body_part(version);
      }
      if (!self->stage_.compare_exchange_strong(expected, kServing)) return self->close();
      self->on_read(ec, version);
    });
  }

  // Time limits are a deadline the server's sweep looks at, not a timer per read and write: a
  // timer armed and cancelled around every socket operation cost a call more than its own work.
  void set_deadline(std::chrono::steady_clock::duration d) { set_deadline_at(std::chrono::steady_clock::now() + d); }
  void set_deadline_at(std::chrono::steady_clock::time_point t) { deadline_.store(ticks(t), std::memory_order_relaxed); }
  void clear_deadline() { deadline_.store(0, std::memory_order_relaxed); }

  void release_body() {
    if (reserved_) shared_->bodies_in_flight -= reserved_;
    reserved_ = 0;
  }

  void on_read(beast::error_code ec, unsigned version) {
    clear_deadline();
    if (ec == http::error::body_limit)
      return send_text(http::status::payload_too_large, "payload too large", version, false);
    if (ec) return close();
    // An idle connection keeps no large buffer; the small one every call uses stays.
    if (buffer_.capacity() > kBodyReadChunk) buffer_.shrink_to_fit();
    handle(parser_->release());
  }

  bool host_ok(const Head& head) const { return head.host == shared_->hosts[0] || head.host == shared_->hosts[1]; }

  bool origin_ok(const Head& head) const {
    return !head.has_origin || head.origin == shared_->origins[0] || head.origin == shared_->origins[1];
  }

  bool bearer_ok(const Head& head) const {
    constexpr std::string_view bearer = "Bearer ";
    const std::string_view auth = head.authorization;
    return auth.size() > bearer.size() && auth.starts_with(bearer) &&
           same_secret(auth.substr(bearer.size()), shared_->secret);
  }

  static bool token_ok(std::string_view target, const std::string& expected) {
    auto q = target.find('?');
    return same_secret(query_value(q == std::string_view::npos ? "" : std::string(target.substr(q + 1)), "token"),
                       expected);
  }

  // The head was judged already, and what it asks for kept; here the request is served.
  void handle(Request req) {
    bool keep = req.keep_alive();
    unsigned version = req.version();

    if (route_ == Route::Command) {
      if (req.method() != http::verb::post)
        return send_text(http::status::method_not_allowed, "method not allowed", version, keep);
      return handle_ipc(std::move(req), version, keep);
    }
    if (route_ == Route::Events) return start_events();
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return send_text(http::status::method_not_allowed, "method not allowed", version, keep);
    const std::string_view target = view(req.target());
    const auto q = target.find('?');
    if (route_ == Route::ProjectFile) {
      std::string query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
      return serve_project_file(shell::file_route_query_path(query), req, version, keep);
    }
    const std::string_view path = target.substr(0, q);
    serve_asset(path == "/" ? std::string("/index.html") : std::string(path), req, version, keep);
  }

  void handle_ipc(Request req, unsigned version, bool keep) {
    Call call;
    call.name = command_;
    auto ctype = req[http::field::content_type];
    if (binary_) {
      auto field = req[shell::kBinaryArgsField];
      auto args = shell::binary_call_args(std::string_view(field.data(), field.size()));
      if (!args) return send_json(http::status::bad_request, json("invalid JSON arguments"), version, keep);
      call.payload = std::move(*args);
      // Moved, not copied: an exported document is tens of megabytes.
      call.binary = std::make_shared<const std::string>(std::move(req.body()));
    } else if (ctype.starts_with("application/octet-stream")) {
      const std::string& b = req.body();
      call.payload = std::vector<std::uint8_t>(b.begin(), b.end());
    } else if (req.body() != "{}") {
      // A call without arguments (most of them) keeps the call's own empty object unparsed.
      json args = json::parse(req.body(), nullptr, false);
      if (args.is_discarded()) return send_json(http::status::bad_request, json("invalid JSON arguments"), version, keep);
      call.payload = std::move(args);
    }
    // The call holds its connection through this handle, counted until the last copy is gone
    // (answered or dropped); the connection is let go before the count drops.
    shared_->calls_in_flight++;
    std::shared_ptr<Session> self(this, [owner = shared_from_this(), shared = shared_](Session*) mutable {
      owner.reset();
      shared->calls_in_flight--;
    });
    Responder::PlainTextSink plain;
    if (text_utf16_) {
      plain = [self, version, keep](std::string&& text) {
        TextAnswer a = text_answer(std::move(text));
        asio::dispatch(self->socket_.get_executor(), [self, a = std::move(a), version, keep]() mutable {
          self->send_body(http::status::ok, std::move(a.body), a.content_type, version, keep);
        });
      };
    }
    call.reply = Responder::with_text_sink(
        [self, version, keep](bool ok, std::string&& body) {
          // Inline commands answer while still on this connection's strand: write at once.
          asio::dispatch(self->socket_.get_executor(), [self, ok, body = std::move(body), version, keep]() mutable {
            self->send_body(ok ? http::status::ok : http::status::bad_request, std::move(body), "application/json",
                            version, keep);
          });
        },
        std::move(plain));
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
  void serve_project_file(const std::string& file, const Request& req, unsigned version, bool keep) {
    auto range = req[http::field::range];
    shell::FileRouteAnswer a = shell::answer_file_route(file, std::string_view(range.data(), range.size()));
    if (a.status == 404) {
      auto res = std::make_shared<http::response<http::string_body>>(http::status::not_found, version);
      for (const auto& [name, value] : shell::file_route_headers(a)) res->set(name, value);
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->set(http::field::cache_control, "no-store");
      res->keep_alive(keep);
      res->body() = "not found";
      res->prepare_payload();
      return write(res);
    }
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(a.status), version);
    res->set(http::field::cache_control, "no-store");
    // A file opened on its own (a new tab on a picture) is a sandboxed document that runs nothing.
    for (const auto& [name, value] : shell::file_route_headers(a)) res->set(name, value);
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

  void serve_asset(const std::string& path, const Request& req, unsigned version, bool keep) {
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
    // The request's body has served its purpose once the answer is ready; it and the answer are
    // freed once the answer is sent.
    std::size_t freed = res->body().size() + reserved_;
    release_body();
    if (closed_) return;
    int serving = kServing;
    if (!stage_.compare_exchange_strong(serving, kWriting)) return close();
    set_deadline(kTransferTimeout);
    http::async_write(socket_, *res, [self = shared_from_this(), res, freed](beast::error_code ec, std::size_t) {
      self->clear_deadline();
      self->shared_->memory_return->freed(freed);
      int expected = kWriting;
      if (!self->stage_.compare_exchange_strong(expected, kServing)) return self->close();
      if (ec || !res->keep_alive()) return self->close();
      self->read(self->shared_->idle_timeout);
    });
  }

  // Server-Sent Events: headers once, then one block per event until the page goes away.
  void start_events() {
    if (shared_->subscribers.fetch_add(1) >= kMaxEventSubscribers) {
      shared_->subscribers--;
      log_line("[bridge] too many event streams; a new one was refused");
      return send_text(http::status::service_unavailable, "too many event streams", 11, false);
    }
    auto self = shared_from_this();
    auto head = std::make_shared<std::string>(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n: connected\n\n");
    std::weak_ptr<Session> weak = self;
    listener_ = events().add_listener([weak](const std::string& name, const ordered_json& payload) {
      auto s = weak.lock();
      if (!s) return;
      std::string block = fmt::format("event: {}\ndata: {}\n\n", name,
                                      payload.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
      asio::post(s->socket_.get_executor(), [s, block = std::move(block)]() mutable { s->queue(std::move(block)); });
    });
    asio::post(socket_.get_executor(), [self, head]() { self->queue(std::move(*head)); });
    // Notice the page leaving: any read completion ends the stream.
    auto sink = std::make_shared<std::array<char, 256>>();
    socket_.async_read_some(asio::buffer(*sink), [self, sink](beast::error_code, std::size_t) {
      self->close();
    });
  }

  void queue(std::string block) {
    if (closed_) return;
    queued_bytes_ += block.size();
    std::size_t all = shared_->queued_event_bytes += block.size();
    if (queued_bytes_ > kMaxQueuedEventBytes || all > kMaxQueuedEventBytesTotal) {
      // The page will reconnect and fetch what it needs afresh.
      log_line(fmt::format("[bridge] closing an event stream {} MB behind", queued_bytes_ >> 20));
      return close();
    }
    out_.push_back(std::move(block));
    if (out_.size() == 1) flush();
  }

  void flush() {
    asio::async_write(socket_, asio::buffer(out_.front()),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec || self->closed_) return self->close();
                        self->queued_bytes_ -= self->out_.front().size();
                        self->shared_->queued_event_bytes -= self->out_.front().size();
                        self->out_.pop_front();
                        if (!self->out_.empty()) self->flush();
                      });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    stage_ = kClaimed;
    clear_deadline();
    if (listener_) {
      events().remove_listener(listener_);
      listener_ = 0;
      shared_->subscribers--;
    }
    out_.clear();
    shared_->queued_event_bytes -= queued_bytes_;
    queued_bytes_ = 0;
    release_body();
    beast::error_code ec;
    socket_.shutdown(Socket::shutdown_both, ec);
    socket_.close(ec);
  }

  Socket socket_;
  // What the head of the request being served asked for, judged once in on_header.
  enum class Route { Embedded, Command, Events, ProjectFile };
  Route route_ = Route::Embedded;
  std::string command_;
  bool binary_ = false;
  bool text_utf16_ = false;
  std::shared_ptr<const Shared> shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::deque<std::string> out_;
  std::size_t queued_bytes_ = 0;
  int listener_ = 0;
  std::uint64_t id_ = 0;
  // Where the connection is: waiting for a head, receiving a body, being served, sending the
  // answer, or claimed for closing by the accept loop or the sweep.
  static constexpr int kWaitingHead = 0, kReadingBody = 1, kServing = 2, kWriting = 3, kClaimed = 4;
  std::atomic<int> stage_{kServing};
  std::uint64_t reserved_ = 0;  // of the bodies-in-flight budget
  std::atomic<std::int64_t> deadline_{0};  // steady-clock nanoseconds; 0: none
  std::chrono::steady_clock::time_point body_deadline_{};
  bool closed_ = false;
};

std::shared_ptr<Session> Connections::take_oldest_silent() {
  // A session looked at may be ending meanwhile; its last reference must go after the lock is
  // released, since its destructor takes the lock to leave the list.
  std::vector<std::shared_ptr<Session>> looked_at;
  std::lock_guard lk(mu_);
  for (auto& [id, weak] : open_) {
    auto s = weak.lock();
    if (s && s->claim_silent()) return s;
    looked_at.push_back(std::move(s));
  }
  return nullptr;
}

std::vector<std::shared_ptr<Session>> Connections::take_overdue() {
  std::vector<std::shared_ptr<Session>> out;
  std::vector<std::shared_ptr<Session>> looked_at;
  const auto now = Session::ticks(std::chrono::steady_clock::now());
  std::lock_guard lk(mu_);
  for (auto& [id, weak] : open_) {
    auto s = weak.lock();
    if (s && s->claim_overdue(now))
      out.push_back(std::move(s));
    else
      looked_at.push_back(std::move(s));
  }
  return out;
}

std::shared_ptr<Session> Connections::take_oldest_evictable() {
  if (auto s = take_oldest_silent()) return s;
  std::vector<std::shared_ptr<Session>> looked_at;
  std::lock_guard lk(mu_);
  for (auto& [id, weak] : open_) {
    auto s = weak.lock();
    if (s && s->claim_body_reader()) return s;
    looked_at.push_back(std::move(s));
  }
  return nullptr;
}

// Three quarters of the descriptors still free when the server starts.
std::size_t default_connection_cap() {
  rlimit rl{};
  std::size_t fds = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                        ? static_cast<std::size_t>(rl.rlim_cur)
                        : 1024;
  std::size_t in_use = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++in_use;
  std::size_t free_fds = fds > in_use ? fds - in_use : 0;
  return std::max<std::size_t>(16, free_fds * 3 / 4);
}

}  // namespace

struct LoopbackServer::Impl {
  asio::io_context ioc;
  // The acceptor and the timers are used from handlers on every thread of the pool and closed by
  // stop(): one strand keeps them to one thread at a time (an accept started on a thread while
  // another closed the acceptor crashed the program on its way out).
  asio::strand<asio::io_context::executor_type> control{asio::make_strand(ioc)};
  tcp::acceptor acceptor{control};
  asio::steady_timer backoff{control};
  // Closes connections past their time: a few times a second, for all of them at once.
  asio::steady_timer sweeper{control};
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::vector<std::thread> threads;
  int nthreads = 4;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;

  void accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, Socket socket) {
      if (!acceptor.is_open()) return;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec.value() == ENFILE) {
        // The waiting connection stays queued; make room and try again shortly instead of
        // spinning on it.
        for (int i = 0; i < kEvictWhenOutOfDescriptors; ++i)
          if (auto s = shared->connections->take_oldest_evictable()) s->close_soon();
        backoff.expires_after(kAcceptBackoff);
        backoff.async_wait([this](beast::error_code) {
          if (acceptor.is_open()) accept();
        });
        return;
      }
      if (!ec) admit(std::move(socket));
      accept();
    });
  }

  void sweep() {
    sweeper.expires_after(kSweepEvery);
    sweeper.async_wait([this](beast::error_code ec) {
      if (ec || !acceptor.is_open()) return;
      // Released outside the list's lock: a session's last reference leaves the list itself.
      for (auto& s : shared->connections->take_overdue()) s->close_soon();
      sweep();
    });
  }

  void admit(Socket socket) {
    auto& conns = *shared->connections;
    if (conns.count() >= conns.cap()) {
      auto s = conns.take_oldest_evictable();
      if (!s) {
        beast::error_code ignored;
        socket.close(ignored);
        return;
      }
      s->close_soon();
    }
    std::make_shared<Session>(std::move(socket), shared)->start();
  }
};

LoopbackServer::LoopbackServer(LoopbackOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->nthreads = opts.threads < 1 ? 1 : opts.threads;
  impl_->shared->secret = opts.secret.empty() ? random_secret() : opts.secret;
  impl_->shared->files_token = random_secret();
  impl_->shared->header_timeout = opts.header_timeout;
  impl_->shared->idle_timeout = opts.idle_timeout;
  impl_->shared->connections =
      std::make_shared<Connections>(opts.max_connections ? opts.max_connections : default_connection_cap());
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), opts.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->shared->port = impl_->acceptor.local_endpoint().port();
  for (int i = 0; i < 2; ++i) {
    const char* name = i == 0 ? "127.0.0.1" : "localhost";
    impl_->shared->hosts[i] = fmt::format("{}:{}", name, impl_->shared->port);
    impl_->shared->origins[i] = fmt::format("http://{}:{}", name, impl_->shared->port);
  }
  impl_->shared->csp = shell::content_security_policy(shell::script_hashes());
}

LoopbackServer::~LoopbackServer() {
  stop();
  // A command still running on the runtime holds its connection; the io_context that connection's
  // socket and timer belong to must outlive it (the programs never get here: they end without
  // tearing the server down). A command that never ends is not waited for past a bound.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (impl_->shared->calls_in_flight.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

std::uint16_t LoopbackServer::port() const { return impl_->shared->port; }
const std::string& LoopbackServer::secret() const { return impl_->shared->secret; }
const std::string& LoopbackServer::files_token() const { return impl_->shared->files_token; }
std::string LoopbackServer::url() const {
  return fmt::format("http://127.0.0.1:{}/#token={}&files={}", impl_->shared->port, impl_->shared->secret,
                     impl_->shared->files_token);
}

void LoopbackServer::start() {
  impl_->accept();
  impl_->sweep();
  for (int i = 0; i < impl_->nthreads; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

void LoopbackServer::stop() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  asio::post(impl_->control, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    impl_->backoff.cancel();
    impl_->sweeper.cancel();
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
