// The bridge under load and hostile requests: refusals from the head alone, bounded bodies,
// silent connections, doubled fields and subscribers that stop reading.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>
#include <vector>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "lib/command_table.hpp"
#include "lib/events.hpp"
#include "runtime/asio.hpp"
#include "shell/loopback/server.hpp"

namespace http = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using kavi::json;
using namespace std::chrono_literals;

namespace {
std::atomic<int> limit_calls{0};
std::atomic<int> slow_runs{0};
}

KAVI_COMMANDS(loopback_limit_test_commands) {
  return {
      kavi::command("test_limit_calls", kavi::Mode::A, kavi::guarded(), {"n"}, [](const kavi::Ctx&, int n) {
        limit_calls += n;
        return limit_calls.load();
      }),
      kavi::command("test_limit_echo", kavi::Mode::A, kavi::guarded(), {"value"},
                    [](const kavi::Ctx&, json value) { return value; }),
      // A call that takes a moment on a worker, as a file write does, and one that takes it on the
      // server's own thread, keeping it from the connections' other work meanwhile.
      kavi::command("test_limit_slow_runs", kavi::Mode::A, kavi::guarded(), {}, [](const kavi::Ctx&) {
        std::this_thread::sleep_for(2ms);
        return ++slow_runs;
      }),
      kavi::command("test_limit_slow_inline_runs", kavi::Mode::S, kavi::guarded(), {}, [](const kavi::Ctx&) {
        std::this_thread::sleep_for(2ms);
        return ++slow_runs;
      }),
  };
}

