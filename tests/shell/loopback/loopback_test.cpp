#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "lib/command_table.hpp"
#include "lib/events.hpp"
#include "runtime/asio.hpp"
#include "shell/assets.hpp"
#include "shell/file_route.hpp"
#include "shell/loopback/server.hpp"

#include <filesystem>
#include <fstream>
#include <fmt/format.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using kavi::json;

namespace {
// Shared by the tests in this process and never reset, so a test notes the value first and
// compares against that. It is atomic because the handler need not run on the test's thread.
std::atomic<int> counted{0};
}

KAVI_COMMANDS(loopback_test_commands) {
  return {
      kavi::command("test_count_calls", kavi::Mode::A, kavi::guarded(), {"n"}, [](const kavi::Ctx&, int n) {
        // The addition and the load are two separate atomic steps, so the answer equals the old
        // value plus n only while calls come one at a time.
        counted += n;
        return counted.load();
      }),
      // Answers a text of the kind asked for, as read_file answers a novel.
      kavi::command("test_answer_text", kavi::Mode::B, kavi::guarded(), {"kind"}, [](const kavi::Ctx&, std::string kind) -> json {
        // The last character lies above U+FFFF, so it takes four bytes in UTF-8 and a surrogate
        // pair in UTF-16. The text also holds a full-width space and a CRLF, which must arrive
        // unchanged.
        if (kind == "chinese") return "第一章　少年\r\n“走吧。”𠀋";
        if (kind == "ascii") return "C:\\a \"b\"\n";
        // The byte FF can never occur in valid UTF-8, so this answer reaches the encoder broken.
        if (kind == "broken") return "章\xFF";
        if (kind == "long") {
          std::string s;
          while (s.size() < (4u << 20)) s += "第一章 少年\n";
          // One line is 17 bytes, so the loop stops after 246724 lines at 4194308 bytes. The text
          // test builds its expected value with the same line and limit; change both together.
          return s;
        }
        if (kind == "object") return json{{"text", "章"}};
        throw kavi::CommandError("没有这种文本");
      }),
  };
}

namespace {

// A header missing from the response is stored as an empty string, so absent and empty look the
// same to a test.
struct Reply {
  unsigned status = 0;
  std::string body;
  std::string csp;
  std::string content_type;
  std::string content_range;
  std::string nosniff;
};

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<kavi::loopback::LoopbackServer>(kavi::loopback::LoopbackOptions{0, "", 2});
    // The server must be started before its port is read, because the Host value below has to name
    // the port really in use.
    server->start();
    host = "127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override { server.reset(); }

  // Opens a fresh connection for one blocking exchange, so the io_context never has to be run.
  // Connection and read errors throw instead of returning a status.
  Reply request(http::verb verb, const std::string& target, const std::string& body,
                std::vector<std::pair<std::string, std::string>> headers, bool set_host = true) {
    boost::asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server->port()));
    http::request<http::string_body> req(verb, target, 11);
    if (set_host) req.set(http::field::host, host);
    // set replaces a field of the same name, so a caller's header wins over the Host set above.
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Derives Content-Length from the body, so it must come after the body is assigned.
    req.prepare_payload();
    http::write(s, req);
    boost::beast::flat_buffer buf;
    // The page's policy lists the hash of every script chunk, so its header runs long.
    http::response_parser<http::string_body> parser;
    parser.header_limit(256 * 1024);
    // Leaves ample room for the 4 MiB answers; a body over the limit would make the read throw.
    parser.body_limit(64 * 1024 * 1024);
    http::read(s, buf, parser);
    auto res = parser.release();
    return {res.result_int(), res.body(), std::string(res["Content-Security-Policy"]),
            std::string(res[http::field::content_type]), std::string(res[http::field::content_range]),
            std::string(res["X-Content-Type-Options"])};
  }

  Reply ipc(const std::string& name, const json& args, std::vector<std::pair<std::string, std::string>> headers,
            bool set_host = true) {
    return request(http::verb::post, "/ipc/" + name, args.dump(), std::move(headers), set_host);
  }

  std::string bearer() const { return "Bearer " + server->secret(); }

  std::unique_ptr<kavi::loopback::LoopbackServer> server;
  std::string host;
};

