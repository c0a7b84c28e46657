// The program's one local cursor-api-proxy child: what is known about it, the health check that
// decides whether a proxy answers, and the three proxy commands (ensure, status, stop).
//
// One ensure runs at a time: the page ensures before every Cursor request and may send several at
// once, and two overlapping starts would each replace and stop the other's child. The child runs
// in its own process group, which is ended with it, and also when the program leaves without
// running destructors (see app::end_process), so the real proxy under npx never outlives us.
//
// The proxy counts as ours (`managed`, and its key handed to the page) only while our child runs
// and the listener at its address takes the key the child was started with: /health alone is
// answered as well by any other program that took the port after our child died.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/cursor_cli/records.hpp"
#include "platform/result.hpp"
#include "runtime/child_process.hpp"

namespace kavi::cursor_cli {

class CursorProxyState {
 public:
  struct Held {
    std::unique_ptr<runtime::Child> child;
    std::optional<std::string> base_url;
    std::optional<std::string> launch_signature;
    // The access key the child was started with, and whether it came from the settings card (a
    // key of the program's own making is fresh for every start and never shown to anyone but the
    // page that asked).
    std::optional<std::string> api_key;
    bool key_from_card = false;
  };

  std::mutex mu;         // guards `held`; held only for short looks and for a stop
  std::mutex ensure_mu;  // one ensure at a time
  Held held;
};

// The state registered at start-up (made on first use when a test runs without start-up).
std::shared_ptr<CursorProxyState> cursor_proxy_state();

// GET /health over a raw HTTP/1.1 connection: 2 s to connect, 2 s per read, at most 64 KiB read;
// healthy exactly when the status code is 200. Never fails.
bool cursor_proxy_health_check(const std::string& base_url);

// GET /v1/models with "Authorization: Bearer {key}" (2 s to connect, 10 s per read): true
// exactly when the answer is 200, that is when the listener is a proxy started with that key. A
// key holding a control character is never sent: false.
bool cursor_proxy_key_check(const std::string& base_url, const std::string& key);

// Ends the held child's whole group (waiting at most `wait`) and empties the state. Never fails.
void stop_cursor_proxy_child(CursorProxyState& state, std::chrono::milliseconds wait = std::chrono::seconds(3));

// `managed` only while the held child runs and its address takes the child's key.
CursorProxyStatus cursor_proxy_status(CursorProxyState& state);

struct ProxyEnsureTiming {
  std::chrono::milliseconds ready_limit{90000};
  std::chrono::milliseconds poll{200};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

struct ProxyEnsureAnswer {
  CursorProxyStatus status;  // healthy, managed, no error
  std::string api_key;       // the bearer the proxy expects
};

// Starts or reuses the proxy. `card_key`: the key the settings card holds (blank: none), which the
// proxy is then started with instead of a fresh one.
Result<ProxyEnsureAnswer> cursor_proxy_ensure(CursorProxyState& state, bool force_restart,
                                              const std::optional<std::string>& card_key,
                                              const ProxyEnsureTiming& timing = {});

// The ensure answer as the command sends it: the four status members, then "api_key".
nlohmann::ordered_json cursor_proxy_ensure_json(const ProxyEnsureAnswer& a);

// What the exit handler runs: ends the group of the proxy child that is held, if any.
void end_proxy_group_now();

}  // namespace kavi::cursor_cli
