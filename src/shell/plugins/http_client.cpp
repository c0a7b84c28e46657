#include "shell/plugins/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <functional>
#include <chrono>
#include <thread>
#include <unordered_map>

#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <fmt/format.h>

#include "platform/log.hpp"
#include "proxy/proxy_value.hpp"
#include "shell/plugins/url_scope.hpp"

namespace kavi::plugins {

const char* const kRequestCancelled = "Request cancelled";
const char* const kPrivateAddressRefused = "不允许访问本机或局域网地址";

namespace {

bool private_v4(const unsigned char* a) {
  return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 100 && a[1] >= 64 && a[1] <= 127) ||
         (a[0] == 169 && a[1] == 254) || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
         a[0] >= 224;
}

}  // namespace

bool is_public_address(const sockaddr* addr) {
  if (!addr) return false;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return !private_v4(reinterpret_cast<const unsigned char*>(&in->sin_addr));
  }
  if (addr->sa_family != AF_INET6) return false;
  const unsigned char* b = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr;
  static const unsigned char zeros[12] = {};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // IPv4-mapped and IPv4-compatible forms (::1 and :: among them) are judged as IPv4.
  if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, zeros, 12) == 0) return !private_v4(b + 12);
  if ((b[0] & 0xfe) == 0xfc) return false;                  // fc00::/7 unique-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10 link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;  // fec0::/10 old site-local
  if (b[0] == 0xff) return false;                           // multicast
  return true;
}

namespace {

// Past this much unread body the transfer pauses until the page reads on.
constexpr std::size_t kPauseAbove = 8u << 20;
// A reader that drove its transfer and found this much waiting has a bulk body coming: the engine
// thread is woken at once to read ahead while the reader works on what it has.
constexpr std::size_t kReadAheadFrom = kPauseAbove / 32;
// Unread arrivals are gathered into pieces of this size; a waiting reader is woken at once when
// this much has come.
constexpr std::size_t kPieceBytes = 1u << 20;
// An arrival at least this large is part of a bulk body rather than a stream's lone event.
constexpr std::size_t kBulkArrival = kPieceBytes / 16;
// How many emptied piece buffers are kept for later arrivals (each kPieceBytes), for every
// stream together.
constexpr std::size_t kKeptPieces = 8;
// How many turns a waiting reader's wake may be held back while its socket still has more to give.
constexpr int kHoldWakeTurns = 4;
// A reader of a bulk body is woken once nothing more has come for kBulkQuiet, or when its wake has
// been held kBulkHoldMax, if a piece's worth has not woken it before: a loopback or fast link
// leaves the socket dry between arrivals many times a piece, and waking the reader at each cost
// it and the engine a sleep and a wake-up for every 90 KiB or so, which was most of their time.
constexpr std::chrono::microseconds kBulkQuiet{1000};
constexpr std::chrono::microseconds kBulkHoldMax{3000};
// How long a sender watches for the head before it sleeps until woken.
constexpr std::chrono::microseconds kWatchForHead{2000};

enum class Phase { Idle, Running, Finished, Failed, Cancelled };

// Set on the engine thread. A caller turning the multi handle itself cannot take the pieces it
// fills until its turn ends, and libcurl reads on while the socket has more, up to a hundred
// receive buffers in one turn: a caller that drove a bulk body filled the whole unread ceiling
// (8 MiB of fresh pieces, every page faulted in) before its reader saw the first byte.
thread_local bool on_engine_thread = false;

// Piece buffers handed back by readers. A fresh megabyte faults its pages in as it is filled
// (about 0.7 ms a MiB here), and the allocator gives a freed one back to the system often
// enough that a long stream kept paying for that; a kept buffer is filled without a fault.
struct PiecePool {
  std::mutex mu;
  std::vector<std::string> kept;
};
PiecePool& piece_pool() {
  static PiecePool* pool = new PiecePool();  // never destroyed: pieces may be dropped until exit
  return *pool;
}

// An empty buffer of a piece's size, kept or fresh.
std::string take_piece() {
  {
    PiecePool& pool = piece_pool();
    std::lock_guard lk(pool.mu);
    if (!pool.kept.empty()) {
      std::string b = std::move(pool.kept.back());
      pool.kept.pop_back();
      return b;
    }
  }
  std::string b;
  b.reserve(kPieceBytes);
  return b;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Removes every secret of the request from a text meant for the page or a log.
std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.size() < 3) continue;
    for (auto pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 3)) text.replace(pos, s.size(), "***");
  }
  return text;
}

