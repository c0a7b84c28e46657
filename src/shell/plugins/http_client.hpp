// The front end's HTTP client: requests run on one libcurl multi handle in a thread of their
// own; the answer's head is handed over as soon as it is complete and its body in pieces as
// they arrive, so a streamed answer reaches the page while the server is still sending.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/plugins/resources.hpp"

namespace kavi::plugins {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FetchConfig {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
  unsigned max_redirections = 20;  // 0: a redirect answer is the answer
  std::optional<long> connect_timeout_ms;
  // A page fetched on a model's or a search result's behalf: every connection (each redirect
  // hop) is refused when the address the name resolved to is this machine's or a local network's.
  bool public_only = false;
  // Names pinned to addresses ("host:port:address", as libcurl's resolve list), so a test can
  // stand in for the system's resolver.
  std::vector<std::string> pinned_names;
};

// Whether a resolved address is public: not loopback, unspecified, private, shared, link-local,
// unique-local or multicast (IPv4-mapped IPv6 addresses judged as their IPv4 address).
bool is_public_address(const sockaddr* addr);

// What a refused connection to a private address fails with.
extern const char* const kPrivateAddressRefused;

struct ResponseHead {
  long status = 0;
  std::string status_text;
  std::string url;  // after redirects
  HeaderList headers;
};

// Gives a body piece's buffer back to the client, which fills it with later arrivals instead of
// faulting a fresh megabyte in; buffers of any other size are simply freed.
void recycle_piece(std::string&& buffer) noexcept;

struct BodyPiece {
  std::string data;
  bool done = false;  // the body is complete and nothing is left to read

  // A piece dropped or replaced by the next one hands its buffer back; a caller that keeps the
  // bytes moves `data` out first.
  BodyPiece() = default;
  BodyPiece(BodyPiece&& other) noexcept = default;
  BodyPiece& operator=(BodyPiece&& other) noexcept {
    if (this != &other) {
      recycle_piece(std::move(data));
      data = std::move(other.data);
      done = other.done;
    }
    return *this;
  }
  ~BodyPiece() { recycle_piece(std::move(data)); }
};

// Raised for a failed or cancelled request; the text is safe to show (no query string, no
// header values, no proxy credentials).
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HttpRequest : public Resource, public std::enable_shared_from_this<HttpRequest> {
 public:
  explicit HttpRequest(FetchConfig config);
  ~HttpRequest() override;

  // Starts the transfer (once) and waits for the answer's head. Throws HttpError.
  ResponseHead send();
  // Waits until some of the body has arrived or it has ended; gives at most `max` bytes.
  // Throws HttpError when the transfer failed or was cancelled.
  BodyPiece read_body(std::size_t max = 1 << 20);
  // Stops the transfer at whatever point it is; waiting calls fail with "Request cancelled".
  void cancel();
  void close() override { cancel(); }

  const FetchConfig& config() const { return config_; }

  struct Impl;
  Impl* impl() { return impl_.get(); }

 private:
  // Waits, holding `lk` on the request's mutex, until `ready`: driving the transfers itself when
  // no other thread does, asleep otherwise.
  template <class Ready>
  void await(std::unique_lock<std::mutex>& lk, Ready ready);

  FetchConfig config_;
  std::unique_ptr<Impl> impl_;
};

// "Request cancelled": what a cancelled request's waiting calls fail with.
extern const char* const kRequestCancelled;

}  // namespace kavi::plugins
