#include "shell/plugins/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "shell/plugins/loopback_http.hpp"
#include "proxy/proxy_value.hpp"
#include "shell/plugins/base64.hpp"
#include "support/ipc_harness.hpp"

namespace {

using kavi::plugins::FetchConfig;
using kavi::plugins::HttpError;
using kavi::plugins::HttpRequest;
using kavi::testing::Conn;
using kavi::testing::LoopbackHttp;
using kavi::testing::SeenRequest;
using namespace std::chrono_literals;
using nlohmann::json;

std::shared_ptr<HttpRequest> make(FetchConfig c) { return std::make_shared<HttpRequest>(std::move(c)); }

// A body whose every byte tells where it stands: a lost, doubled or reordered stretch shows.
std::string patterned_body(std::size_t size, int seed, std::size_t step, std::size_t period) {
  std::string b(size, '\0');
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<char>('a' + (seed + i * step + i / period) % 26);
  return b;
}

std::string read_all(HttpRequest& r) {
  std::string out;
  for (;;) {
    auto piece = r.read_body();
    if (piece.done) return out;
    out += piece.data;
  }
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndGivesStatusHeadersAndBody) {
  LoopbackHttp server([](const SeenRequest& r, Conn& c) {
    c.send(LoopbackHttp::answer(201, "Created", "echo:" + r.body, "X-Reply: yes\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"));
  });
  FetchConfig cfg;
  cfg.method = "post";
  cfg.url = server.url("/v1/items?key=abc");
  cfg.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
  cfg.body = std::string("{\"a\":1}\0x", 9);
  auto req = make(cfg);
  auto head = req->send();
  EXPECT_EQ(head.status, 201);
  EXPECT_EQ(head.status_text, "Created");
  EXPECT_EQ(head.url, cfg.url);
  int cookies = 0;
  bool reply = false;
  for (const auto& [k, v] : head.headers) {
    cookies += k == "Set-Cookie";
    reply = reply || (k == "X-Reply" && v == "yes");
  }
  EXPECT_EQ(cookies, 2);
  EXPECT_TRUE(reply);
  EXPECT_EQ(read_all(*req), "echo:" + *cfg.body);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/items?key=abc");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, *cfg.body);
}

TEST(HttpClient, AddsNoContentTypeOrExpectOfItsOwn) {
  LoopbackHttp server([](const SeenRequest&, Conn& c) { c.send(LoopbackHttp::answer(200, "OK", "")); });
  FetchConfig cfg;
  cfg.method = "PUT";
  cfg.url = server.url("/up");
  cfg.body = std::string(2 << 20, 'x');
  auto req = make(cfg);
  EXPECT_EQ(req->send().status, 200);
  EXPECT_EQ(read_all(*req), "");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_FALSE(seen[0].has_header("content-type"));
  EXPECT_FALSE(seen[0].has_header("expect"));
  EXPECT_EQ(seen[0].body.size(), std::size_t(2 << 20));
}

TEST(HttpClient, FollowsRedirectsOrHandsThemOverWhenToldNotTo) {
  LoopbackHttp server([](const SeenRequest& r, Conn& c) {
    if (r.target == "/old")
      c.send(LoopbackHttp::answer(302, "Found", "", "Location: /new\r\n"));
    else
      c.send(LoopbackHttp::answer(200, "OK", "new " + r.method));
  });
  FetchConfig cfg;
  cfg.method = "POST";
  cfg.url = server.url("/old");
  cfg.body = "x";
  auto followed = make(cfg);
  auto head = followed->send();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.url, server.url("/new"));
  EXPECT_EQ(read_all(*followed), "new GET");

  cfg.max_redirections = 0;
  auto manual = make(cfg);
  head = manual->send();
  EXPECT_EQ(head.status, 302);
  EXPECT_EQ(head.url, server.url("/old"));
}

TEST(HttpClient, HandsOverAStreamedBodyPieceByPieceWhileTheServerIsStillSending) {
  std::promise<void> release;
  auto released = release.get_future().share();
  LoopbackHttp server([released](const SeenRequest&, Conn& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 3; ++i) {
      c.chunk("data: " + std::to_string(i) + "\n\n");
      std::this_thread::sleep_for(50ms);
    }
    released.wait();  // the server holds the stream open until the test has seen the pieces
    c.end_chunks();
  });
  FetchConfig cfg;
  cfg.url = server.url("/sse");
  auto req = make(cfg);
  // The head arrives before any body piece.
  EXPECT_EQ(req->send().status, 200);
  std::string got;
  int pieces = 0;
  while (got.size() < std::string("data: 0\n\ndata: 1\n\ndata: 2\n\n").size()) {
    auto piece = req->read_body();
    ASSERT_FALSE(piece.done);
    got += piece.data;
    ++pieces;
  }
  EXPECT_EQ(got, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  EXPECT_GE(pieces, 3);
  release.set_value();
  EXPECT_TRUE(req->read_body().done);
}

