// The fetch operation's body carried raw beside its config (a bridge's binary body) instead of as
// Base64 text in the config: the same bytes go out, and the same refusals and ceilings hold.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "runtime/asio.hpp"
#include "shell/loopback/server.hpp"
#include "shell/plugins/base64.hpp"
#include "shell/plugins/loopback_http.hpp"
#include "support/ipc_harness.hpp"

namespace {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using kavi::testing::Conn;
using kavi::testing::LoopbackHttp;
using kavi::testing::SeenRequest;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs a prepared request to its end; gives nothing when it failed.
bool send_and_drain(const json& rid) {
  using kavi::testing::call;
  if (!call("plugin:http|fetch_send", {{"rid", rid}}).ok) return false;
  // Each pass takes one piece and ignores its content. The loop ends when a piece reports `done`
  // or a call fails.
  for (;;) {
    auto piece = call("plugin:http|fetch_read_body", {{"rid", rid}});
    if (!piece.ok) return false;
    if (piece.value["done"]) return true;
  }
}

// Multiplying by 7, an odd number, walks through different values, and `i / 251` shifts the walk
// by one every 251 bytes so that it doesn't simply repeat every 256. Index 1 gives 7; index 251
// gives 1757 + 1 = 1758, which is 222 after the mask. A dropped or swapped block therefore shows
// up in a comparison.
std::string every_byte_value(std::size_t size) {
  std::string b(size, '\0');
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return b;
}

// Leaves out any body, so each test chooses how to supply it. The explicit `json::array` calls
// matter: a plain brace list holding a pair that starts with a string would become a JSON object
// instead of a list of pairs.
json config_for(const std::string& url) {
  return {{"method", "POST"},
          {"url", url},
          {"headers", json::array({json::array({"Content-Type", "application/json"})})}};
}

TEST(HttpRawBody, SendsTheSameBytesAsTheBase64Form) {
  using kavi::testing::call;
  LoopbackHttp server([](const SeenRequest&, Conn& c) { c.send(LoopbackHttp::answer(200, "OK", "ok")); });
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"NUL, high bytes and broken UTF-8", std::string("\0\xff\xfe{\"a\":\xe4\xb9", 10)},
      {"a model request's size, every byte value", every_byte_value(140 * 1024 + 3)},
  };
  for (const auto& c : cases) {
    auto cfg = config_for(server.url("/v1/chat"));
    // Copied before `data` is added, so the raw call below uses a config that holds no body of its
    // own.
    auto via_text_cfg = cfg;
    via_text_cfg["data"] = kavi::plugins::base64_encode(c.body);
    auto via_text = call("plugin:http|fetch", {{"clientConfig", via_text_cfg}});
    ASSERT_TRUE(via_text.ok) << c.what << ": " << via_text.message();
    ASSERT_TRUE(send_and_drain(via_text.value)) << c.what;

    auto raw = call("plugin:http|fetch", {{"clientConfig", cfg}}, 30s, std::make_shared<const std::string>(c.body));
    ASSERT_TRUE(raw.ok) << c.what << ": " << raw.message();
    ASSERT_TRUE(send_and_drain(raw.value)) << c.what;

    // The server records a request before its handler answers, so both requests are already in the
    // list once they have been drained.
    auto seen = server.seen();
    ASSERT_GE(seen.size(), 2u) << c.what;
    // The server lives across all the cases and its list grows by two in each, so the last two
    // entries belong to this one: text first, then raw.
    const auto& a = seen[seen.size() - 2];
    const auto& b = seen[seen.size() - 1];
    EXPECT_EQ(a.body, c.body) << c.what;
    EXPECT_EQ(b.body, c.body) << c.what;
    // Compared with each other and not with a number; `header` gives an empty string for a missing
    // header, so two missing ones also count as equal.
    EXPECT_EQ(a.header("content-length"), b.header("content-length")) << c.what;
    EXPECT_EQ(b.header("content-type"), "application/json") << c.what;
  }
}

TEST(HttpRawBody, RefusesTwoBodiesAnAddressOutOfScopeAndBadText) {
  using kavi::testing::call;
  auto bytes = std::make_shared<const std::string>("{}");
  auto cfg = config_for("http://127.0.0.1:1/");
  cfg["data"] = kavi::plugins::base64_encode("{}");
  // The config already holds `data` here, and the raw bytes are a second body.
  auto twice = call("plugin:http|fetch", {{"clientConfig", cfg}}, 30s, bytes);
  EXPECT_FALSE(twice.ok);
  // The expected text says that the request body was given twice, which ties the refusal to the
  // body and not to the address.
  EXPECT_NE(twice.message().find("请求正文给了两次"), std::string::npos) << twice.message();

  // The gate reads the address from the config that travels beside the raw bytes.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/"}) {
    auto out = call("plugin:http|fetch", {{"clientConfig", config_for(url)}}, 30s, bytes);
    EXPECT_FALSE(out.ok) << url;
    EXPECT_NE(out.message().find("client not allowed"), std::string::npos) << url << ": " << out.message();
  }
  // With no `url` in the config there is no address to judge, and the call must fail too. Only the
  // failure is checked, not its wording.
  auto no_url = call("plugin:http|fetch", {{"clientConfig", {{"method", "POST"}}}}, 30s, bytes);
  EXPECT_FALSE(no_url.ok);

  // The body under its own key as text must be Base64, as under the config's `data`.
  auto bad = call("plugin:http|fetch", {{"clientConfig", config_for("http://127.0.0.1:1/")}, {"body", "%%%"}});
  EXPECT_FALSE(bad.ok);
  // `%` is outside the Base64 alphabet, so the message must name the encoding.
  EXPECT_NE(bad.message().find("Base64"), std::string::npos) << bad.message();
}