namespace {

class LoopbackLimits : public ::testing::Test {
 protected:
  void start(kavi::loopback::LoopbackOptions opts = {}) {
    opts.threads = 2;
    server = std::make_unique<kavi::loopback::LoopbackServer>(opts);
    server->start();
    host = "127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override { server.reset(); }

  std::unique_ptr<tcp::socket> connect() {
    auto s = std::make_unique<tcp::socket>(ioc);
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    return s;
  }

  static void read_timeout(tcp::socket& s, std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // Sends `head` (and nothing after it) and reads the one answer.
  unsigned answer_to_head(const std::string& head) {
    auto s = connect();
    read_timeout(*s, 5s);
    asio::write(*s, asio::buffer(head));
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    boost::beast::error_code ec;
    http::read(*s, buf, res, ec);
    return ec ? 0 : res.result_int();
  }

  // Whether the server has closed the socket (it reads end of stream or a reset, not a timeout).
  static bool closed_by_server(tcp::socket& s) {
    read_timeout(s, 1s);
    std::vector<char> sink(1 << 16);
    for (;;) {
      // Straight to the system: asio's own reads wait on past the receive time-out.
      ssize_t n = ::recv(s.native_handle(), sink.data(), sink.size(), 0);
      if (n > 0) continue;
      return n == 0 || errno == ECONNRESET;
    }
  }

  // An authorised command request; the caller adds what its call carries.
  http::request<http::string_body> authorised_request(const std::string& name) const {
    http::request<http::string_body> req(http::verb::post, "/ipc/" + name, 11);
    req.set(http::field::host, host);
    req.set(http::field::authorization, "Bearer " + server->secret());
    return req;
  }

  // Sends the request on a fresh connection; gives the status (0 when none came) and the answer.
  std::pair<unsigned, json> exchange(http::request<http::string_body>& req) {
    auto s = connect();
    read_timeout(*s, 5s);
    req.prepare_payload();
    http::write(*s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    boost::beast::error_code ec;
    http::read(*s, buf, res, ec);
    return {ec ? 0 : res.result_int(), json::parse(res.body(), nullptr, false)};
  }

  json authorised_call(const std::string& name, const json& args, unsigned* status = nullptr) {
    auto req = authorised_request(name);
    req.body() = args.dump();
    auto [code, answer] = exchange(req);
    if (status) *status = code;
    return answer;
  }

  std::string post_head(const std::string& name, const std::string& extra) const {
    return "POST /ipc/" + name + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
  }
  std::string bearer_line() const { return "Authorization: Bearer " + server->secret() + "\r\n"; }
  static std::string binary_lines() { return "Content-Type: application/octet-stream\r\nX-Kavi-Args: %7B%7D\r\n"; }

  // A binary body with its arguments in the arguments field; gives the status and the answer.
  std::pair<unsigned, json> binary_call(const std::string& name, const std::string& args_field, std::string bytes) {
    auto req = authorised_request(name);
    req.set(http::field::content_type, "application/octet-stream");
    req.set("X-Kavi-Args", args_field);
    req.body() = std::move(bytes);
    return exchange(req);
  }

  asio::io_context ioc;
  std::unique_ptr<kavi::loopback::LoopbackServer> server;
  std::string host;
};

TEST_F(LoopbackLimits, HeadsAreJudgedBeforeAnyBodyIsRead) {
  start();
  int before = limit_calls;
  std::string origin = "Origin: http://" + host + "\r\n";
  struct Case {
    const char* what;
    std::string head;
    unsigned status;
  } cases[] = {
      {"100 MB without the secret", post_head("test_limit_calls", "Content-Length: 104857600\r\n"), 403},
      {"100 MB with a wrong secret",
       post_head("test_limit_calls", "Authorization: Bearer nope\r\nContent-Length: 104857600\r\n"), 403},
      {"100 MB chunked without the secret",
       post_head("test_limit_calls", "Transfer-Encoding: chunked\r\n") + "6400000\r\n", 403},
      {"authorised, larger than a settings command carries",
       post_head("test_limit_calls", bearer_line() + "Content-Length: 16777217\r\n"), 413},
      {"authorised, one chunk larger than a settings command carries",
       post_head("test_limit_calls", bearer_line() + "Transfer-Encoding: chunked\r\n") + "1000001\r\n", 413},
      {"an embedded file request with a body", "GET / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 1000000\r\n\r\n",
       413},
      {"two Host fields", post_head("test_limit_calls", bearer_line() + "Host: " + host + "\r\nContent-Length: 0\r\n"),
       400},
      {"two Origin fields", post_head("test_limit_calls", bearer_line() + origin + origin + "Content-Length: 0\r\n"),
       400},
      {"two Authorization fields",
       post_head("test_limit_calls", bearer_line() + bearer_line() + "Content-Length: 0\r\n"), 400},
      {"gzip beside a length",
       post_head("test_limit_calls", bearer_line() + "Transfer-Encoding: gzip\r\nContent-Length: 8\r\n"), 400},
      {"chunked beside a length",
       post_head("test_limit_calls", bearer_line() + "Transfer-Encoding: chunked\r\nContent-Length: 8\r\n"), 400},
      {"100 MB binary body without the secret",
       post_head("write_export_file", binary_lines() + "Content-Length: 104857600\r\n"), 403},
      {"100 MB binary body for a command that takes no bytes",
       post_head("test_limit_calls", bearer_line() + binary_lines() + "Content-Length: 104857600\r\n"), 415},
      {"binary body for an unknown command",
       post_head("no_such_command", bearer_line() + binary_lines() + "Content-Length: 104857600\r\n"), 415},
      {"binary body larger than an export carries",
       post_head("write_export_file", bearer_line() + binary_lines() + "Content-Length: 90177537\r\n"), 413},
      {"an embedded file request with a chunked body",
       "GET / HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n", 400},
      {"a file route request with a body", "GET /asset?token=x HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 10\r\n\r\n",
       403},
      {"an authorised file route request with a body",
       "GET /asset?token=" + server->files_token() + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 10\r\n\r\n", 413},
      {"two argument fields",
       post_head("write_export_file", bearer_line() + binary_lines() + "X-Kavi-Args: %7B%7D\r\nContent-Length: 0\r\n"),
       400},
      // Field names are read without regard to case, so a second one spelt otherwise is still a second.
      {"a second Host in lower case",
       post_head("test_limit_calls", bearer_line() + "host: " + host + "\r\nContent-Length: 0\r\n"), 400},
      {"a second secret in upper case",
       post_head("test_limit_calls", bearer_line() + "AUTHORIZATION: Bearer " + server->secret() + "\r\nContent-Length: 0\r\n"),
       400},
      {"a second argument field in lower case (and a body past the export ceiling)",
       post_head("write_export_file", bearer_line() + binary_lines() + "x-kavi-args: %7B%7D\r\nContent-Length: 90177537\r\n"),
       400},
      {"a binary body in lower case for a command that takes no bytes",
       post_head("test_limit_calls",
                 bearer_line() + "content-type: application/octet-stream\r\nx-kavi-args: %7B%7D\r\nContent-Length: 9\r\n"),
       415},
      {"the secret under a lower-case name, larger than a settings command carries",
       post_head("test_limit_calls", "authorization: Bearer " + server->secret() + "\r\nContent-Length: 104857600\r\n"), 413},
      {"a chunked body spelt in capitals, one chunk too large",
       post_head("test_limit_calls", bearer_line() + "Transfer-Encoding: Chunked\r\n") + "1000001\r\n", 413},
      {"a foreign Origin in upper case",
       post_head("test_limit_calls", bearer_line() + "ORIGIN: http://evil.example\r\nContent-Length: 104857600\r\n"), 403},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_to_head(c.head), c.status) << c.what;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(limit_calls, before);
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Each command's ceiling is what its work can take, and a body past it is refused from the head:
// nothing of it is read, so the process does not grow.
TEST_F(LoopbackLimits, EachCommandsCeilingIsRefusedFromTheHead) {
  start();
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Ceiling {
    const char* command;
    std::uint64_t limit;
  } table[] = {
      {"write_file", 128 * MiB},         {"write_file_if_absent", 128 * MiB},   {"write_file_atomic", 128 * MiB},
      {"write_export_file", 86 * MiB},   {"vector_upsert_chunks", 64 * MiB},    {"vector_rebuild_append", 64 * MiB},
      {"plugin:http|fetch", 64 * MiB},   {"claude_cli_spawn", 32 * MiB},        {"codex_app_server_write", 32 * MiB},
      {"plugin:store|set", 16 * MiB},    {"test_limit_calls", 16 * MiB},
  };
  long before = rss_kib();
  for (const auto& c : table) {
    EXPECT_EQ(kavi::loopback::command_body_limit(c.command), c.limit) << c.command;
    std::string name = c.command;
    if (auto bar = name.find('|'); bar != std::string::npos) name.replace(bar, 1, "%7C");
    // 500 MB, the size that took 1.9 GB before its own check, and one byte past the ceiling.
    for (std::uint64_t claim : {std::uint64_t{500'000'000}, c.limit + 1}) {
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(answer_to_head(post_head(name, bearer_line() + fmt::format("Content-Length: {}\r\n", claim))), 413u)
          << c.command << " " << claim;
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << c.command;
    }
  }
  EXPECT_LT(rss_kib() - before, 20 * 1024) << "KiB grown while refusing";
}

// Bodies in flight share one budget: past it a further large body waits its turn (503) from the
// head, and the budget is given back once the senders go.
TEST_F(LoopbackLimits, BodiesInFlightShareOneBudget) {
  start();
  const std::uint64_t each = kavi::loopback::command_body_limit("write_file");
  const std::uint64_t fits = kavi::loopback::bodies_in_flight_budget() / each;
  ASSERT_GE(fits, 1u);
  std::string head = post_head("write_file", bearer_line() + fmt::format("Content-Length: {}\r\n", each));
  std::vector<std::unique_ptr<tcp::socket>> senders;
  for (std::uint64_t i = 0; i < fits; ++i) {
    senders.push_back(connect());
    asio::write(*senders.back(), asio::buffer(head));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(answer_to_head(head), 503u);
  // Small calls are not held up by the budget.
  unsigned status = 0;
  authorised_call("test_limit_calls", {{"n", 0}}, &status);
  EXPECT_EQ(status, 200u);
  senders.clear();
  std::this_thread::sleep_for(300ms);
  auto late = connect();
  asio::write(*late, asio::buffer(head));
  read_timeout(*late, 500ms);
  char first = 0;
  // Admitted: the server waits for the body and answers nothing yet.
  EXPECT_LT(::recv(late->native_handle(), &first, 1, 0), 0);
}

// At the cap, connections still sending a body make room as silent ones do, so an authorised call
// always gets through.
TEST_F(LoopbackLimits, AtTheCapSlowBodySendersMakeRoom) {
  kavi::loopback::LoopbackOptions opts;
  opts.max_connections = 20;
  start(opts);
  std::string head = post_head("test_limit_echo", bearer_line() + "Content-Length: 1000\r\n");
  std::vector<std::unique_ptr<tcp::socket>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(connect());
    asio::write(*slow.back(), asio::buffer(head));
  }
  std::this_thread::sleep_for(200ms);
  auto t0 = std::chrono::steady_clock::now();
  unsigned status = 0;
  authorised_call("test_limit_calls", {{"n", 0}}, &status);
  EXPECT_EQ(status, 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(closed_by_server(*slow.front()));
}

TEST_F(LoopbackLimits, EventSubscribersHaveATotal) {
  start();
  std::string req = "GET /events?token=" + server->secret() + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  std::vector<std::unique_ptr<tcp::socket>> streams;
  for (int i = 0; i < 16; ++i) {
    streams.push_back(connect());
    asio::write(*streams.back(), asio::buffer(req));
    asio::streambuf greeting;
    read_timeout(*streams.back(), 5s);
    asio::read_until(*streams.back(), greeting, ": connected\n\n");
  }
  EXPECT_EQ(answer_to_head(req), 503u);
  // One leaves, and the next page is served again.
  streams.front()->close();
  streams.erase(streams.begin());
  std::this_thread::sleep_for(200ms);
  auto again = connect();
  asio::write(*again, asio::buffer(req));
  asio::streambuf sb;
  read_timeout(*again, 5s);
  asio::read_until(*again, sb, ": connected\n\n");
}

TEST_F(LoopbackLimits, FileContentsMayBeLargerThanSettings) {
  start();
  auto dir = std::filesystem::temp_directory_path() / ("kavi-limits-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string contents(17u << 20, 'a');
  unsigned status = 0;
  authorised_call("write_file", {{"path", (dir / "big.txt").string()}, {"contents", contents}}, &status);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(std::filesystem::file_size(dir / "big.txt"), contents.size());
  std::filesystem::remove_all(dir);
}

TEST_F(LoopbackLimits, BinaryBodiesArriveByteForByte) {
  start();
  auto dir = std::filesystem::temp_directory_path() / ("kavi-binary-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Every byte value, NULs and CR LF among them, past one read of the server.
  std::string bytes;
  for (int i = 0; i < (3 << 20); ++i) bytes += static_cast<char>((i * 131 + i / 256) & 0xFF);
  auto target = dir / "导出" / "长 夜%.docx";
  // The path as the page sends it: JSON, percent-encoded.
  std::string field;
  for (unsigned char c : json{{"path", target.string()}}.dump()) {
    if (std::isalnum(c))
      field += static_cast<char>(c);
    else
      field += fmt::format("%{:02X}", c);
  }
  auto [status, answer] = binary_call("write_export_file", field, bytes);
  EXPECT_EQ(status, 200u) << answer;
  EXPECT_EQ(answer, json(nullptr));
  std::ifstream in(target, std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(written == bytes) << "written " << written.size() << " bytes of " << bytes.size();

  // Arguments that are not a JSON object are refused like any unreadable arguments; a missing
  // argument is named as on the JSON path.
  std::tie(status, answer) = binary_call("write_export_file", "%7B", "abc");
  EXPECT_EQ(status, 400u);
  EXPECT_EQ(answer, json("invalid JSON arguments"));
  std::tie(status, answer) = binary_call("write_export_file", "%5B%5D", "abc");
  EXPECT_EQ(answer, json("invalid JSON arguments"));
  std::tie(status, answer) = binary_call("write_export_file", "%7B%7D", "abc");
  EXPECT_EQ(status, 400u);
  EXPECT_EQ(answer, json("invalid args `path` for command `write_export_file`: command write_export_file missing "
                         "required key path"));
  std::filesystem::remove_all(dir);
}

TEST_F(LoopbackLimits, SilentConnectionsAreClosedWhileCallsStillAnswer) {
  kavi::loopback::LoopbackOptions opts;
  opts.header_timeout = 1500ms;
  opts.idle_timeout = 1500ms;
  start(opts);
  std::vector<std::unique_ptr<tcp::socket>> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(connect());
  // A kept connection that falls silent after one call.
  auto kept = connect();
  http::request<http::string_body> req(http::verb::post, "/ipc/test_limit_calls", 11);
  req.set(http::field::host, host);
  req.set(http::field::authorization, "Bearer " + server->secret());
  req.body() = R"({"n":0})";
  req.prepare_payload();
  http::write(*kept, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(*kept, buf, res);
  ASSERT_EQ(res.result_int(), 200u);

  auto t0 = std::chrono::steady_clock::now();
  unsigned status = 0;
  authorised_call("test_limit_calls", {{"n", 0}}, &status);
  EXPECT_EQ(status, 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  std::this_thread::sleep_for(2500ms);
  int open = 0;
  for (auto& s : silent) open += closed_by_server(*s) ? 0 : 1;
  EXPECT_EQ(open, 0);
  EXPECT_TRUE(closed_by_server(*kept));
}

// Kept connections whose silence runs past its time just as their next request comes: whichever
// of the two the server takes first, a call it runs is answered. (Closed while the call ran, its
// caller saw the connection drop with no answer, though the call had done its work.) The moment is
// narrow: a server that closes without claiming fails here in about half the runs, never the
// other way round.
TEST_F(LoopbackLimits, AConnectionClosedForItsSilenceNeverDropsACallItRan) {
  kavi::loopback::LoopbackOptions opts;
  opts.idle_timeout = 1ms;
  start(opts);
  const int runs_before = slow_runs;
  std::atomic<int> answered{0}, dropped{0};
  const auto until = std::chrono::steady_clock::now() + 3s;
  // Many callers, each pausing about as long as the silence allowed, so that every sweep finds
  // some connections at their deadline with a request on its way; one in eight calls a command
  // that holds the server's thread, so heads that came wait their turn behind it.
  std::vector<std::thread> callers;
  for (int k = 0; k < 128; ++k)
    callers.emplace_back([&, k] {
      asio::io_context own;
      std::unique_ptr<tcp::socket> s;
      boost::beast::flat_buffer buf;
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        if (!s) {
          s = std::make_unique<tcp::socket>(own);
          s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
          // A slow answer on a loaded machine is still an answer, not a drop.
          read_timeout(*s, 30s);
          buf.clear();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200 + (k * 131 + i * 97) % 1000));
        auto req = authorised_request(k % 8 == 0 ? "test_limit_slow_inline_runs" : "test_limit_slow_runs");
        req.body() = "{}";
        req.prepare_payload();
        boost::beast::error_code ec;
        http::write(*s, req, ec);
        http::response<http::string_body> res;
        if (!ec) http::read(*s, buf, res, ec);
        if (!ec && res.result_int() == 200) {
          ++answered;
          continue;
        }
        // Closed: past its silence, or (the fault) while its call ran.
        ++dropped;
        s.reset();
      }
    });
  for (auto& t : callers) t.join();
  std::this_thread::sleep_for(50ms);
  EXPECT_GT(dropped.load(), 0) << "no sweep met a connection at its deadline";
  EXPECT_EQ(slow_runs - runs_before, answered.load()) << dropped.load() << " connections closed";
}

TEST_F(LoopbackLimits, AtTheCapTheOldestSilentConnectionMakesRoom) {
  kavi::loopback::LoopbackOptions opts;
  opts.max_connections = 20;
  start(opts);
  std::vector<std::unique_ptr<tcp::socket>> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(connect());
  unsigned status = 0;
  EXPECT_EQ(authorised_call("test_limit_calls", {{"n", 0}}, &status), limit_calls.load());
  EXPECT_EQ(status, 200u);
  // The first comers were closed for the later ones.
  EXPECT_TRUE(closed_by_server(*silent.front()));
}

TEST_F(LoopbackLimits, ValuesNestedWithoutEndAreRefusedAndTheProcessLives) {
  start();
  for (std::size_t depth : {100'000u, 1'000'000u}) {
    std::string deep = R"({"value":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    auto s = connect();
    read_timeout(*s, 30s);
    http::request<http::string_body> req(http::verb::post, "/ipc/test_limit_echo", 11);
    req.set(http::field::host, host);
    req.set(http::field::authorization, "Bearer " + server->secret());
    req.body() = deep;
    req.prepare_payload();
    http::write(*s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(*s, buf, res);
    EXPECT_EQ(res.result_int(), 400u) << depth;
    EXPECT_EQ(json::parse(res.body()), "invalid args `value` for command `test_limit_echo`: 嵌套层级超过 256 层");
  }
  // At the limit a value still passes; the server answers as before.
  json at_limit = json::array();
  for (int i = 1; i < 256; ++i) at_limit = json::array({at_limit});
  unsigned status = 0;
  EXPECT_EQ(authorised_call("test_limit_echo", {{"value", at_limit}}, &status), at_limit);
  EXPECT_EQ(status, 200u);
}

TEST_F(LoopbackLimits, ASubscriberThatNeverReadsIsClosed) {
  start();
  auto s = connect();
  int small = 4096;
  ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string req = "GET /events?token=" + server->secret() + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  asio::write(*s, asio::buffer(req));
  // Subscribed once the greeting arrives; nothing is read after it.
  asio::streambuf greeting;
  asio::read_until(*s, greeting, ": connected\n\n");
  std::size_t subscribed = kavi::events().listener_count();
  json payload = {{"text", std::string(100, 'x')}};
  for (int i = 0; i < 200'000; ++i) kavi::events().emit("limit-test", payload);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (kavi::events().listener_count() == subscribed && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // Dropped: its queue is gone and later events no longer grow anything.
  EXPECT_EQ(kavi::events().listener_count(), subscribed - 1);
  // A fresh subscriber is served again.
  auto again = connect();
  asio::write(*again, asio::buffer(req));
  asio::streambuf sb;
  read_timeout(*again, 5s);
  asio::read_until(*again, sb, ": connected\n\n");
}

// The test process runs short of descriptors while a child floods the server: first with silent
// connections (they make room for the page's request), then with event streams that cannot be
// closed for newcomers. Past the descriptors the accept loop must rest, not spin.
TEST(LoopbackDescriptors, OutOfDescriptorsTheAcceptLoopRestsAndServesAgain) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t open_now = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++open_now;
  kavi::loopback::LoopbackOptions opts;
  opts.threads = 2;
  opts.max_connections = 100'000;  // the descriptors run out first
  opts.header_timeout = 60s;
  auto server = std::make_unique<kavi::loopback::LoopbackServer>(opts);
  server->start();
  const std::uint16_t port = server->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string page_request = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  const std::string stream_request = "GET /events?token=" + server->secret() + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  rlimit few = saved;
  few.rlim_cur = open_now + 48;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);

  pid_t child = ::fork();
  if (child == 0) {
    // Plain system calls only in the child.
    rlimit many{4096, 4096};
    ::setrlimit(RLIMIT_NOFILE, &many);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto open_one = [&](const std::string& request) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && !request.empty())
        (void)!::write(fd, request.data(), request.size());
      return fd;
    };
    for (int i = 0; i < 300; ++i) open_one("");
    ::sleep(2);
    char answer[12] = {};
    (void)!::read(open_one(page_request), answer, sizeof answer);
    (void)!::write(report[1], answer, sizeof answer);
    for (int i = 0; i < 120; ++i) open_one(stream_request);
    ::sleep(4);
    ::_exit(0);
  }
  char answer[13] = {};
  bool answered = child > 0 && ::read(report[0], answer, 12) == 12;
  std::this_thread::sleep_for(1s);
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(1s);
  ::getrusage(RUSAGE_SELF, &after);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  if (child > 0) ::waitpid(child, nullptr, 0);
  server.reset();
  ::close(report[0]);
  ::close(report[1]);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  double busy = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) - seconds(before.ru_stime);
  EXPECT_TRUE(answered);
  EXPECT_STREQ(answer, "HTTP/1.1 200");
  EXPECT_LT(busy, 0.5) << "the accept loop spun";
}

// 1,100 connections without the secret, each with a complete head that announces a body it never
// sends, under 1,024 descriptors: every authorised call is still answered within a second.
TEST(LoopbackDescriptors, AHeldBodyFloodLeavesRoomForAuthorisedCalls) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit few = saved;
  few.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  kavi::loopback::LoopbackOptions opts;
  opts.threads = 2;
  auto server = std::make_unique<kavi::loopback::LoopbackServer>(opts);
  server->start();
  const std::uint16_t port = server->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    rlimit many{4096, 4096};
    ::setrlimit(RLIMIT_NOFILE, &many);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string heads[] = {
        "GET / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 1000\r\n\r\n",
        "POST /ipc/test_limit_calls HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 1000\r\n\r\n",
        "GET /asset?token=x HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 1000\r\n\r\n",
    };
    for (int i = 0; i < 1100; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string& h = heads[i % 3];
        (void)!::write(fd, h.data(), h.size());
      }
    }
    // The heads are all sent and the connections held open; the server has had its time to take
    // them in (a sanitised build takes a while), so what is measured is the calls among them.
    ::sleep(2);
    (void)!::write(ready[1], "x", 1);
    ::sleep(8);
    ::_exit(0);
  }
  char x = 0;
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  int answered = 0;
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 15; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::beast::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) {
      timeval tv{1, 0};
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      http::request<http::string_body> req(http::verb::post, "/ipc/test_limit_calls", 11);
      req.set(http::field::host, host);
      req.set(http::field::authorization, "Bearer " + server->secret());
      req.body() = R"({"n":0})";
      req.prepare_payload();
      http::write(s, req, ec);
      boost::beast::flat_buffer buf;
      http::response<http::string_body> res;
      if (!ec) http::read(s, buf, res, ec);
      if (!ec && res.result_int() == 200) ++answered;
    }
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    std::this_thread::sleep_for(100ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  server.reset();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(answered, 15);
  EXPECT_LT(slowest, 1s);
}

}  // namespace