TEST_F(LoopbackTest, PrintsAUrlWithA256BitSecret) {
  // Both tokens stand after the #, and browsers do not send that part of a URL to the server.
  EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(server->port()) + "/#token=" + server->secret() +
                               "&files=" + server->files_token());
  EXPECT_EQ(server->secret().size(), 64u);
  EXPECT_EQ(server->files_token().size(), 64u);
  EXPECT_NE(server->files_token(), server->secret());
  EXPECT_NE(server->secret(), kavi::loopback::random_secret());
}

TEST_F(LoopbackTest, CommandsAnswerValuesAndRejections) {
  int before = counted;
  auto ok = ipc("test_count_calls", {{"n", 2}}, {{"Authorization", bearer()}});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(json::parse(ok.body), before + 2);
  EXPECT_EQ(ok.content_type, "application/json");

  auto bad = ipc("test_count_calls", {{"n", "x"}}, {{"Authorization", bearer()}});
  EXPECT_EQ(bad.status, 400u);
  // The refusal is itself a JSON string, so it is parsed before comparing. The wrong type is
  // reported with the argument and command names.
  EXPECT_EQ(json::parse(bad.body),
            R"(invalid args `n` for command `test_count_calls`: invalid type: string "x", expected i32)");

  auto unknown = ipc("nope_nope", json::object(), {{"Authorization", bearer()}});
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(json::parse(unknown.body), "Command nope_nope not found");
}

TEST_F(LoopbackTest, APlainStringAnswerTravelsAsTextOnlyToACallerThatAsksForIt) {
  // Writes each unit low byte first: 章 is U+7AE0 and becomes E0 7A. The surrogate pair D840 DC0B
  // becomes 40 D8 0B DC.
  auto utf16 = [](const std::u16string& units) {
    std::string out;
    for (char16_t u : units) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    }
    return out;
  };
  std::u16string long16;
  std::string long8;
  while (long8.size() < (4u << 20)) {
    long8 += "第一章 少年\n";
    long16 += u"第一章 少年\n";
  }
  const std::string as_text = "text/plain; charset=utf-16le";
  // The rows pair a kind of answer with a requested form. The form's name matches in either letter
  // case, and pure ASCII text goes out as UTF-8 even when UTF-16 was asked for. The kind "none"
  // matches no branch of the command, so it reaches the throw and gives 400.
  struct Case {
    const char* kind;
    const char* asks;  // the text-answer field, or null
    unsigned status;
    std::string type;
    std::string body;
  } cases[] = {
      {"chinese", "utf-16le", 200, as_text, utf16(u"第一章　少年\r\n“走吧。”𠀋")},
      {"chinese", "UTF-16LE", 200, as_text, utf16(u"第一章　少年\r\n“走吧。”𠀋")},
      {"long", "utf-16le", 200, as_text, utf16(long16)},
      {"ascii", "utf-16le", 200, "text/plain; charset=utf-8", "C:\\a \"b\"\n"},
      // A caller that does not ask, or asks for a form we do not send, gets JSON as before.
      {"chinese", nullptr, 200, "application/json", json("第一章　少年\r\n“走吧。”𠀋").dump()},
      {"long", nullptr, 200, "application/json", json(long8).dump()},
      {"chinese", "utf-8", 200, "application/json", json("第一章　少年\r\n“走吧。”𠀋").dump()},
      // Broken bytes are mended as the JSON form mends them; values that are not strings and
      // refusals stay JSON.
      {"broken", "utf-16le", 200, as_text, utf16(u"章\uFFFD")},
      {"broken", nullptr, 200, "application/json", json("章\xFF").dump(-1, ' ', false, json::error_handler_t::replace)},
      {"object", "utf-16le", 200, "application/json", R"({"text":"章"})"},
      {"none", "utf-16le", 400, "application/json", json("没有这种文本").dump()},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", bearer()}};
    // A null leaves the header out altogether, which is a different case from sending a form the
    // server does not offer.
    if (c.asks) headers.emplace_back("X-Kavi-Text-Answer", c.asks);
    auto r = ipc("test_answer_text", {{"kind", c.kind}}, headers);
    std::string what = std::string(c.kind) + " / " + (c.asks ? c.asks : "-");
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.content_type, c.type) << what;
    // EXPECT_EQ would print both bodies on failure, which can be megabytes; this shows only the
    // first 80 bytes.
    EXPECT_TRUE(r.body == c.body) << what << ": " << r.body.substr(0, 80);
  }
}