class Engine;
Engine& engine();
void free_transfer(HttpRequest::Impl* impl);

}  // namespace

void recycle_piece(std::string&& buffer) noexcept {
  // Only a piece's own size is kept: a small event's buffer would have to grow again, and a
  // caller's larger one would hold memory the pieces never use.
  if (buffer.capacity() < kPieceBytes || buffer.capacity() > kPieceBytes + 64) return;
  std::string b = std::move(buffer);
  b.clear();
  PiecePool& pool = piece_pool();
  std::lock_guard lk(pool.mu);
  if (pool.kept.size() < kKeptPieces) pool.kept.push_back(std::move(b));
}

struct HttpRequest::Impl {
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::Idle;
  bool head_ready = false;
  ResponseHead head;
  ResponseHead pending;  // the head block being received (redirects and 1xx replace it)
  std::deque<std::string> body;
  std::size_t buffered = 0;
  int waiting = 0;  // readers asleep on cv: the transfer wakes only those
  // A piece's worth has woken the sleeping readers, who have not looked yet: until they have,
  // later arrivals wake nobody again (each broadcast to a reader not yet back on the processor
  // cost the engine another futex call, several for every piece).
  bool woken = false;
  // Set once the head is ready or the transfer is over, so a sender watching for a fast answer
  // reads it without taking the mutex the transfer's callbacks need.
  std::atomic<bool> settled{false};
  bool paused = false;
  bool wake_held = false;  // a waiting reader's wake is held by the driving thread (Engine::hold_wake)
  std::string error;

  // Owned by the engine thread while the transfer runs.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* pinned = nullptr;
  std::vector<std::string> secrets;
  bool refused_address = false;  // a connection was refused for a private address
  bool check_target = false;     // through a proxy: the target's name is resolved and checked before sending
};