// A sender may drive the transfers itself while the engine has nothing else running: a request
// started meanwhile must still go out and be answered, and many at once each get their own answer.
TEST(HttpClient, ARequestWaitingForASlowHeadHoldsUpNoOtherRequest) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> slow_arrived;
  LoopbackHttp server([&slow_arrived, released](const SeenRequest& r, Conn& c) {
    if (r.target == "/slow") {
      slow_arrived.set_value();
      released.wait_for(10s);
    }
    c.send(LoopbackHttp::answer(200, "OK", "answer " + r.target));
  });
  FetchConfig slow_cfg;
  slow_cfg.url = server.url("/slow");
  auto slow = make(slow_cfg);
  auto slow_head = std::async(std::launch::async, [&] { return slow->send().status; });
  ASSERT_EQ(slow_arrived.get_future().wait_for(5s), std::future_status::ready);

  FetchConfig fast_cfg;
  fast_cfg.url = server.url("/fast");
  auto fast = make(fast_cfg);
  auto fast_body = std::async(std::launch::async, [&] {
    fast->send();
    return read_all(*fast);
  });
  ASSERT_EQ(fast_body.wait_for(5s), std::future_status::ready) << "a slow head held up another request";
  EXPECT_EQ(fast_body.get(), "answer /fast");
  EXPECT_EQ(slow_head.wait_for(0s), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(slow_head.get(), 200);
  EXPECT_EQ(read_all(*slow), "answer /slow");

  std::vector<std::future<std::string>> many;
  for (int i = 0; i < 16; ++i)
    many.push_back(std::async(std::launch::async, [&server, i] {
      FetchConfig cfg;
      cfg.url = server.url("/n" + std::to_string(i));
      auto req = make(cfg);
      req->send();
      return read_all(*req);
    }));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(many[i].get(), "answer /n" + std::to_string(i));
}

// A caller waiting for its transfer turns the transfers itself while nobody else does; one that
// cannot sleeps, and must still be served once the turning caller has what it waited for and
// leaves with transfers running.
TEST(HttpClient, AReaderAsleepWhileAnotherCallerDrivesIsServedAfterThatCallerLeaves) {
  std::promise<void> release_slow_head, release_stream_body;
  auto slow_head = release_slow_head.get_future().share();
  auto stream_body = release_stream_body.get_future().share();
  std::promise<void> slow_arrived;
  LoopbackHttp server([&, slow_head, stream_body](const SeenRequest& r, Conn& c) {
    if (r.target == "/slow") {
      slow_arrived.set_value();
      slow_head.wait_for(10s);
      c.send(LoopbackHttp::answer(200, "OK", "slow"));
      return;
    }
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    stream_body.wait_for(10s);
    c.chunk("late piece");
    c.end_chunks();
  });
  // The stream's head comes while nothing else runs: its sender leaves the transfer to others.
  FetchConfig stream_cfg;
  stream_cfg.url = server.url("/stream");
  auto stream = make(stream_cfg);
  ASSERT_EQ(stream->send().status, 200);

  FetchConfig slow_cfg;
  slow_cfg.url = server.url("/slow");
  auto slow = make(slow_cfg);
  // The slow request's sender turns the transfers, the stream's among them, while it waits.
  auto slow_sent = std::async(std::launch::async, [&] { return slow->send().status; });
  ASSERT_EQ(slow_arrived.get_future().wait_for(5s), std::future_status::ready);
  auto piece = std::async(std::launch::async, [&] { return stream->read_body().data; });
  // Let the reader find the transfers taken and fall asleep, then let the driving sender leave.
  EXPECT_EQ(piece.wait_for(100ms), std::future_status::timeout);
  release_slow_head.set_value();
  EXPECT_EQ(slow_sent.get(), 200);
  release_stream_body.set_value();
  ASSERT_EQ(piece.wait_for(5s), std::future_status::ready) << "nobody drove the sleeping reader's transfer";
  EXPECT_EQ(piece.get(), "late piece");
  EXPECT_TRUE(stream->read_body().done);
  EXPECT_EQ(read_all(*slow), "slow");
}