TEST_F(LoopbackTest, RequestsWithoutOurSecretHostOrOriginRunNothing) {
  int before = counted;
  std::string own_origin = "http://" + host;
  // Each row spoils one part of a request that would otherwise be accepted, so a 403 points to
  // that part. Rows that supply or omit Host themselves turn off set_host.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    bool set_host;
  } cases[] = {
      {"no secret", {}, true},
      {"wrong secret", {{"Authorization", "Bearer " + std::string(64, '0')}}, true},
      {"secret without scheme", {{"Authorization", server->secret()}}, true},
      {"foreign origin", {{"Authorization", bearer()}, {"Origin", "http://evil.example"}}, true},
      {"origin on another port", {{"Authorization", bearer()}, {"Origin", "http://127.0.0.1:1"}}, true},
      {"foreign host", {{"Authorization", bearer()}, {"Host", "evil.example"}}, false},
      {"no host", {{"Authorization", bearer()}}, false},
  };
  for (auto& c : cases) {
    auto r = ipc("test_count_calls", {{"n", 1}}, c.headers, c.set_host);
    EXPECT_EQ(r.status, 403u) << c.what;
  }
  // Give a wrongly admitted task time to run before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(counted, before);

  // The counterpart to the refusals: the same call with the server's own origin, port included,
  // goes through.
  auto same_origin = ipc("test_count_calls", {{"n", 1}}, {{"Authorization", bearer()}, {"Origin", own_origin}});
  EXPECT_EQ(same_origin.status, 200u);
}

TEST_F(LoopbackTest, EmbeddedFilesNeedNoSecretAndCarryThePolicy) {
  auto page = request(http::verb::get, "/", "", {});
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<div id=\"root\">"), std::string::npos);
  auto hashes = kavi::shell::script_hashes();
  // Must stop the test here, since front() on an empty list is undefined.
  ASSERT_FALSE(hashes.empty());
  EXPECT_NE(page.csp.find("script-src 'self' " + hashes.front()), std::string::npos) << page.csp;
  EXPECT_EQ(request(http::verb::get, "/assets/missing.js", "", {}).status, 404u);
  // Needing no secret does not lift the Host check.
  EXPECT_EQ(request(http::verb::get, "/", "", {{"Host", "evil.example"}}, false).status, 403u);
}

TEST_F(LoopbackTest, EventStreamNeedsTheSecretAndCarriesEvents) {
  EXPECT_EQ(request(http::verb::get, "/events", "", {}).status, 403u);
  EXPECT_EQ(request(http::verb::get, "/events?token=nope", "", {}).status, 403u);

  // The stream stays open after a good token, so the request helper, which reads to the end of a
  // response, would not return. A raw socket reads just as far as needed.
  boost::asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server->port()));
  std::string req = "GET /events?token=" + server->secret() + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(req));
  std::string got;
  boost::asio::streambuf sb;
  boost::asio::read_until(s, sb, ": connected\n\n");
  // Empties the buffer. Otherwise the next read_until would find the blank line already received
  // and return before the event came.
  got.assign(std::istreambuf_iterator<char>(&sb), {});
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_NE(got.find("text/event-stream"), std::string::npos);

  ASSERT_FALSE(kavi::events().emit("claude-cli:s1:done", json{{"code", 0}, {"stderr", "行"}}).has_value());
  boost::asio::read_until(s, sb, "\n\n");
  std::string ev(std::istreambuf_iterator<char>(&sb), {});
  // Compares everything received since the greeting, so extra framing or a second event would
  // fail. The colons in the event name pass through unescaped.
  EXPECT_EQ(ev, "event: claude-cli:s1:done\ndata: {\"code\":0,\"stderr\":\"行\"}\n\n");
}

}  // namespace

