// A small HTTP/1.1 server on 127.0.0.1 for the plugin tests: each connection's request is read
// whole and handed to the test's handler, which writes the answer on the socket itself (so it
// can send a body in pieces, pause, or hang up).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavi::testing {

struct SeenRequest {
  std::string method, target, head, body;
  // Finds a header whatever its case and gives the first match, without leading spaces. A missing
  // header and an empty one both give an empty string; `has_header` tells them apart.
  std::string header(const std::string& name) const {
    std::string lower_head;
    for (char c : head) lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The line break in front ties the name to the start of a line, so asking for `length` doesn't
    // match inside `Content-Length`.
    std::string key = "\r\n";
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key += ":";
    auto p = lower_head.find(key);
    if (p == std::string::npos) return {};
    auto b = p + key.size();
    auto e = head.find("\r\n", b);
    // Cut from the original head to keep the value's case. The offsets fit because lowering works
    // byte by byte and keeps the length.
    std::string v = head.substr(b, e - b);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
  bool has_header(const std::string& name) const {
    std::string lower_head;
    for (char c : head) lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n";
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower_head.find(key + ":") != std::string::npos;
  }
};

// Borrows the descriptor: `serve` opens the object around it and closes the socket after the
// handler returns.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  // False once the peer has gone.
  bool send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      // May take only part of the data, hence the loop. `MSG_NOSIGNAL` turns a vanished peer into
      // an error instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The size goes out in hex, so 26 bytes start with `1a`. An empty string would produce the same
  // bytes as `end_chunks` and finish the body.
  bool chunk(const std::string& s) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", s.size());
    return send(size + s + "\r\n");
  }
  bool end_chunks() { return send("0\r\n\r\n"); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

class LoopbackHttp {
 public:
  using Handler = std::function<void(const SeenRequest&, Conn&)>;

  explicit LoopbackHttp(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroed, so the port is 0 and the system picks a free one, which is read back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 64);
    // Started last, when the socket is listening and every member exists.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackHttp() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Joined before the workers, because this thread is the one that adds to `workers_`. Joining a
    // worker then waits for its handler to return and its peer to close.
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<SeenRequest> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

  // `extra_headers` must end each header with its own line break, as the blank line follows
  // directly.
  static std::string answer(int status, const std::string& reason, const std::string& body,
                            const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      // Closing down the listening socket makes `accept` fail, which ends the thread.
      if (c < 0) return;
      std::lock_guard lk(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string buf;
    char tmp[65536];
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      // A peer that leaves before its head is complete is neither recorded nor handed to the
      // handler.
      if (n <= 0) return (void)::close(c);
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    SeenRequest r;
    // Keeps the last header's line break, which `header` needs to find the end of that value.
    r.head = buf.substr(0, head_end + 2);
    // For `POST /v1/chat HTTP/1.1` the spaces are at 4 and 13, giving a target of 8 characters
    // from position 5.
    auto sp1 = r.head.find(' '), sp2 = r.head.find(' ', sp1 + 1);
    r.method = r.head.substr(0, sp1);
    r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t want = 0;
    if (auto cl = r.header("content-length"); !cl.empty()) want = std::stoul(cl);
    // The reads above may already have taken in part of the body.
    r.body = buf.substr(head_end + 4);
    while (r.body.size() < want) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      r.body.append(tmp, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      // Recorded before the handler runs, so a client that has its answer will find the request in
      // `seen()`.
      seen_.push_back(r);
    }
    Conn conn(c);
    handler_(r, conn);
    ::shutdown(c, SHUT_WR);
    // Reads until the peer closes, since closing with unread input can reset the connection and
    // lose the answer.
    while (::recv(c, tmp, sizeof tmp, 0) > 0) {
    }
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards `workers_` and `seen_`, which several threads touch.
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> seen_;
};

}  // namespace kavi::testing
