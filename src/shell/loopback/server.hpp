// The browser bridge of kavi-serve: the embedded front end, the command bridge and the event
// stream on 127.0.0.1, answering only requests that carry this run's secret.
//
//   GET  /…                      embedded files (no secret needed: the page cannot send it yet)
//   POST /ipc/<command>          JSON arguments in, 200 + JSON value or 400 + JSON message out;
//                                needs "Authorization: Bearer <secret>". A command that takes
//                                bytes (a BinaryArg) may instead get them raw as an
//                                application/octet-stream body, its other arguments as
//                                percent-encoded JSON in "X-Kavi-Args"; any other command
//                                refuses such a body with 415 from the head alone.
//   GET  /events?token=<secret>  Server-Sent Events: "event: <name>" / "data: <payload>"
//   GET  /asset?token=<files>&path=…  a file of the open project (the file route), opened with a
//                                capability of its own that gives nothing else, each answer a
//                                sandboxed document under its own content policy
//
// Paths other than /ipc take no body: a head announcing one is answered 400/413 at once. A body
// is read within a short pause per part; bodies in flight share one budget (503 past it).
// Requests with a Host other than our own address, or a foreign Origin, are refused with 403,
// and so is a command without the secret, all from the head alone: no body is read for them.
// An authorised body larger than its command may carry is refused with 413 unread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kavi::loopback {

struct LoopbackOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::string secret;      // empty: a fresh random secret
  int threads = 4;
  // A new connection must send its request head within this time; between requests a kept
  // connection may stay silent for `idle_timeout`. Both close the connection when they pass.
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds idle_timeout{20'000};
  // Open connections at most; past it the oldest silent one is closed for the newcomer.
  // 0: three quarters of the descriptors this process may open.
  std::size_t max_connections = 0;
};

// The largest request body a command may carry over the bridge: large only for commands that
// carry file contents, chunks or outgoing request bodies, each to what its work can take.
std::uint64_t command_body_limit(std::string_view command);
// What the request bodies in flight on all connections may hold together.
std::uint64_t bodies_in_flight_budget();

class LoopbackServer {
 public:
  explicit LoopbackServer(LoopbackOptions opts);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  const std::string& secret() const;
  // The file route's read-only capability.
  const std::string& files_token() const;
  // "http://127.0.0.1:<port>/#token=<secret>&files=<files token>"
  std::string url() const;

  // Serves on background threads until stop() or destruction.
  void start();
  void stop();
  // Blocks until stop() is called from elsewhere.
  void wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 256 bits from the system's random source, hex-encoded.
std::string random_secret();

}  // namespace kavi::loopback