namespace {

class Engine {
 public:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { loop(); });
    thread_.detach();  // lives as long as the process
  }

  // Starts the transfer. When the engine has nothing running, the sender drives the transfers
  // itself until its head has come or its transfer has ended, then hands them to the engine
  // thread: waking that thread first cost tens of microseconds on a busy machine before the
  // request could leave. Otherwise the engine thread takes the transfer up.
  // Waking any thread costs more here than the whole exchange with a local server, so callers
  // waiting for a transfer drive the multi handle themselves whenever nobody else does (drive_until),
  // and the engine thread is woken only when a caller has to sleep while transfers run that
  // nobody drives.
  void start(std::shared_ptr<HttpRequest> req) {
    std::unique_lock drive(drive_mu_, std::defer_lock);
    if (engine_called_.load(std::memory_order_acquire) || !drive.try_lock()) {
      post([this, req = std::move(req)]() mutable { add(std::move(req)); });
      return;
    }
    auto* impl = impl_of(req.get());
    add(req);
    turn_until(drive, [impl] { return impl->settled.load(std::memory_order_acquire); }, [] { return false; });
  }

  // Turns the multi handle in the calling thread until `ready`, when no other thread is turning
  // it; returns false at once when one is. `read_ahead` tells, once ready, whether the engine
  // thread should take the transfers up at once rather than when someone waits.
  template <class Ready, class ReadAhead>
  bool drive_until(Ready ready, ReadAhead read_ahead) {
    if (engine_called_.load(std::memory_order_acquire)) return false;
    std::unique_lock drive(drive_mu_, std::try_to_lock);
    if (!drive.owns_lock()) return false;
    turn_until(drive, ready, read_ahead);
    return true;
  }

  // Sleeps on a request's condition until `ready`, for a caller that could not drive. Transfers
  // a caller has handed over are owed to the engine thread: it is woken here, or by the caller
  // handing over when it sees a sleeper (each side announces itself before it looks at the other).
  template <class Ready>
  void sleep_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Ready ready) {
    sleepers_.fetch_add(1);
    wake_if_owed();
    cv.wait(lk, ready);
    sleepers_.fetch_sub(1);
  }
  void stop(std::shared_ptr<HttpRequest> req) {
    post([this, req = std::move(req)] { remove(req.get()); });
  }
  void resume(std::shared_ptr<HttpRequest> req) {
    auto op = [this, req = std::move(req)] {
      auto it = running_.find(req.get());
      if (it == running_.end()) return;
      auto* impl = impl_of(req.get());
      {
        std::lock_guard lk(impl->mu);
        impl->paused = false;
      }
      curl_easy_pause(impl->easy, CURLPAUSE_CONT);
    };
    // A paused transfer has a bulk body: the engine thread reads ahead, woken here or by post.
    std::unique_lock drive(drive_mu_, std::defer_lock);
    if (engine_called_.load(std::memory_order_acquire) || !drive.try_lock()) return post(std::move(op));
    op();
    turn_until(drive, [] { return true; }, [] { return true; });
  }

  static HttpRequest::Impl* impl_of(HttpRequest* r);

  // libcurl hands a body over 16 KiB at a time, many times in one turn: waking a waiting reader
  // for each cost the engine a wake-up per 16 KiB and gave the reader a piece it had to come back
  // for at once. The driving thread (the caller holds drive_mu_) holds the wake instead until the
  // reader's socket has nothing more to give at once, a piece's worth has come, or a few turns
  // have passed, so a lone event of a stream still reaches its reader within the turn it came in;
  // a bulk body's until its sender has gone quiet (kBulkQuiet, kBulkHoldMax).
  void hold_wake(HttpRequest::Impl* impl) {
    held_.push_back({impl, 0, 0, std::chrono::steady_clock::now(), {}});
  }

 private:
  struct HeldWake {
    HttpRequest::Impl* impl;
    int turns;
    std::size_t seen;  // unread bytes when last looked at
    std::chrono::steady_clock::time_point since, quiet_since;
  };
  // What the driving thread does after a turn: turn again at once, wait for its sockets no longer
  // than a bulk reader may be kept waiting, or sleep until something happens.
  enum class Next { Sleep, Linger, Turn };

  static bool readable_now(CURL* easy) {
    curl_socket_t s = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK || s == CURL_SOCKET_BAD) return false;
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
  }

  // Wakes the held readers whose sockets have run dry (every one when `all`), a bulk body's once it
  // has stayed quiet; tells whether some socket has more at once, so the driving thread turns
  // again instead of sleeping, or whether a bulk reader is kept waiting for more.
  Next release_wakes(bool all) {
    Next next = Next::Sleep;
    std::erase_if(held_, [&](HeldWake& h) {
      if (!all) {
        bool readable = readable_now(h.impl->easy);
        std::size_t unread;
        {
          std::lock_guard lk(h.impl->mu);
          unread = h.impl->buffered;
        }
        if (unread >= kBulkArrival) {
          auto now = std::chrono::steady_clock::now();
          if (now - h.since < kBulkHoldMax) {
            if (readable) {
              next = Next::Turn;
              return false;
            }
            if (unread != h.seen) {
              h.seen = unread;
              h.quiet_since = now;
            }
            if (now - h.quiet_since < kBulkQuiet) {
              if (next == Next::Sleep) next = Next::Linger;
              return false;
            }
          }
        } else if (++h.turns <= kHoldWakeTurns && readable) {
          next = Next::Turn;
          return false;
        }
      }
      {
        std::lock_guard lk(h.impl->mu);
        h.impl->wake_held = false;
      }
      h.impl->cv.notify_all();
      return true;
    });
    return next;
  }

  // Waits for the transfers' sockets after a turn that left nothing to do at once.
  void wait_for_sockets(Next next) {
    auto quiet_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kBulkQuiet).count();
    curl_multi_poll(multi_, nullptr, 0, next == Next::Linger ? static_cast<int>(std::max<long long>(quiet_ms, 1)) : 1000,
                    nullptr);
  }

  template <class Ready, class ReadAhead>
  void turn_until(std::unique_lock<std::mutex>& drive, Ready ready, ReadAhead read_ahead) {
    for (;;) {
      step();
      if (ready()) break;
      Next next = release_wakes(false);
      if (next == Next::Turn) continue;
      wait_for_sockets(next);
    }
    release_wakes(true);
    // What is still running goes to the engine thread, which is woken at once only when some
    // caller sleeps waiting or a bulk body should be read ahead: woken otherwise, it would take
    // this processor before the head or the piece reaches its reader, whose next call usually
    // drives on itself.
    bool running = !running_.empty();
    bool wake_now = running && read_ahead();
    {
      std::lock_guard lk(mu_);
      handed_over_ = running;
    }
    wake_owed_.store(running);
    // Called to read ahead, the engine thread is left the multi handle: a caller taking it again
    // before the woken thread got to it kept the engine waiting on drive_mu_ and paused the bulk
    // body at every read-ahead's worth (see Callbacks::write) instead of letting it flow.
    if (wake_now) engine_called_.store(true, std::memory_order_release);
    drive.unlock();
    if (wake_now || (running && sleepers_.load() > 0)) wake_if_owed();
  }
  void wake_if_owed() {
    if (wake_owed_.load() && wake_owed_.exchange(false)) idle_cv_.notify_one();
  }

  void post(std::function<void()> op) {
    {
      std::lock_guard lk(mu_);
      ops_.push_back(std::move(op));
    }
    wake_owed_.store(false);
    idle_cv_.notify_one();
    curl_multi_wakeup(multi_);
  }

  // One turn of the multi handle: the queued operations, the transfers' progress, the ended
  // ones. The caller holds drive_mu_.
  void step() {
    std::vector<std::function<void()>> ops;
    {
      std::lock_guard lk(mu_);
      ops.swap(ops_);
    }
    for (auto& op : ops) op();
    int still = 0;
    curl_multi_perform(multi_, &still);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      HttpRequest* req = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &req);
      finish(req, msg->data.result);
    }
  }

  // The engine thread starts idle, as it is between transfers: stepping first would take the
  // multi handle from the first sender, which would then have to wake it.
  void loop() {
    on_engine_thread = true;
    for (;;) {
      {
        // Nothing running: wait outside the multi handle, so a sender can take it up itself.
        std::unique_lock lk(mu_);
        idle_cv_.wait(lk, [&] { return !ops_.empty() || handed_over_; });
        handed_over_ = false;
      }
      std::unique_lock drive(drive_mu_);
      engine_called_.store(false, std::memory_order_release);
      for (;;) {
        step();
        if (running_.empty()) break;
        Next next = release_wakes(false);
        if (next == Next::Turn) continue;
        wait_for_sockets(next);
      }
    }
  }

  void add(std::shared_ptr<HttpRequest> req);
  void finish(HttpRequest* req, CURLcode result);
  void remove(HttpRequest* req) {
    auto it = running_.find(req);
    if (it == running_.end()) return;
    release(impl_of(req));
    running_.erase(it);
  }
  void release(HttpRequest::Impl* impl) {
    std::erase_if(held_, [impl](const HeldWake& h) { return h.impl == impl; });
    curl_multi_remove_handle(multi_, impl->easy);
    free_transfer(impl);
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  // Held by whichever thread uses the multi handle: the engine thread, or a sender starting
  // its transfer while the engine has nothing running.
  std::mutex drive_mu_;
  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::vector<std::function<void()>> ops_;
  bool handed_over_ = false;  // a sender has handed its transfers to the engine thread
  std::atomic<bool> wake_owed_{false};  // ... and has not woken it yet
  std::atomic<bool> engine_called_{false};  // woken to read ahead, and not yet turning
  std::atomic<int> sleepers_{0};        // callers asleep waiting for a transfer
  std::vector<HeldWake> held_;          // owned by the thread holding drive_mu_
  std::unordered_map<HttpRequest*, std::shared_ptr<HttpRequest>> running_;
};

