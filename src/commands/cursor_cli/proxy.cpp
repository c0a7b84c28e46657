#include "commands/cursor_cli/proxy.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cli_resolver/cli_resolver.hpp"
#include "cli_resolver/redact.hpp"
#include "commands/cursor_cli/agent_config.hpp"
#include "commands/cursor_cli/agent_run.hpp"
#include "commands/cursor_cli/credentials.hpp"
#include "commands/cursor_cli/launcher.hpp"
#include "commands/cursor_cli/proxy_launch.hpp"
#include "lib/state_registry.hpp"
#include "platform/utf8.hpp"

namespace kavi::cursor_cli {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<CursorProxyState> cursor_proxy_state() {
  auto s = states().get<CursorProxyState>();
  if (!s) s = states().manage(std::make_shared<CursorProxyState>());
  return s;
}

// --- the program's end ---------------------------------------------------------------------------

namespace {

// The process group of the held child (its leader's id), for the exit handler: the program leaves
// through std::quick_exit, which runs no destructor, and the death signal set on the child reaches
// only the direct child, not the proxy that npx starts below it.
std::atomic<pid_t> held_group{0};

void end_group_at_exit() { end_proxy_group_now(); }

void remember_group(pid_t pid) {
  static std::once_flag once;
  std::call_once(once, [] {
    std::at_quick_exit(end_group_at_exit);
    std::atexit(end_group_at_exit);
  });
  held_group.store(pid);
}

void forget_group(pid_t pid) {
  pid_t expected = pid;
  held_group.compare_exchange_strong(expected, 0);
}

}  // namespace

void end_proxy_group_now() {
  pid_t pid = held_group.exchange(0);
  if (pid > 0) ::kill(-pid, SIGKILL);
}

// --- health check --------------------------------------------------------------------------------

namespace {

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool wait_ready(int fd, short events, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// A connected socket, or -1: every address of the host is tried within one 2-second limit.
int connect_within(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return -1;
  auto until = Clock::now() + limit;
  int found = -1;
  for (auto* a = list; a && found < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    bool ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (wait_ready(fd, POLLOUT, left)) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    if (ok)
      found = fd;
    else
      ::close(fd);
    if (Clock::now() >= until) break;
  }
  ::freeaddrinfo(list);
  return found;
}

// The status code of a reply's first line: the second blank-separated word, decimal digits after
// at most one "+", within 16 bits.
std::optional<unsigned> status_code(const std::string& reply) {
  std::string text = utf8_lossy(reply);
  auto nl = text.find('\n');
  std::string line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t i = 0;
  auto word = [&]() -> std::optional<std::string> {
    while (i < line.size() && is_space(line[i])) ++i;
    if (i >= line.size()) return std::nullopt;
    std::size_t s = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    return line.substr(s, i - s);
  };
  if (!word()) return std::nullopt;
  auto code = word();
  if (!code) return std::nullopt;
  std::string d = *code;
  if (!d.empty() && d[0] == '+') d.erase(0, 1);
  if (d.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return v;
}

}  // namespace

namespace {

// The status code of one GET of `path` over a raw HTTP/1.1 connection: 2 s to connect, `per_read`
// for each read, at most 64 KiB read; nothing on any failure.
std::optional<unsigned> get_status(const std::string& base_url, std::string_view path, std::string_view extra_headers,
                                   std::chrono::milliseconds per_read) {
  auto parsed = check_proxy_base_url(base_url);
  if (!parsed) return std::nullopt;
  const auto& p = parsed.value();
  Socket sock(connect_within(p.host, p.port, 2s));
  if (sock.get() < 0) return std::nullopt;
  std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\n{}Connection: close\r\n\r\n", path, p.host, p.port, extra_headers);
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (!wait_ready(sock.get(), POLLOUT, 2s)) return std::nullopt;
    auto n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[4096];
  while (reply.size() <= 65536) {
    if (!wait_ready(sock.get(), POLLIN, per_read)) return std::nullopt;
    auto n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return status_code(reply);
}

}  // namespace

bool cursor_proxy_health_check(const std::string& base_url) {
  auto code = get_status(base_url, "/health", "", 2s);
  return code && *code == 200;
}

bool cursor_proxy_key_check(const std::string& base_url, const std::string& key) {
  // A key from the settings card with a line break in it would write a header of its own.
  for (char c : key)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  // The model list is what the page asks first with the key; the proxy may take a moment for it.
  auto code = get_status(base_url, "/v1/models", fmt::format("Authorization: Bearer {}\r\n", key), 10s);
  return code && *code == 200;
}

// --- stop and status -----------------------------------------------------------------------------

namespace {

// Takes the child out and ends it; the caller holds the state's lock.
void stop_locked(CursorProxyState::Held& held, std::chrono::milliseconds wait) {
  auto child = std::move(held.child);
  held = CursorProxyState::Held{};
  if (!child) return;
  forget_group(child->id());
  if (!child->known_exit()) child->kill();
  child->wait_for(wait);
  // Dropping the handle ends what is left of the group and reaps the child.
}

}  // namespace

void stop_cursor_proxy_child(CursorProxyState& state, std::chrono::milliseconds wait) {
  std::lock_guard lk(state.mu);
  stop_locked(state.held, wait);
}

namespace {

// The held child still runs (an ended one is noted in its handle, the state is left as it is).
bool held_child_alive(CursorProxyState::Held& held) {
  return held.child && !held.child->try_wait() && !held.child->known_exit();
}

}  // namespace

CursorProxyStatus cursor_proxy_status(CursorProxyState& state) {
  std::optional<std::string> stored;
  std::optional<std::string> key;
  bool alive = false;
  {
    std::lock_guard lk(state.mu);
    stored = state.held.base_url;
    key = state.held.api_key;
    alive = held_child_alive(state.held);
  }
  CursorProxyStatus s;
  s.base_url = cursor_proxy_base_url(stored);
  s.healthy = cursor_proxy_health_check(s.base_url);
  // Ours only while our child runs and the listener takes our key: after the child died another
  // program may hold its port and answer /health as well as it did.
  s.managed = alive && key && cursor_proxy_key_check(s.base_url, *key);
  if (!s.healthy) s.error = "cursor-api-proxy is not reachable";
  return s;
}

// --- ensure --------------------------------------------------------------------------------------

namespace {

// Ready, and the listener is our child: only then is the key handed to the page, which sends it
// to that address with every request.
bool answers_as_ours(const std::string& base_url, const std::string& key) {
  return cursor_proxy_health_check(base_url) && cursor_proxy_key_check(base_url, key);
}

ProxyEnsureAnswer ready_answer(const std::string& base_url, const std::string& key) {
  ProxyEnsureAnswer a;
  a.status.healthy = true;
  a.status.base_url = base_url;
  a.status.managed = true;
  a.api_key = key;
  return a;
}

}  // namespace

Result<ProxyEnsureAnswer> cursor_proxy_ensure(CursorProxyState& state, bool force_restart,
                                              const std::optional<std::string>& card_key,
                                              const ProxyEnsureTiming& timing) {
  std::lock_guard one_at_a_time(state.ensure_mu);

  // 1–3: folders, the agent's configuration, the workspace trusted once.
  auto dirs = cursor_proxy_dirs();
  if (!dirs) return fail(dirs.error());
  const auto& agent_dir = dirs.value().agent;
  const auto& workspace = dirs.value().workspace;
  if (auto patched = patch_cursor_cli_config(agent_dir); !patched) return fail(patched.error());
  trust_workspace_once(agent_dir, workspace);

  // 4: the program.
  ProxyLaunchCommand launch;
  if (auto over = first_nonempty_env({"CURSOR_API_PROXY_BIN"})) {
    auto checked = check_proxy_bin_override(*over);
    if (!checked) return fail(checked.error());
    launch = checked.value();
  } else {
    auto npx = cli_resolver::resolve_cli_command("npx", {"npx.cmd", "npx.exe"});
    if (!npx) return fail(npx_missing_message());
    auto args = cursor_proxy_npx_args();
    if (!args) return fail(npx_unpinned_message());
    launch = ProxyLaunchCommand{npx.value(), *args};
  }

  // 5: the signature; the key the page asks for.
  std::string signature = proxy_launch_signature(launch.program, launch.args, workspace, agent_dir);
  std::optional<std::string> wanted_key;
  if (card_key && !cli_resolver::is_blank(*card_key)) wanted_key = cli_resolver::trim_ws(*card_key);

  // 6: reuse.
  std::optional<std::string> reuse_url;
  std::string reuse_key;
  {
    std::lock_guard lk(state.mu);
    auto& h = state.held;
    if (h.child) {
      if (h.child->try_wait() || h.child->known_exit()) {
        forget_group(h.child->id());
        h = CursorProxyState::Held{};
      } else {
        bool same_key = wanted_key ? (h.key_from_card && h.api_key == wanted_key) : !h.key_from_card;
        if (h.launch_signature == signature && !force_restart && h.base_url && same_key && h.api_key) {
          reuse_url = h.base_url;
          reuse_key = *h.api_key;
        }
      }
    }
  }
  if (reuse_url && answers_as_ours(*reuse_url, reuse_key)) return ready_answer(*reuse_url, reuse_key);

  // 7–9: stop, port, agent and launcher.
  stop_cursor_proxy_child(state);
  auto port = free_localhost_port();
  if (!port) return fail(port.error());
  std::string base_url = fmt::format("http://127.0.0.1:{}", port.value());
  std::optional<std::string> real_agent;
  if (auto a = cli_resolver::resolve_agent_program()) real_agent = a.value();
  std::optional<std::string> launcher;
  if (auto l = write_cursor_agent_launcher(agent_dir, real_agent)) launcher = l.value();

  // 10: the child, started directly (no `cmd /c` on this system), with nothing on its streams.
  std::string key = wanted_key ? *wanted_key : fresh_proxy_key();
  cli_resolver::set_known_secrets("cursor-proxy", {key});
  runtime::Command cmd;
  cmd.program = launch.program;
  cmd.args = launch.args;
  cmd.env = cli_resolver::agent_environment();
  cursor_credentials_env(cmd.env);
  cursor_proxy_env(cmd.env, port.value(), workspace, agent_dir, real_agent, launcher);
  cmd.env.set("CURSOR_BRIDGE_API_KEY", key);
  cmd.in = cmd.out = cmd.err = runtime::Stdio::Null;
  std::unique_ptr<runtime::Child> child;
  try {
    child = runtime::Child::spawn(cmd);
  } catch (const runtime::SpawnError& e) {
    return fail(fmt::format("Failed to start cursor-api-proxy: {}", e.what()));
  }
  runtime::Child* ours = child.get();

  // 11: store.
  {
    std::lock_guard lk(state.mu);
    remember_group(ours->id());
    state.held.child = std::move(child);
    state.held.base_url = base_url;
    state.held.launch_signature = signature;
    state.held.api_key = key;
    state.held.key_from_card = wanted_key.has_value();
  }

  // 12–13: wait for readiness; a child that has ended (or was stopped meanwhile) will never answer,
  // and a listener on its port then is somebody else.
  auto give_up = [&] {
    stop_cursor_proxy_child(state);
    return fail(fmt::format(
        "Started cursor-api-proxy on {} but /health did not become ready within {}ms. Ensure Node.js 18+, `agent` CLI, "
        "and that CURSOR_API_KEY / AGENT_CLI_CREDENTIAL_STORE are set in ~/.zshrc (or auth.json).",
        base_url, timing.ready_limit.count()));
  };
  auto deadline = timing.now() + timing.ready_limit;
  for (;;) {
    if (timing.now() >= deadline) return give_up();
    bool gone = false;
    {
      std::lock_guard lk(state.mu);
      gone = state.held.child.get() != ours || ours->try_wait() || ours->known_exit();
    }
    if (gone) return give_up();  // ends what is left of ours; a stop meanwhile already emptied the state
    if (answers_as_ours(base_url, key)) return ready_answer(base_url, key);
    std::this_thread::sleep_for(timing.poll);
  }
}

nlohmann::ordered_json cursor_proxy_ensure_json(const ProxyEnsureAnswer& a) {
  auto o = cursor_proxy_status_json(a.status);
  o["api_key"] = a.api_key;
  return o;
}

}  // namespace kavi::cursor_cli