// Through the browser's bridge: the binary call is taken for this operation, its bytes reach the
// model's server unchanged, and a body past the outgoing ceiling is refused from its head.
class HttpRawBodyBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    kavi::loopback::LoopbackOptions opts;
    opts.threads = 2;
    server = std::make_unique<kavi::loopback::LoopbackServer>(opts);
    server->start();
    // Built after `start()`, since the port is read from the running server.
    host = "127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override { server.reset(); }

  // The body belongs to the raw bytes, so the JSON arguments travel percent-encoded in a header.
  // The caller fills in the body afterwards.
  http::request<http::string_body> binary_request(const json& args) const {
    http::request<http::string_body> req(http::verb::post, "/ipc/plugin:http%7Cfetch", 11);
    req.set(http::field::host, host);
    req.set(http::field::authorization, "Bearer " + server->secret());
    req.set(http::field::content_type, "application/octet-stream");
    std::string field;
    // Taken as `unsigned char` so that bytes above 127 are valid for `isalnum` and give table
    // indexes from 0 to 15. For example `{` is 0x7B and becomes `%7B`.
    for (unsigned char ch : args.dump()) {
      static const char* hex = "0123456789ABCDEF";
      if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
        field += static_cast<char>(ch);
      } else {
        field += '%';
        field += hex[ch >> 4];
        field += hex[ch & 15];
      }
    }
    req.set("X-Kavi-Args", field);
    return req;
  }

  // Gives status 0 when reading the answer fails. An answer that isn't JSON becomes a discarded
  // value instead of an exception, so the caller can still dump it.
  std::pair<unsigned, json> exchange(http::request<http::string_body>& req) {
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    // Sets Content-Length from the body, so the body must be in place before this call; this is
    // also why the request is taken by non-const reference.
    req.prepare_payload();
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    boost::beast::error_code ec;
    http::read(s, buf, res, ec);
    return {ec ? 0 : res.result_int(), json::parse(res.body(), nullptr, false)};
  }

  // Only the head: a refusal must come before any of the body is sent.
  unsigned answer_to_head(const std::string& head) {
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    asio::write(s, asio::buffer(head));
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    boost::beast::error_code ec;
    // Blocks until a full answer or an error. A server that waited for the announced body would
    // leave the test hanging here.
    http::read(s, buf, res, ec);
    return ec ? 0 : res.result_int();
  }

  // Never run: the sockets only use blocking calls.
  asio::io_context ioc;
  std::unique_ptr<kavi::loopback::LoopbackServer> server;
  std::string host;
};

TEST_F(HttpRawBodyBridge, CarriesTheBytesAndKeepsTheGateAndTheCeiling) {
  LoopbackHttp model([](const SeenRequest&, Conn& c) { c.send(LoopbackHttp::answer(200, "OK", "ok")); });
  const std::string body = every_byte_value(130 * 1024);
  auto req = binary_request({{"clientConfig", config_for(model.url("/v1/chat"))}});
  req.body() = body;
  auto [status, rid] = exchange(req);
  ASSERT_EQ(status, 200u) << rid.dump();
  // The `rid` came through the bridge but is spent through direct calls, so both routes must know
  // the same prepared request.
  ASSERT_TRUE(send_and_drain(rid));
  auto seen = model.seen();
  // Exactly one request so far; the last check of this test relies on that count.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, body);

  auto out_of_scope = binary_request({{"clientConfig", config_for("file:///etc/passwd")}});
  out_of_scope.body() = body;
  auto [refused, why] = exchange(out_of_scope);
  EXPECT_EQ(refused, 400u);
  EXPECT_NE(why.dump().find("client not allowed"), std::string::npos) << why.dump();

  const std::uint64_t ceiling = kavi::loopback::command_body_limit("plugin:http|fetch");
  // 64 MiB, or 67108864 bytes, pinned so that a changed limit is noticed.
  EXPECT_EQ(ceiling, 64u * 1024 * 1024);
  // Written by hand because `prepare_payload` would state the real body size, while this head must
  // announce bytes that are never sent. The request `r` is built only to borrow its encoded
  // arguments.
  auto head_with_length = [&](std::uint64_t length) {
    auto r = binary_request({{"clientConfig", config_for(model.url("/v1/chat"))}});
    std::string head = "POST /ipc/plugin:http%7Cfetch HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " +
                       server->secret() + "\r\nContent-Type: application/octet-stream\r\nX-Kavi-Args: " +
                       std::string(r["X-Kavi-Args"]) + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    return answer_to_head(head);
  };
  // One byte over, 67108865, is the smallest length that must be refused.
  EXPECT_EQ(head_with_length(ceiling + 1), 413u);
  EXPECT_EQ(head_with_length(500'000'000), 413u);
  EXPECT_EQ(model.seen().size(), 1u) << "a refused request reached the model's server";
}

}  // namespace