Engine& engine() {
  static Engine* e = new Engine();  // never destroyed: transfers may run until exit
  return *e;
}

}  // namespace

namespace {

HttpRequest::Impl* Engine::impl_of(HttpRequest* r) { return r->impl(); }

bool is_redirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Returns whether the head was published now; the caller wakes the waiting sender once it has
// released the mutex, so the sender does not wake only to block on it.
bool publish_head(HttpRequest::Impl* impl, CURL* easy) {
  // Caller holds impl->mu.
  if (impl->head_ready) return false;
  impl->head = impl->pending;
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  if (code) impl->head.status = code;
  char* eff = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff);
  if (eff) impl->head.url = eff;
  impl->head_ready = true;
  impl->settled.store(true, std::memory_order_release);
  return true;
}

struct Callbacks {
  // Every connection of a public-only request, redirect hops included, is opened here, after the
  // name has been resolved: the address it would reach is judged, not the name.
  static curl_socket_t open_public(void* user, curlsocktype, curl_sockaddr* address) {
    auto* impl = static_cast<HttpRequest*>(user)->impl();
    if (!is_public_address(&address->addr)) {
      std::lock_guard lk(impl->mu);
      impl->refused_address = true;
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype, address->protocol);
  }

  static std::size_t header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* req = static_cast<HttpRequest*>(user);
    auto* impl = req->impl();
    std::string_view line(data, size * n);
    std::unique_lock lk(impl->mu);
    if (impl->head_ready) return size * n;  // trailers
    if (line.starts_with("HTTP/")) {
      impl->pending = ResponseHead{};
      auto sp1 = line.find(' ');
      if (sp1 != std::string_view::npos) {
        auto rest = line.substr(sp1 + 1);
        auto sp2 = rest.find(' ');
        impl->pending.status = std::atol(std::string(rest.substr(0, sp2)).c_str());
        if (sp2 != std::string_view::npos) impl->pending.status_text = trim(rest.substr(sp2 + 1));
      }
    } else if (trim(line).empty()) {
      long code = impl->pending.status;
      bool has_location = std::any_of(impl->pending.headers.begin(), impl->pending.headers.end(),
                                      [](const auto& h) { return iequals(h.first, "location"); });
      bool followed = is_redirect(code) && has_location && req->config().max_redirections > 0;
      if (code >= 200 && !followed && publish_head(impl, impl->easy)) {
        lk.unlock();
        impl->cv.notify_all();
      }
    } else {
      auto colon = line.find(':');
      if (colon != std::string_view::npos)
        impl->pending.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * n;
  }