// Streams read side by side from their own threads, each piece waited for: whichever thread
// drives, every reader gets its own body whole and in order.
TEST(HttpClient, StreamsReadSideBySideEachGetTheirOwnBodyInOrder) {
  LoopbackHttp server([](const SeenRequest& r, Conn& c) {
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 20; ++i) {
      if (!c.chunk(r.target + ":" + std::to_string(i) + ";")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + (i * 7 + r.target.size()) % 4));
    }
    c.end_chunks();
  });
  std::vector<std::future<std::string>> bodies;
  for (int s = 0; s < 6; ++s)
    bodies.push_back(std::async(std::launch::async, [&server, s] {
      FetchConfig cfg;
      cfg.url = server.url("/s" + std::to_string(s));
      auto req = make(cfg);
      req->send();
      return read_all(*req);
    }));
  for (int s = 0; s < 6; ++s) {
    ASSERT_EQ(bodies[s].wait_for(10s), std::future_status::ready) << "stream " << s << " stalled";
    std::string want;
    for (int i = 0; i < 20; ++i) want += "/s" + std::to_string(s) + ":" + std::to_string(i) + ";";
    EXPECT_EQ(bodies[s].get(), want);
  }
}

// A request for `url` with its head answered 200.
std::shared_ptr<HttpRequest> make_sent(const std::string& url) {
  FetchConfig cfg;
  cfg.url = url;
  auto req = make(cfg);
  EXPECT_EQ(req->send().status, 200);
  return req;
}

// An endless body of 64 KiB blocks, sent until `stop` or until the reader goes away.
void send_bulk_until(Conn& c, const std::atomic<bool>& stop) {
  c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  std::string block(64 << 10, 'b');
  while (!stop && c.send(block)) {
  }
}