TEST_F(LoopbackTest, ProjectFilesNeedTheirOwnCapabilityStayInsideTheProjectAndRunNothing) {
  namespace stdfs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's directory.
  stdfs::path root = stdfs::temp_directory_path() / ("kavi-loop-route-" + std::to_string(::getpid()));
  stdfs::create_directories(root / "书" / "KZ");
  stdfs::create_directories(root / "外");
  // The temporary stream closes at the end of the statement, so the bytes are on disk before a
  // request is made.
  std::ofstream(root / "书" / "KZ" / "图.png", std::ios::binary) << "PNGDATA";
  std::ofstream(root / "外" / "x.png", std::ios::binary) << "SECRET";
  kavi::shell::set_file_route_scope((root / "书").string());
  auto enc = [](const std::string& p) {
    std::string out;
    // Encodes each byte, slashes included: 图 becomes %E5%9B%BE. The unsigned type matters, since a
    // negative char would be formatted with a minus sign.
    for (unsigned char c : p) out += fmt::format("%{:02X}", c);
    return out;
  };
  std::ofstream(root / "书" / "KZ" / "画.svg", std::ios::binary) << "<svg xmlns='http://www.w3.org/2000/svg'><script>x()</script></svg>";
  std::string inside = "/asset?token=" + server->files_token() + "&path=" + enc((root / "书" / "wiki" / "图.png").string());
  auto ok = request(http::verb::get, inside, "", {});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "PNGDATA");
  EXPECT_EQ(ok.content_type, "image/png");
  // Every answer of the route, a picture, an SVG or a refusal, is a sandboxed document.
  const std::string policy = "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; sandbox";
  EXPECT_EQ(ok.csp, policy);
  EXPECT_EQ(ok.nosniff, "nosniff");
  auto svg = request(http::verb::get, "/asset?token=" + server->files_token() + "&path=" + enc((root / "书" / "KZ" / "画.svg").string()), "", {});
  EXPECT_EQ(svg.status, 200u);
  EXPECT_EQ(svg.content_type, "image/svg+xml");
  EXPECT_EQ(svg.csp, policy);
  EXPECT_EQ(svg.nosniff, "nosniff");
  // The bridge's secret opens no file, and the file capability calls no command.
  EXPECT_EQ(request(http::verb::get, "/asset?token=" + server->secret() + "&path=" + enc((root / "书" / "KZ" / "图.png").string()), "", {}).status, 403u);
  EXPECT_EQ(ipc("test_count_calls", {{"n", 1}}, {{"Authorization", "Bearer " + server->files_token()}}).status, 403u);
  EXPECT_EQ(request(http::verb::get, "/events?token=" + server->files_token(), "", {}).status, 403u);
  // The content is 7 bytes long, so offset 3 onwards is DATA, bytes 3 to 6.
  auto part = request(http::verb::get, inside, "", {{"Range", "bytes=3-"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, "DATA");
  EXPECT_EQ(part.content_range, "bytes 3-6/7");
  EXPECT_EQ(request(http::verb::get, "/asset?token=bad&path=" + enc((root / "书" / "KZ" / "图.png").string()), "", {}).status, 403u);
  // The token is right but the path lies in a sibling of the scope directory, so the answer is
  // 404, not the 403 given for a bad token.
  auto out = request(http::verb::get, "/asset?token=" + server->files_token() + "&path=" + enc((root / "外" / "x.png").string()), "", {});
  EXPECT_EQ(out.status, 404u);
  EXPECT_EQ(out.csp, policy);
  EXPECT_EQ(out.body.find("SECRET"), std::string::npos);
  kavi::shell::set_file_route_scope("");
  // The very URL that gave 200 above is now refused, though the picture is still on disk; the
  // directory is removed only afterwards.
  EXPECT_EQ(request(http::verb::get, inside, "", {}).status, 404u);
  stdfs::remove_all(root);
}