  static std::size_t write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* impl = static_cast<HttpRequest*>(user)->impl();
    std::unique_lock lk(impl->mu);
    // A caller driving the transfer stops at a read-ahead's worth: its turn ends, the engine
    // thread is woken to read on (the transfer is resumed when the reader takes the pieces), and
    // the reader works on what has come meanwhile.
    if (impl->buffered >= kPauseAbove || (!on_engine_thread && impl->buffered >= kReadAheadFrom)) {
      impl->paused = true;
      bool wake = impl->waiting > 0;
      lk.unlock();
      if (wake) impl->cv.notify_all();
      return CURL_WRITEFUNC_PAUSE;
    }
    bool wake = publish_head(impl, impl->easy);
    // Arrivals join the last unread piece up to a piece's size, so a reader that falls behind
    // takes whole pieces without copying them again.
    std::size_t len = size * n;
    if (impl->body.empty() || impl->body.back().size() + len > kPieceBytes) {
      // A lone event of a stream takes only its own size. A bulk arrival fills a kept piece: a
      // fresh buffer of its size faulted its pages in, and freeing it gave them back to the system
      // at once, each time the reader had emptied the queue before the next arrival.
      impl->body.emplace_back();
      if (len >= kBulkArrival)
        impl->body.back() = take_piece();
      else
        impl->body.back().reserve(len);
    } else if (std::string& back = impl->body.back(); back.size() + len > back.capacity()) {
      // A second arrival before the reader came: a bulk body, whose piece gets its whole size at
      // once instead of doubling from 16 KiB, which copied and faulted it in again at each step.
      std::string whole = take_piece();
      whole.append(back);
      back.swap(whole);
    }
    impl->body.back().append(data, len);
    impl->buffered += len;
    bool hold = false;
    if (!wake && impl->waiting && !impl->woken) {
      if (impl->buffered >= kPieceBytes)
        wake = impl->woken = true;
      else if (!impl->wake_held)
        impl->wake_held = hold = true;
    }
    lk.unlock();
    if (wake) impl->cv.notify_all();
    if (hold) engine().hold_wake(impl);
    return len;
  }
};