// A bulk body keeps whichever thread drives the transfers busy turning, while a stream's reader
// sleeps on another thread: each of the stream's events must reach it as it comes, not once the
// bulk body is over, and a stream cancelled while its reader sleeps must fail that read.
TEST(HttpClient, AStreamsReaderAsleepBesideABulkBodyGetsEachEventAsItComes) {
  std::atomic<bool> bulk_stop{false};
  std::vector<std::promise<void>> send_event(3);
  std::vector<std::shared_future<void>> event_due;
  for (auto& p : send_event) event_due.push_back(p.get_future().share());
  LoopbackHttp server([&](const SeenRequest& r, Conn& c) {
    if (r.target == "/bulk") return send_bulk_until(c, bulk_stop);
    c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    int events = r.target == "/events" ? 3 : 1;
    for (int i = 0; i < events; ++i) {
      if (event_due[i].wait_for(10s) != std::future_status::ready) return;
      if (!c.chunk("data: " + std::to_string(i) + "\n\n")) return;
    }
    if (r.target == "/events") c.end_chunks();
    else while (!bulk_stop && c.chunk(":\n")) std::this_thread::sleep_for(5ms);
  });
  auto bulk = make_sent(server.url("/bulk"));
  std::atomic<std::size_t> bulk_bytes{0};
  auto bulk_reader = std::async(std::launch::async, [&] {
    try {
      for (auto piece = bulk->read_body(); !piece.done; piece = bulk->read_body()) bulk_bytes += piece.data.size();
    } catch (const HttpError&) {
    }
  });
  auto busy_since = bulk_bytes.load();
  while (bulk_bytes.load() < busy_since + (4u << 20)) std::this_thread::sleep_for(1ms);

  FetchConfig events_cfg;
  events_cfg.url = server.url("/events");
  auto events = make(events_cfg);
  ASSERT_EQ(events->send().status, 200);
  for (int i = 0; i < 3; ++i) {
    auto piece = std::async(std::launch::async, [&] { return events->read_body().data; });
    // Let the reader find the transfers driven by the bulk body's reader and fall asleep.
    EXPECT_EQ(piece.wait_for(20ms), std::future_status::timeout) << "event " << i << " came before it was sent";
    send_event[i].set_value();
    ASSERT_EQ(piece.wait_for(5s), std::future_status::ready) << "event " << i << " was held back";
    EXPECT_EQ(piece.get(), "data: " + std::to_string(i) + "\n\n");
  }
  EXPECT_TRUE(events->read_body().done);
  EXPECT_GT(bulk_bytes.load(), busy_since + (8u << 20)) << "the bulk body stalled, so nothing else was turning meanwhile";

  // Cancelled while asleep beside the bulk body: the read fails, and the request can go at once.
  FetchConfig cut_cfg;
  cut_cfg.url = server.url("/cut");
  auto cut = make(cut_cfg);
  ASSERT_EQ(cut->send().status, 200);
  auto cut_read = std::async(std::launch::async, [&] {
    try {
      for (;;) cut->read_body();
    } catch (const HttpError& e) {
      return std::string(e.what());
    }
  });
  std::this_thread::sleep_for(20ms);
  cut->cancel();
  ASSERT_EQ(cut_read.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(cut_read.get(), "Request cancelled");
  cut.reset();

  bulk_stop = true;
  bulk->cancel();
  ASSERT_EQ(bulk_reader.wait_for(5s), std::future_status::ready);
}

// A bulk body's reader asleep while the transfers are driven is woken for what has come once the
// sender goes quiet, not only when a whole piece has come or at the next arrival; nothing of the
// body is lost or reordered across the holds.
TEST(HttpClient, ABulkBodysSleepingReaderGetsWhatCameWhenTheSenderPauses) {
  constexpr std::size_t kBurst = 512u << 10;  // less than a whole piece
  auto byte_at = [](std::size_t i) { return static_cast<char>('a' + (i * 3 + i / 4091) % 26); };
  std::string burst(2 * kBurst, '\0');
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = byte_at(i);
  std::atomic<bool> bulk_stop{false};
  std::promise<void> first_go, second_go;
  auto first_due = first_go.get_future().share(), second_due = second_go.get_future().share();
  LoopbackHttp server([&](const SeenRequest& r, Conn& c) {
    if (r.target == "/bulk") return send_bulk_until(c, bulk_stop);
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(burst.size()) + "\r\nConnection: close\r\n\r\n");
    if (first_due.wait_for(10s) != std::future_status::ready || !c.send(burst.substr(0, kBurst))) return;
    if (second_due.wait_for(10s) != std::future_status::ready) return;
    c.send(burst.substr(kBurst));
  });
  // A bulk body read slowly throughout: its unread bytes have the engine thread drive the
  // transfers, so the reader below sleeps while they are driven and is woken by that thread.
  auto bulk = make_sent(server.url("/bulk"));
  std::atomic<std::size_t> bulk_bytes{0};
  auto bulk_reader = std::async(std::launch::async, [&] {
    try {
      for (auto piece = bulk->read_body(); !piece.done; piece = bulk->read_body()) {
        bulk_bytes += piece.data.size();
        std::this_thread::sleep_for(2ms);
      }
    } catch (const HttpError&) {
    }
  });
  while (bulk_bytes.load() < (4u << 20)) std::this_thread::sleep_for(1ms);

  FetchConfig cfg;
  cfg.url = server.url("/burst");
  auto req = make(cfg);
  ASSERT_EQ(req->send().status, 200);
  std::string got;
  auto read_until = [&](std::size_t size) {
    return std::async(std::launch::async, [&, size] {
      while (got.size() < size) {
        auto piece = req->read_body();
        if (piece.done) return;
        got += piece.data;
      }
    });
  };
  auto first = read_until(kBurst);
  std::this_thread::sleep_for(20ms);  // the reader falls asleep
  first_go.set_value();
  // The second half is only sent after the first has been read: a reader held until more came
  // would wait here for good.
  EXPECT_EQ(first.wait_for(5s), std::future_status::ready) << "the first half was held back after the sender paused";
  second_go.set_value();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.size(), kBurst);
  auto rest = read_until(burst.size() + 1);
  ASSERT_EQ(rest.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(got.size(), burst.size());
  EXPECT_TRUE(got == burst) << "the body came altered or out of order";
  EXPECT_TRUE(req->read_body().done);

  bulk_stop = true;
  bulk->cancel();
  ASSERT_EQ(bulk_reader.wait_for(5s), std::future_status::ready);
}

// A body far larger than what the client buffers unread: the transfer pauses while the reader
// lags and resumes as it reads on, and nothing is lost or reordered either way.
TEST(HttpClient, ABodyBeyondTheUnreadCeilingArrivesWholeWhetherTheReaderKeepsUpOrLags) {
  constexpr std::size_t kSize = 24u << 20;
  auto byte_at = [](std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 4093) % 26); };
  std::string body(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) body[i] = byte_at(i);
  LoopbackHttp server([&body](const SeenRequest&, Conn& c) { c.send(LoopbackHttp::answer(200, "OK", body)); });
  struct Case {
    const char* name;
    std::chrono::milliseconds pause_per_piece;
    std::size_t max = std::size_t(1) << 20;  // at most this much a read
  };
  for (const Case& k : {Case{"keeps up", 0ms}, Case{"lags", 15ms}, Case{"lags, reading less than a piece at a time", 15ms, 300000}}) {
    FetchConfig cfg;
    cfg.url = server.url("/bulk");
    auto req = make(cfg);
    ASSERT_EQ(req->send().status, 200) << k.name;
    std::string got;
    int pieces = 0;
    for (auto piece = req->read_body(k.max); !piece.done; piece = req->read_body(k.max)) {
      ASSERT_LE(piece.data.size(), k.max) << k.name;
      got += piece.data;
      if (++pieces % 4 == 0) std::this_thread::sleep_for(k.pause_per_piece);
    }
    ASSERT_EQ(got.size(), kSize) << k.name;
    EXPECT_TRUE(got == body) << k.name << ": the body came altered or out of order";
  }
}

// A reader turning the transfers itself cannot take what it fills until its turn ends, while the
// socket keeps giving: it must be handed the first of a bulk body well before the unread ceiling
// (8 MiB) has filled behind it, and the body then flows on without it driving.
TEST(HttpClient, AReaderDrivingABulkBodyItselfIsHandedItBeforeTheUnreadCeilingFills) {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> pushed{0};  // what the sender has handed to its socket
  LoopbackHttp server([&](const SeenRequest&, Conn& c) {
    // A small fixed send buffer, so what the sender has handed over is close to what the client
    // has taken from its socket rather than megabytes queued in the system's buffers.
    int sndbuf = 256 << 10;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    std::string block(64 << 10, 'b');
    while (!stop && c.send(block)) pushed += block.size();
  });
  auto req = make_sent(server.url("/bulk"));
  auto first = req->read_body();
  std::size_t pushed_by_then = pushed.load();
  ASSERT_FALSE(first.done);
  EXPECT_LT(pushed_by_then, std::size_t(6) << 20) << "the reader saw nothing until megabytes had been buffered for it";
  std::size_t got = first.data.size();
  while (got < (48u << 20)) {
    auto piece = req->read_body();
    ASSERT_FALSE(piece.done);
    got += piece.data.size();
  }
  stop = true;
  req->cancel();
}

// Bulk bodies read side by side, each reader turning the transfers whenever nobody else does:
// the one driving pauses the other's body at a read-ahead's worth, which resumes once its reader
// takes what came. Each body arrives whole and in order, whether the readers keep up or one lags.
TEST(HttpClient, BulkBodiesReadSideBySideArriveWholeAcrossTheirPauses) {
  constexpr std::size_t kSize = 16u << 20;
  auto body_of = [](int seed) { return patterned_body(kSize, seed, 3, 4093); };
  const std::vector<std::string> bodies = {body_of(0), body_of(7), body_of(13)};
  LoopbackHttp server([&](const SeenRequest& r, Conn& c) {
    c.send(LoopbackHttp::answer(200, "OK", bodies[static_cast<std::size_t>(r.target.back() - '0')]));
  });
  struct Case {
    const char* name;
    std::chrono::milliseconds lag;  // the first reader's pause every fourth piece
  };
  for (const Case& k : {Case{"all keep up", 0ms}, Case{"one lags", 10ms}}) {
    std::vector<std::future<std::string>> got;
    for (int s = 0; s < 3; ++s)
      got.push_back(std::async(std::launch::async, [&server, &k, s] {
        FetchConfig cfg;
        cfg.url = server.url("/b" + std::to_string(s));
        auto req = make(cfg);
        if (req->send().status != 200) return std::string("no head");
        std::string out;
        int pieces = 0;
        for (auto piece = req->read_body(); !piece.done; piece = req->read_body()) {
          out += piece.data;
          if (s == 0 && ++pieces % 4 == 0) std::this_thread::sleep_for(k.lag);
        }
        return out;
      }));
    for (int s = 0; s < 3; ++s) {
      ASSERT_EQ(got[s].wait_for(30s), std::future_status::ready) << k.name << ": body " << s << " stalled";
      std::string body = got[s].get();
      ASSERT_EQ(body.size(), kSize) << k.name << ": body " << s;
      EXPECT_TRUE(body == bodies[s]) << k.name << ": body " << s << " came altered or out of order";
    }
  }
}