// Builds the request's transfer when the request is made, as a program builds its handle before
// it starts a transfer; touches nothing of the engine's.
void build_transfer(HttpRequest* req) {
  auto* impl = req->impl();
  const FetchConfig& c = req->config();
  CURL* h = curl_easy_init();
  impl->easy = h;
  curl_easy_setopt(h, CURLOPT_URL, c.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl->errbuf);
  curl_easy_setopt(h, CURLOPT_PRIVATE, req);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Callbacks::header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, req);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Callbacks::write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, req);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  // Larger receive calls than libcurl's 16 KiB for bulk bodies, but not half a megabyte: taking
  // that much from the socket at once, then copying it into a piece, held the window updates
  // back and left the sender waiting; over loopback a quarter slower than 100 KiB in alternating
  // runs. A small piece is still handed over as soon as it arrives, since a read gives what the
  // socket has.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 100L * 1024);
  if (c.max_redirections > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(c.max_redirections));
  }
  if (c.connect_timeout_ms) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, *c.connect_timeout_ms);

  // The proxy comes from the program's one proxy value, never from the environment.
  if (auto proxy = kavi::proxy::current_proxy()) {
    impl->check_target = c.public_only;
    curl_easy_setopt(h, CURLOPT_PROXY, proxy->url.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, proxy->no_proxy.c_str());
    impl->secrets.push_back(proxy->url);
    auto at = proxy->url.rfind('@');
    auto scheme_end = proxy->url.find("://");
    if (at != std::string::npos && scheme_end != std::string::npos && at > scheme_end + 3)
      impl->secrets.push_back(proxy->url.substr(scheme_end + 3, at - scheme_end - 3));
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }

  if (!c.pinned_names.empty()) {
    for (const auto& entry : c.pinned_names) impl->pinned = curl_slist_append(impl->pinned, entry.c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, impl->pinned);
  }
  if (c.public_only) {
    // A pooled connection may have been opened for a request that was allowed a private address.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    if (impl->check_target) {
      // Through a proxy the connection goes to the proxy, and the target's name was checked before
      // sending; the page follows redirects itself, so each hop is checked the same way.
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    } else {
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Callbacks::open_public);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, req);
    }
  }

  std::string method = c.method;
  for (auto& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    // Plain POST, so a 301/302/303 redirect turns it into a GET as browsers do.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (c.body || method == "POST") {
    const std::string& b = c.body ? *c.body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, b.c_str());
  }

  bool has_type = false, has_agent = false, has_expect = false;
  for (const auto& [name, value] : c.headers) {
    has_type = has_type || iequals(name, "content-type");
    has_agent = has_agent || iequals(name, "user-agent");
    has_expect = has_expect || iequals(name, "expect");
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    impl->header_list = curl_slist_append(impl->header_list, line.c_str());
    if (!value.empty()) impl->secrets.push_back(value);
  }
  // libcurl's own defaults that a browser's fetch would not add.
  if (!has_type) impl->header_list = curl_slist_append(impl->header_list, "Content-Type:");
  if (!has_expect) impl->header_list = curl_slist_append(impl->header_list, "Expect:");
  if (!has_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, "kavi-writer/4.0.4");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, impl->header_list);

}