// Pieces a reader drops are filled again with later arrivals, of this stream or the next: whatever
// a caller still holds must stay as it came, and a piece filled again must carry no earlier bytes.
TEST(HttpClient, PiecesFilledAgainAfterTheirReaderDroppedThemCarryOnlyTheirOwnBytes) {
  constexpr std::size_t kSize = 12u << 20;
  auto body_of = [](char seed) { return patterned_body(kSize, seed, 5, 4099); };
  const std::string first = body_of(0), second = body_of(11);
  LoopbackHttp server([&](const SeenRequest& r, Conn& c) {
    c.send(LoopbackHttp::answer(200, "OK", r.target == "/second" ? second : first));
  });
  enum class Keep { Nothing, TheBytes, ThePieces };
  struct Case {
    const char* name;
    Keep keep;
    std::chrono::milliseconds pause_per_piece;
  };
  for (const Case& k : {Case{"drops every piece", Keep::Nothing, 0ms}, Case{"moves each piece's bytes out", Keep::TheBytes, 0ms},
                        Case{"keeps the pieces themselves", Keep::ThePieces, 0ms},
                        Case{"drops every piece, lagging", Keep::Nothing, 10ms}}) {
    std::vector<std::string> kept_bytes;
    std::vector<kavi::plugins::BodyPiece> kept_pieces;
    for (const char* path : {"/first", "/second"}) {
      const std::string& body = std::string(path) == "/second" ? second : first;
      FetchConfig cfg;
      cfg.url = server.url(path);
      auto req = make(cfg);
      ASSERT_EQ(req->send().status, 200) << k.name;
      std::string got;
      int pieces = 0;
      for (auto piece = req->read_body(); !piece.done; piece = req->read_body()) {
        got += piece.data;
        if (k.keep == Keep::TheBytes) kept_bytes.push_back(std::move(piece.data));
        if (k.keep == Keep::ThePieces) kept_pieces.push_back(std::move(piece));
        if (++pieces % 3 == 0) std::this_thread::sleep_for(k.pause_per_piece);
      }
      ASSERT_EQ(got.size(), kSize) << k.name << " " << path;
      EXPECT_TRUE(got == body) << k.name << " " << path << ": a piece came with bytes that were not its own";
    }
    std::string held;
    for (const auto& b : kept_bytes) held += b;
    for (const auto& p : kept_pieces) held += p.data;
    if (k.keep != Keep::Nothing) {
      EXPECT_TRUE(held == first + second) << k.name << ": bytes the caller held were overwritten by later arrivals";
    }
  }
}

TEST(HttpClient, CancelStopsATransferMidStreamAndFailsTheWaitingRead) {
  std::promise<bool> peer_gone;
  LoopbackHttp server([&peer_gone](const SeenRequest&, Conn& c) {
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    c.chunk("first");
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(20ms);
      if (!c.chunk(".")) return peer_gone.set_value(true);
    }
    peer_gone.set_value(false);
  });
  FetchConfig cfg;
  cfg.url = server.url("/");
  auto req = make(cfg);
  req->send();
  EXPECT_EQ(req->read_body().data.substr(0, 5), "first");
  auto pending = std::async(std::launch::async, [&] {
    try {
      for (;;) req->read_body();
    } catch (const HttpError& e) {
      return std::string(e.what());
    }
  });
  std::this_thread::sleep_for(60ms);
  req->cancel();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get(), "Request cancelled");
  auto gone = peer_gone.get_future();
  ASSERT_EQ(gone.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(gone.get()) << "the server kept sending to a cancelled transfer";
}

// A request's transfer is built when the request is made; nothing leaves before send(), and a
// request dropped or cancelled unsent never reaches the server.
TEST(HttpClient, ARequestMadeButNotSentSendsNothingAndACancelledOneCannotBeSent) {
  LoopbackHttp server([](const SeenRequest&, Conn& c) { c.send(LoopbackHttp::answer(200, "OK", "sent")); });
  FetchConfig cfg;
  cfg.url = server.url("/unsent");
  cfg.method = "POST";
  cfg.body = "payload";
  make(cfg).reset();
  auto cancelled = make(cfg);
  cancelled->cancel();
  try {
    cancelled->send();
    ADD_FAILURE() << "a cancelled request was sent";
  } catch (const HttpError& e) {
    EXPECT_STREQ(e.what(), "Request cancelled");
  }
  cfg.url = server.url("/sent");
  auto sent = make(cfg);
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(server.seen().empty()) << "a request left before it was sent";
  sent->send();
  EXPECT_EQ(read_all(*sent), "sent");
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].target, "/sent");
  EXPECT_EQ(server.seen()[0].body, "payload");
}

TEST(HttpClient, CancelBeforeTheHeadFailsTheSend) {
  std::promise<void> done;
  auto finished = done.get_future().share();
  LoopbackHttp server([finished](const SeenRequest&, Conn&) { finished.wait_for(5s); });
  FetchConfig cfg;
  cfg.url = server.url("/slow");
  auto req = make(cfg);
  auto sent = std::async(std::launch::async, [&] {
    try {
      req->send();
      return std::string("answered");
    } catch (const HttpError& e) {
      return std::string(e.what());
    }
  });
  std::this_thread::sleep_for(50ms);
  req->cancel();
  EXPECT_EQ(sent.get(), "Request cancelled");
  done.set_value();
}

TEST(HttpClient, FailureTextsNameTheAddressWithoutQueryOrHeaderValues) {
  int port;
  {
    LoopbackHttp closed([](const SeenRequest&, Conn&) {});
    port = closed.port();
  }
  FetchConfig cfg;
  cfg.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models?key=SECRET-QUERY";
  cfg.headers = {{"Authorization", "Bearer SECRET-HEADER"}};
  auto req = make(cfg);
  try {
    req->send();
    FAIL() << "a closed port answered";
  } catch (const HttpError& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/v1/models)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
}

sockaddr_storage v4(const char* text) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &in->sin_addr);
  return ss;
}

sockaddr_storage v6(const char* text) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in6*>(&ss);
  in->sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, text, &in->sin6_addr);
  return ss;
}

TEST(HttpClient, JudgesResolvedAddressesAsPublicOrNot) {
  struct Case {
    sockaddr_storage addr;
    bool is_public;
    const char* what;
  } cases[] = {
      {v4("93.184.216.34"), true, "public v4"},      {v4("8.8.8.8"), true, "public v4"},
      {v4("127.0.0.1"), false, "loopback"},          {v4("127.0.1.1"), false, "the machine's own name on Debian"},
      {v4("0.0.0.0"), false, "unspecified"},         {v4("10.2.3.4"), false, "private"},
      {v4("172.16.0.1"), false, "private"},          {v4("172.31.255.1"), false, "private"},
      {v4("172.32.0.1"), true, "just past private"}, {v4("192.168.1.1"), false, "private"},
      {v4("100.64.0.1"), false, "shared"},           {v4("169.254.169.254"), false, "link-local"},
      {v4("224.0.0.1"), false, "multicast"},         {v6("2606:2800:220:1::1"), true, "public v6"},
      {v6("::1"), false, "v6 loopback"},             {v6("::"), false, "v6 unspecified"},
      {v6("fd12::1"), false, "unique-local"},        {v6("fc00::1"), false, "unique-local"},
      {v6("fe80::1"), false, "link-local"},          {v6("ff02::1"), false, "multicast"},
      {v6("::ffff:127.0.0.1"), false, "mapped loopback"}, {v6("::ffff:8.8.8.8"), true, "mapped public"},
      {v6("::ffff:192.168.0.1"), false, "mapped private"},
  };
  for (auto& c : cases)
    EXPECT_EQ(kavi::plugins::is_public_address(reinterpret_cast<const sockaddr*>(&c.addr)), c.is_public) << c.what;
}