void Engine::add(std::shared_ptr<HttpRequest> req) {
  auto* impl = impl_of(req.get());
  {
    // Cancelled before the engine took it: it never starts.
    std::lock_guard lk(impl->mu);
    if (impl->phase != Phase::Running) {
      release(impl);
      return;
    }
  }
  running_.emplace(req.get(), req);
  curl_multi_add_handle(multi_, impl->easy);
}

void Engine::finish(HttpRequest* req, CURLcode result) {
  auto it = running_.find(req);
  if (it == running_.end()) return;
  auto keep = it->second;
  auto* impl = impl_of(req);
  {
    std::lock_guard lk(impl->mu);
    if (impl->phase == Phase::Running) {
      if (result == CURLE_OK) {
        publish_head(impl, impl->easy);
        impl->phase = Phase::Finished;
      } else {
        std::string detail = impl->errbuf[0] ? impl->errbuf : curl_easy_strerror(result);
        detail = scrub(std::move(detail), impl->secrets);
        // Texts of the kind the model-call layer recognises as network failures. The address's
        // shown form is made here only: parsing it up front cost every request tens of
        // microseconds on a busy machine before it could leave.
        if (impl->refused_address && !impl->head_ready)
          impl->error = kPrivateAddressRefused;
        else
          impl->error = impl->head_ready
                            ? fmt::format("error decoding response body: {}", detail)
                            : fmt::format("error sending request for url ({}): {}", redacted_url(req->config().url),
                                          detail);
        impl->phase = Phase::Failed;
        kavi::log_line(fmt::format("[http] {}", impl->error));
      }
    }
    impl->settled.store(true, std::memory_order_release);
  }
  impl->cv.notify_all();
  release(impl);
  running_.erase(it);
}

}  // namespace