// A name that resolves to this machine (the resolver stood in for by a pinned name): a public-only
// request is refused when it connects, before a byte is sent; any other request reaches it.
TEST(HttpClient, APublicOnlyRequestRefusesANameResolvingToThisMachine) {
  LoopbackHttp server([](const SeenRequest&, Conn& c) { c.send(LoopbackHttp::answer(200, "OK", "本机服务")); });
  FetchConfig cfg;
  cfg.url = "http://intranet.example:" + std::to_string(server.port()) + "/admin";
  cfg.pinned_names = {"intranet.example:" + std::to_string(server.port()) + ":127.0.1.1"};
  cfg.public_only = true;
  try {
    make(cfg)->send();
    ADD_FAILURE() << "a loopback address was fetched";
  } catch (const HttpError& e) {
    EXPECT_STREQ(e.what(), kavi::plugins::kPrivateAddressRefused);
  }
  // The same through a redirect: the first hop is this machine too, so the hop is never taken;
  // a redirect the client follows opens a new connection, judged the same way.
  cfg.url = "http://localhost.example:" + std::to_string(server.port()) + "/";
  cfg.pinned_names = {"localhost.example:" + std::to_string(server.port()) + ":127.0.0.1"};
  EXPECT_THROW(make(cfg)->send(), HttpError);
  EXPECT_TRUE(server.seen().empty());

  cfg.public_only = false;
  auto allowed = make(cfg);
  EXPECT_EQ(allowed->send().status, 200);
  EXPECT_EQ(read_all(*allowed), "本机服务");
}

TEST(HttpClient, UsesTheProgramsProxyValueAndNeverTheEnvironment) {
  LoopbackHttp target([](const SeenRequest&, Conn& c) { c.send(LoopbackHttp::answer(200, "OK", "direct")); });
  LoopbackHttp proxy([](const SeenRequest& r, Conn& c) {
    c.send(LoopbackHttp::answer(200, "OK", "via proxy " + r.method + " " + r.target));
  });
  FetchConfig cfg;
  cfg.url = target.url("/x");

  kavi::proxy::set_current_proxy(kavi::proxy::ProxyValue{proxy.url(""), ""});
  auto via = make(cfg);
  via->send();
  EXPECT_EQ(read_all(*via), "via proxy GET " + target.url("/x"));

  kavi::proxy::set_current_proxy(std::nullopt);
  // A proxy left in the environment by someone else must not be used.
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  ::setenv("ALL_PROXY", proxy.url("").c_str(), 1);
  auto direct = make(cfg);
  direct->send();
  EXPECT_EQ(read_all(*direct), "direct");
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(proxy.seen().size(), 1u);
}

// The plugin operations, called the way the page calls them.
TEST(HttpPluginOps, RunARequestFromFetchToTheLastPiece) {
  using kavi::testing::call;
  LoopbackHttp server([](const SeenRequest& r, Conn& c) {
    c.send(LoopbackHttp::answer(200, "OK", "got " + r.header("x-test") + " " + r.body));
  });
  auto rid = call("plugin:http|fetch", {{"clientConfig",
                                         {{"method", "POST"},
                                          {"url", server.url("/p")},
                                          {"headers", json::array({json::array({"X-Test", "1"})})},
                                          {"data", kavi::plugins::base64_encode("body")}}}});
  ASSERT_TRUE(rid.ok) << rid.message();
  auto head = call("plugin:http|fetch_send", {{"rid", rid.value}});
  ASSERT_TRUE(head.ok) << head.message();
  EXPECT_EQ(head.value["status"], 200);
  EXPECT_EQ(head.value["statusText"], "OK");
  EXPECT_EQ(head.value["rid"], rid.value);
  std::string body;
  for (;;) {
    auto piece = call("plugin:http|fetch_read_body", {{"rid", rid.value}});
    ASSERT_TRUE(piece.ok) << piece.message();
    body += *kavi::plugins::base64_decode(piece.value["data"].get<std::string>());
    if (piece.value["done"]) break;
  }
  EXPECT_EQ(body, "got 1 body");
  // The finished request is released; its id is stale now.
  auto stale = call("plugin:http|fetch_read_body", {{"rid", rid.value}});
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(stale.message(), "The resource id " + rid.value.dump() + " is invalid.");
}

TEST(HttpPluginOps, RejectBadArgumentsAndCancelledRequests) {
  using kavi::testing::call;
  auto bad = call("plugin:http|fetch", {{"clientConfig", {{"url", "http://127.0.0.1:1/"}, {"data", "%%%"}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.message().find("Base64"), std::string::npos) << bad.message();

  auto rid = call("plugin:http|fetch", {{"clientConfig", {{"url", "http://127.0.0.1:1/"}}}});
  ASSERT_TRUE(rid.ok);
  EXPECT_TRUE(call("plugin:http|fetch_cancel", {{"rid", rid.value}}).ok);
  auto send = call("plugin:http|fetch_send", {{"rid", rid.value}});
  EXPECT_FALSE(send.ok);
  EXPECT_EQ(send.message(), "The resource id " + rid.value.dump() + " is invalid.");
}

}  // namespace