HttpRequest::HttpRequest(FetchConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {
  // The query string is the one part of an address that must not reach a message.
  auto q = config_.url.find('?');
  if (q != std::string::npos) {
    auto end = config_.url.find('#', q);
    impl_->secrets.push_back(config_.url.substr(q + 1, end == std::string::npos ? std::string::npos : end - q - 1));
  }
  engine();  // libcurl's global set-up, done once by the engine, comes before any handle is made
  build_transfer(this);
}

// A request never sent, or cancelled before it was, still holds the transfer built for it.
HttpRequest::~HttpRequest() {
  if (impl_->easy) free_transfer(impl_.get());
}

namespace {

void free_transfer(HttpRequest::Impl* impl) {
  curl_easy_cleanup(impl->easy);
  impl->easy = nullptr;
  curl_slist_free_all(impl->header_list);
  impl->header_list = nullptr;
  curl_slist_free_all(impl->pinned);
  impl->pinned = nullptr;
}

}  // namespace

namespace {

// The host of an address, or empty when it has none.
std::string host_of(const std::string& url) {
  std::string host;
  if (CURLU* u = curl_url()) {
    char* h = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
      host = h;
      curl_free(h);
    }
    curl_url_cleanup(u);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Before a public-only request goes through a proxy: every address the target's name resolves to
// must be public. A name this machine cannot resolve is left to the proxy.
bool target_resolves_public(const std::string& url) {
  std::string host = host_of(url);
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return true;
  bool all_public = true;
  for (addrinfo* a = found; a; a = a->ai_next) all_public = all_public && is_public_address(a->ai_addr);
  ::freeaddrinfo(found);
  return all_public;
}

}  // namespace

template <class Ready>
void HttpRequest::await(std::unique_lock<std::mutex>& lk, Ready ready) {
  if (ready()) return;
  lk.unlock();
  // The transfer's callbacks take the request's mutex, so the driving caller holds it only to look.
  bool drove = engine().drive_until(
      [&] {
        std::lock_guard look(impl_->mu);
        return ready();
      },
      [&] {
        std::lock_guard look(impl_->mu);
        return impl_->phase == Phase::Running && impl_->buffered >= kReadAheadFrom;
      });
  lk.lock();
  if (drove) return;
  ++impl_->waiting;
  engine().sleep_until(impl_->cv, lk, [&] {
    impl_->woken = false;
    return ready();
  });
  --impl_->waiting;
}

ResponseHead HttpRequest::send() {
  std::unique_lock lk(impl_->mu);
  if (impl_->phase == Phase::Idle && impl_->check_target) {
    lk.unlock();
    bool ok = target_resolves_public(config_.url);
    lk.lock();
    if (!ok && impl_->phase == Phase::Idle) {
      impl_->phase = Phase::Failed;
      impl_->error = kPrivateAddressRefused;
      impl_->settled.store(true, std::memory_order_release);
    }
  }
  if (impl_->phase == Phase::Idle) {
    impl_->phase = Phase::Running;
    lk.unlock();
    engine().start(shared_from_this());
    // A local server answers within a millisecond or two: watch for it before sleeping, which
    // saves the wake-up of a blocked thread (a tenth of a millisecond and more on a busy machine).
    // The watch reads a flag only, so the transfer's callbacks never wait for this thread.
    auto until = std::chrono::steady_clock::now() + kWatchForHead;
    while (!impl_->settled.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    lk.lock();
  }
  await(lk, [&] { return impl_->head_ready || impl_->phase != Phase::Running; });
  if (impl_->phase == Phase::Cancelled) throw HttpError(kRequestCancelled);
  if (impl_->phase == Phase::Failed && !impl_->head_ready) throw HttpError(impl_->error);
  return impl_->head;
}

BodyPiece HttpRequest::read_body(std::size_t max) {
  std::unique_lock lk(impl_->mu);
  await(lk, [&] { return !impl_->body.empty() || impl_->phase != Phase::Running; });
  if (impl_->phase == Phase::Cancelled) throw HttpError(kRequestCancelled);
  BodyPiece piece;
  if (!impl_->body.empty() && impl_->body.front().size() <= max) {
    // A large piece goes over as it is, without a copy.
    piece.data = std::move(impl_->body.front());
    impl_->body.pop_front();
    impl_->buffered -= piece.data.size();
  }
  // A bulk piece is not topped up from the next one: that copied and shifted the next piece under
  // the lock the arrivals need, for bytes the following read takes without waiting anyway.
  bool bulk_piece = piece.data.size() >= kBulkArrival;
  while (!bulk_piece && !impl_->body.empty() && piece.data.size() < max) {
    std::string& front = impl_->body.front();
    std::size_t take = std::min(front.size(), max - piece.data.size());
    piece.data.append(front, 0, take);
    if (take == front.size()) {
      recycle_piece(std::move(front));
      impl_->body.pop_front();
    } else
      front.erase(0, take);
    impl_->buffered -= take;
  }
  if (piece.data.empty()) {
    if (impl_->phase == Phase::Failed) throw HttpError(impl_->error);
    if (impl_->phase == Phase::Idle) throw HttpError("the request has not been sent");
    piece.done = true;
    return piece;
  }
  bool resume = impl_->paused && impl_->buffered < kPauseAbove / 2;
  if (resume) impl_->paused = false;
  lk.unlock();
  if (resume) engine().resume(shared_from_this());
  return piece;
}

void HttpRequest::cancel() {
  bool running = false;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->phase == Phase::Cancelled) return;
    running = impl_->phase == Phase::Running;
    impl_->phase = Phase::Cancelled;
    for (auto& unread : impl_->body) recycle_piece(std::move(unread));
    impl_->body.clear();
    impl_->buffered = 0;
    impl_->settled.store(true, std::memory_order_release);
  }
  impl_->cv.notify_all();
  if (running) engine().stop(shared_from_this());
}

}  // namespace kavi::plugins
