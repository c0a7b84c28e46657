// The local proxy: the raw health check against a scripted server, the launch settings, and the
// start-and-reuse command against the fake proxy (given by CURSOR_API_PROXY_BIN), including what is
// left running after a stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <set>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "commands/cursor_cli/agent_config.hpp"
#include "commands/cursor_cli/proxy.hpp"
#include "commands/cursor_cli/proxy_launch.hpp"
#include "cursor_cli/cursor_fixture.hpp"

using namespace kavi;
using namespace kavi::cursor_cli;
using namespace kavi::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A listener on 127.0.0.1 at `port` (0: any); its port.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  explicit Listener(std::uint16_t want = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(want);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// Answers one connection with `reply`, then closes it or holds it open for `hold`.
struct ScriptedServer {
  Listener l;
  std::thread t;
  ScriptedServer(std::string reply, std::chrono::milliseconds hold) {
    t = std::thread([this, reply = std::move(reply), hold] {
      int c = ::accept(l.fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[1024];
      ::recv(c, buf, sizeof buf, 0);
      std::size_t sent = 0;
      while (sent < reply.size()) {
        auto n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      std::this_thread::sleep_for(hold);
      ::close(c);
    });
  }
  ~ScriptedServer() { t.join(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(l.port); }
};

// Whether something accepts connections on 127.0.0.1 at the port.
bool port_listening(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The kernel may close a killed process's listener a moment after the process reads as gone.
bool port_freed(std::uint16_t port) {
  auto until = std::chrono::steady_clock::now() + 3s;
  while (port_listening(port)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::uint16_t port_of(const std::string& base_url) {
  return static_cast<std::uint16_t>(std::stoi(base_url.substr(base_url.rfind(':') + 1)));
}

// The Cursor world plus the fake proxy as CURSOR_API_PROXY_BIN, with its record file.
struct ProxyWorld {
  FakeCursor f;
  CursorProxyState state;
  ProxyWorld(const std::string& mode = "ok") {
    f.set("CURSOR_API_PROXY_BIN", fakes_dir() + "/fake-cursor-proxy.cjs");
    f.set("FAKE_PROXY_RECORD", record_file());
    f.set("FAKE_PROXY_MODE", mode);
    f.set("CURSOR_BRIDGE_API_KEY", std::nullopt);
    f.set("HTTPS_PROXY", "http://corp-proxy:3128");
  }
  ~ProxyWorld() { stop_cursor_proxy_child(state); }
  std::string record_file() const { return f.agents.dir.sub("proxy.log"); }
  std::vector<json> records() const {
    std::vector<json> out;
    std::istringstream in(read_text(record_file()));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  // The starts recorded by the fake, by role.
  std::vector<json> starts(const std::string& role = "main") const {
    std::vector<json> out;
    for (auto& r : records())
      if (r.contains("role") && r["role"] == role) out.push_back(r);
    return out;
  }
  std::optional<int> held_pid() {
    std::lock_guard lk(state.mu);
    if (!state.held.child) return std::nullopt;
    return state.held.child->id();
  }
};

}  // namespace

TEST(CursorProxyHealth, StatusLineTableOnAScriptedServer) {
  struct Case {
    const char* name;
    std::string reply;
    bool healthy;
  } cases[] = {
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n", true},
      {"plus sign", "HTTP/1.1 +200 OK\r\n\r\n", true},
      {"two signs", "HTTP/1.1 ++200 OK\r\n\r\n", false},
      {"single word", "OK\r\n", false},
      {"empty reply", "", false},
      {"bare LF and tabs", "HTTP/1.1\t200\tOK\n\n", true},
      {"code too large", "HTTP/1.1 65736 OK\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    ScriptedServer s(c.reply, 0ms);
    EXPECT_EQ(cursor_proxy_health_check(s.url()), c.healthy) << c.name;
  }
}

TEST(CursorProxyHealth, HeldRepliesAndRejectedAddresses) {
  {
    // A complete 200 reply on a connection that stays open: the read waits 2 s, then fails.
    ScriptedServer s("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 3000ms);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(cursor_proxy_health_check(s.url()));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 2900ms);
  }
  {
    // More than 64 KiB ends the reading without waiting for the close.
    ScriptedServer s("HTTP/1.1 200 OK\r\n\r\n" + std::string(70000, 'x'), 3000ms);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(cursor_proxy_health_check(s.url()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  }
  Listener closed;  // bound and listening, then closed: nothing answers there any more
  std::string dead = "http://127.0.0.1:" + std::to_string(closed.port);
  ::close(closed.fd);
  closed.fd = -1;
  for (const std::string& url : {dead, std::string("https://127.0.0.1:1"), std::string("ftp://x"), std::string("http://:80")})
    EXPECT_FALSE(cursor_proxy_health_check(url)) << url;
}

TEST(CursorProxyLaunch, BaseUrlTables) {
  struct Stored {
    std::optional<std::string> in;
    std::string out;
  } stored[] = {
      {std::nullopt, "http://127.0.0.1:8765"},
      {std::string("  http://127.0.0.1:9000/V1///  "), "http://127.0.0.1:9000"},
      {std::string("http://127.0.0.1:9000/v1/v1"), "http://127.0.0.1:9000/v1"},
      {std::string("/v1"), ""},
      {std::string("http://h:1/base/v1/"), "http://h:1/base"},
      {std::string("http://h:1/v2/"), "http://h:1/v2"},
  };
  for (const auto& s : stored) EXPECT_EQ(cursor_proxy_base_url(s.in), s.out) << s.in.value_or("(none)");

  struct Parsed {
    std::string in;
    std::optional<std::string> host;
    std::uint16_t port;
    std::string path;
    std::string error;
  } parsed[] = {
      {"http://127.0.0.1:8765/v1/x", "127.0.0.1", 8765, "/v1/x", ""},
      {"http://example", "example", 80, "/", ""},
      {"http://", "", 80, "/", ""},
      {" http://h:+80 ", "h", 80, "/", ""},
      {"http://[::1]:8080/", "[::1]", 8080, "/", ""},
      {"http://h:", std::nullopt, 0, "", "Invalid port in proxy URL: http://h:"},
      {"http://h:65536", std::nullopt, 0, "", "Invalid port in proxy URL: http://h:65536"},
      {"http://h:-1", std::nullopt, 0, "", "Invalid port in proxy URL: http://h:-1"},
      {"http://h:+", std::nullopt, 0, "", "Invalid port in proxy URL: http://h:+"},
      {"https://h", std::nullopt, 0, "", "cursor-api-proxy health check only supports http:// localhost URLs"},
      {"HTTP://h", std::nullopt, 0, "", "Invalid proxy base URL: HTTP://h"},
  };
  for (const auto& p : parsed) {
    auto r = check_proxy_base_url(p.in);
    if (p.host) {
      ASSERT_TRUE(r.ok()) << p.in << ": " << r.error();
      EXPECT_EQ(r.value().host, *p.host) << p.in;
      EXPECT_EQ(r.value().port, p.port) << p.in;
      EXPECT_EQ(r.value().path, p.path) << p.in;
    } else {
      ASSERT_FALSE(r.ok()) << p.in;
      EXPECT_EQ(r.error(), p.error);
    }
  }
}

TEST(CursorProxyLaunch, SignatureArgumentsAndPort) {
  std::string npx_sig = proxy_launch_signature("/usr/bin/npx", {"--yes", "cursor-api-proxy@1.2.3"}, "/h/ws", "/h/cfg");
  EXPECT_EQ(npx_sig, std::string("launcher=/usr/bin/npx|args=--yes") + '\0' +
                         "cursor-api-proxy@1.2.3|chat_only=false|acp=true|mode=ask|ws=/h/ws|cfg=/h/cfg|timeout=1800000|"
                         "agent_wrap=4|strict=off");
  EXPECT_EQ(proxy_launch_signature("/opt/proxy", {}, "/h/ws", "/h/cfg"),
            "launcher=/opt/proxy|args=|chat_only=false|acp=true|mode=ask|ws=/h/ws|cfg=/h/cfg|timeout=1800000|agent_wrap=4|"
            "strict=off");
  EXPECT_NE(proxy_launch_signature("/opt/proxy", {"a", "b"}, "w", "c"), proxy_launch_signature("/opt/proxy", {"a\0b"}, "w", "c"));

  // npx runs only a pinned version.
  EXPECT_EQ(cursor_proxy_npx_args("1.2.3"), (std::vector<std::string>{"--yes", "cursor-api-proxy@1.2.3"}));
  EXPECT_FALSE(cursor_proxy_npx_args("").has_value());

  Listener held(kDefaultProxyPort);
  auto port = free_localhost_port();
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_NE(port.value(), 0);
  EXPECT_NE(port.value(), kDefaultProxyPort) << "8765 is taken (by this test or another program)";

  auto k1 = fresh_proxy_key(), k2 = fresh_proxy_key();
  EXPECT_EQ(k1.size(), 64u);
  EXPECT_EQ(k1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(k1, k2);
}

TEST(CursorProxyEnsure, StartsWithTheSettingsThenReusesAndRestarts) {
  ProxyWorld w;
  auto first = cursor_proxy_ensure(w.state, false, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error();
  const auto& a = first.value();
  EXPECT_TRUE(a.status.healthy);
  EXPECT_TRUE(a.status.managed);
  EXPECT_FALSE(a.status.error);
  EXPECT_EQ(a.status.base_url.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(a.api_key.size(), 64u);
  auto json_text = cursor_proxy_ensure_json(a).dump();
  EXPECT_EQ(json_text, fmt::format(R"({{"healthy":true,"base_url":"{}","managed":true,"error":null,"api_key":"{}"}})",
                                   a.status.base_url, a.api_key));

  auto starts = w.starts();
  ASSERT_EQ(starts.size(), 1u);
  auto env = starts[0]["env"];
  auto dirs = cursor_proxy_dirs().value();
  EXPECT_EQ(env["CURSOR_BRIDGE_HOST"], "127.0.0.1");
  EXPECT_EQ(env["CURSOR_BRIDGE_PORT"], std::to_string(port_of(a.status.base_url)));
  EXPECT_EQ(env["CURSOR_BRIDGE_CHAT_ONLY_WORKSPACE"], "false");
  EXPECT_EQ(env["CURSOR_BRIDGE_USE_ACP"], "true");
  EXPECT_EQ(env["CURSOR_BRIDGE_MODE"], "ask");
  EXPECT_EQ(env["CURSOR_BRIDGE_STRICT_MODEL"], "false");
  EXPECT_EQ(env["CURSOR_BRIDGE_WORKSPACE"], dirs.workspace);
  EXPECT_EQ(env["CURSOR_CONFIG_DIR"], dirs.agent);
  EXPECT_EQ(env["CURSOR_BRIDGE_TIMEOUT_MS"], "1800000");
  EXPECT_EQ(env["CURSOR_BRIDGE_API_KEY"], a.api_key);
  EXPECT_EQ(env["CURSOR_AGENT_BIN"], dirs.agent + "/kavi-cursor-agent");
  EXPECT_EQ(env["KAVI_CURSOR_AGENT_REAL"], w.f.bin() + "/agent");
  EXPECT_EQ(env["AGENT_CLI_CREDENTIAL_STORE"], "file");
  EXPECT_FALSE(env.contains("HTTPS_PROXY"));
  EXPECT_TRUE(starts[0]["argv"].empty());

  // Same settings, healthy child: nothing started or stopped, same address and key.
  int pid = *w.held_pid();
  auto again = cursor_proxy_ensure(w.state, false, std::nullopt);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value().status.base_url, a.status.base_url);
  EXPECT_EQ(again.value().api_key, a.api_key);
  EXPECT_EQ(*w.held_pid(), pid);
  EXPECT_EQ(w.starts().size(), 1u);

  // A forced restart: a new child with a new key; the old one is gone.
  auto forced = cursor_proxy_ensure(w.state, true, std::nullopt);
  ASSERT_TRUE(forced.ok()) << forced.error();
  EXPECT_NE(*w.held_pid(), pid);
  EXPECT_NE(forced.value().api_key, a.api_key);
  EXPECT_TRUE(all_gone({pid}));
  EXPECT_EQ(w.starts().size(), 2u);

  // The card's key replaces the program's own, and a change of it starts the proxy again.
  auto carded = cursor_proxy_ensure(w.state, false, std::string(" card-key "));
  ASSERT_TRUE(carded.ok()) << carded.error();
  EXPECT_EQ(carded.value().api_key, "card-key");
  EXPECT_EQ(w.starts().back()["env"]["CURSOR_BRIDGE_API_KEY"], "card-key");
  EXPECT_EQ(w.starts().size(), 3u);
  ASSERT_TRUE(cursor_proxy_ensure(w.state, false, std::string("card-key")).ok());
  EXPECT_EQ(w.starts().size(), 3u);
}

TEST(CursorProxyEnsure, TakenPortExitedChildAndABadOverride) {
  ProxyWorld w;
  Listener held(kDefaultProxyPort);  // 8765 is taken, by us or by whoever holds it
  auto first = cursor_proxy_ensure(w.state, false, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_NE(port_of(first.value().status.base_url), kDefaultProxyPort);

  // A bad override is refused before anything is looked at, even with a healthy child held.
  int pid = *w.held_pid();
  for (const std::string& bad : {w.f.agents.dir.path(), w.f.agents.dir.sub("missing")}) {
    w.f.set("CURSOR_API_PROXY_BIN", "  " + bad + "  ");
    auto r = cursor_proxy_ensure(w.state, false, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "CURSOR_API_PROXY_BIN is set but is not a file: " + bad);
    EXPECT_EQ(*w.held_pid(), pid);
    EXPECT_TRUE(running(pid));
  }
  w.f.set("CURSOR_API_PROXY_BIN", fakes_dir() + "/fake-cursor-proxy.cjs");

  // The child ended on its own: the next call starts a new one.
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(all_gone({pid}));
  auto again = cursor_proxy_ensure(w.state, false, std::nullopt);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(*w.held_pid(), pid);
  EXPECT_EQ(w.starts().size(), 2u);
}

TEST(CursorProxyEnsure, NoOverrideAndNoUsableNpx) {
  ProxyWorld w;
  w.f.set("CURSOR_API_PROXY_BIN", "   ");  // blank counts as absent
  w.f.set("PATH", w.f.bin());              // the fake agent's folder only: no npx
  auto r = cursor_proxy_ensure(w.state, false, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), npx_missing_message());

  write_text(w.f.bin() + "/npx", "#!/bin/sh\nexit 0\n", true);
  cli_resolver::cli_path_cache().clear();
  r = cursor_proxy_ensure(w.state, false, std::nullopt);
  ASSERT_FALSE(r.ok());
  if (kCursorApiProxyVersion.empty()) {
    EXPECT_EQ(r.error(), npx_unpinned_message());
  }
  EXPECT_EQ(w.starts().size(), 0u);
}

namespace {

// A clock that moves 30 s for every /health request the listener has answered (read from its
// request record): the 90 s limit passes after a few real checks.
ProxyEnsureTiming health_check_clock(const std::string& record_file) {
  auto start = std::chrono::steady_clock::now();
  ProxyEnsureTiming timing;
  timing.poll = 10ms;
  timing.now = [start, record_file] {
    int checks = 0;
    std::istringstream in(read_text(record_file));
    std::string line;
    while (std::getline(in, line))
      if (line.find("\"path\":\"/health\"") != std::string::npos) ++checks;
    return start + std::chrono::seconds(30) * checks;
  };
  return timing;
}

}  // namespace

TEST(CursorProxyEnsure, NeverHealthyGivesUpWithTheGroupGone) {
  ProxyWorld w("never-healthy");
  ProxyEnsureTiming timing = health_check_clock(w.record_file());
  auto r = cursor_proxy_ensure(w.state, false, std::nullopt, timing);
  ASSERT_FALSE(r.ok());
  auto starts = w.starts();
  ASSERT_EQ(starts.size(), 1u);
  std::string url = "http://127.0.0.1:" + starts[0]["env"]["CURSOR_BRIDGE_PORT"].get<std::string>();
  EXPECT_EQ(r.error(), "Started cursor-api-proxy on " + url +
                           " but /health did not become ready within 90000ms. Ensure Node.js 18+, `agent` CLI, and that "
                           "CURSOR_API_KEY / AGENT_CLI_CREDENTIAL_STORE are set in ~/.zshrc (or auth.json).");
  EXPECT_TRUE(all_gone({starts[0]["pid"].get<int>()}));
  EXPECT_FALSE(w.held_pid());
  EXPECT_FALSE(cursor_proxy_status(w.state).managed);
}

TEST(CursorProxyEnsure, ChildThatEndsIsGivenUpAtOnce) {
  ProxyWorld w("exit");
  auto t0 = std::chrono::steady_clock::now();
  auto r = cursor_proxy_ensure(w.state, false, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("did not become ready within 90000ms"), std::string::npos) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_FALSE(w.held_pid());
}

TEST(CursorProxyEnsure, FourConcurrentCallsShareOneChild) {
  ProxyWorld w;
  std::vector<std::future<Result<ProxyEnsureAnswer>>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return cursor_proxy_ensure(w.state, false, std::nullopt); }));
  std::set<std::string> urls;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r.ok()) << r.error();
    urls.insert(r.value().status.base_url);
  }
  EXPECT_EQ(urls.size(), 1u);
  EXPECT_EQ(w.starts().size(), 1u);
}

TEST(CursorProxyStop, NothingOfTheGroupIsLeftListening) {
  ProxyWorld w("grandchild");
  Listener busy(kDefaultProxyPort);  // a port of its own, which nobody else may take after us
  auto r = cursor_proxy_ensure(w.state, false, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  auto port = port_of(r.value().status.base_url);
  auto servers = w.starts("server");
  ASSERT_EQ(servers.size(), 1u);
  int grandchild = servers[0]["pid"].get<int>();
  EXPECT_TRUE(port_listening(port));

  auto status = cursor_proxy_status(w.state);
  EXPECT_TRUE(status.healthy);
  EXPECT_TRUE(status.managed);
  EXPECT_EQ(status.base_url, r.value().status.base_url);

  stop_cursor_proxy_child(w.state);
  EXPECT_TRUE(all_gone({grandchild, w.starts()[0]["pid"].get<int>()}));
  EXPECT_TRUE(port_freed(port));
  status = cursor_proxy_status(w.state);
  EXPECT_FALSE(status.managed);
  EXPECT_EQ(status.base_url, "http://127.0.0.1:8765");
  if (!status.healthy) {
    EXPECT_EQ(status.error, "cursor-api-proxy is not reachable");
  }

  // Twice in a row, with nothing held: still nothing, no failure.
  stop_cursor_proxy_child(w.state);
  stop_cursor_proxy_child(w.state);
  EXPECT_FALSE(w.held_pid());
}

TEST(CursorProxyStop, TheExitHandlerEndsTheHeldGroup) {
  ProxyWorld w("grandchild");
  Listener busy(kDefaultProxyPort);  // a port of its own, which nobody else may take after us
  auto r = cursor_proxy_ensure(w.state, false, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  int grandchild = w.starts("server").at(0)["pid"].get<int>();
  // What std::quick_exit runs on the program's way out, where no destructor runs.
  end_proxy_group_now();
  EXPECT_TRUE(all_gone({grandchild}));
  EXPECT_TRUE(port_freed(port_of(r.value().status.base_url)));
}

TEST(CursorProxyCommands, RowsThroughTheDispatcher) {
  ProxyWorld w;
  auto state = cursor_proxy_state();
  auto ensured = call_raw("cursor_proxy_ensure", json::object());
  ASSERT_TRUE(ensured.ok) << ensured.raw;
  auto doc = json::parse(ensured.raw);
  EXPECT_EQ(doc["healthy"], true);
  auto status = call_raw("cursor_proxy_status");
  ASSERT_TRUE(status.ok) << status.raw;
  EXPECT_EQ(status.raw.rfind(R"({"healthy":true,"base_url":")", 0), 0u) << status.raw;
  auto bad = call_raw("cursor_proxy_ensure", json{{"forceRestart", "yes"}});
  EXPECT_FALSE(bad.ok);
  auto stopped = call_raw("cursor_proxy_stop");
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.raw, "null");
  EXPECT_EQ(json::parse(call_raw("cursor_proxy_status").raw)["managed"], false);
}

namespace {

// Another program's proxy on `port`, started with a key of its own (none: it takes any request).
struct ForeignProxy {
  std::unique_ptr<runtime::Child> child;
  std::string record;
  ForeignProxy(std::uint16_t port, const std::optional<std::string>& key, const std::string& record_file)
      : record(record_file) {
    runtime::Command cmd;
    cmd.program = fakes_dir() + "/fake-cursor-proxy.cjs";
    cmd.env = cli_resolver::agent_environment();
    cmd.env.set("CURSOR_BRIDGE_PORT", std::to_string(port));
    if (key) cmd.env.set("CURSOR_BRIDGE_API_KEY", *key);
    cmd.env.set("FAKE_PROXY_RECORD", record);
    cmd.env.set("FAKE_PROXY_MODE", "ok");
    cmd.env.remove("FAKE_PIDFILE");
    cmd.in = cmd.out = cmd.err = runtime::Stdio::Null;
    child = runtime::Child::spawn(cmd);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!port_listening(port) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  }
  // The Authorization headers of the requests it was sent.
  std::vector<std::string> authorizations() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(record));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      auto r = json::parse(line);
      if (r.contains("authorization") && r["authorization"].is_string()) out.push_back(r["authorization"]);
    }
    return out;
  }
};

}  // namespace

TEST(CursorProxyOwnership, AListenerOnADeadChildsPortIsNotOurs) {
  ProxyWorld w;
  auto first = cursor_proxy_ensure(w.state, false, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error();
  const auto url = first.value().status.base_url;
  const auto port = port_of(url);
  EXPECT_TRUE(cursor_proxy_status(w.state).managed);

  // Our child dies; another program takes its port and answers /health (and anything else) there.
  int pid = *w.held_pid();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(all_gone({pid}));
  ASSERT_TRUE(port_freed(port));
  ForeignProxy foreign(port, std::nullopt, w.f.agents.dir.sub("foreign.log"));
  ASSERT_TRUE(port_listening(port));

  auto status = cursor_proxy_status(w.state);
  EXPECT_TRUE(status.healthy) << "the address answers /health";
  EXPECT_FALSE(status.managed) << "but the answer is not our child's";
  EXPECT_EQ(status.base_url, url);

  // The next ensure starts a child of its own elsewhere and hands its key only to that one.
  auto again = cursor_proxy_ensure(w.state, false, std::nullopt);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(again.value().status.base_url, url);
  EXPECT_NE(*w.held_pid(), pid);
  for (const auto& a : foreign.authorizations()) {
    EXPECT_NE(a, "Bearer " + first.value().api_key);
    EXPECT_NE(a, "Bearer " + again.value().api_key);
  }
}

TEST(CursorProxyOwnership, AListenerThatRefusesOurKeyIsNeverReady) {
  ProxyWorld w;
  // The program started runs, but what listens on its port was started with another key (as when
  // another program took the port between our probe and the start).
  std::string script = w.f.agents.dir.sub("other-key-proxy");
  write_text(script, "#!/bin/sh\nCURSOR_BRIDGE_API_KEY=someone-elses-key exec " + fakes_dir() + "/fake-cursor-proxy.cjs\n",
             true);
  w.f.set("CURSOR_API_PROXY_BIN", script);
  ProxyEnsureTiming timing = health_check_clock(w.record_file());
  auto r = cursor_proxy_ensure(w.state, false, std::nullopt, timing);
  ASSERT_FALSE(r.ok()) << "the key was handed to a listener that refuses it";
  EXPECT_NE(r.error().find("did not become ready within 90000ms"), std::string::npos) << r.error();
  bool asked_with_our_key = false;
  for (const auto& rec : w.records())
    if (rec.contains("path") && rec["path"] == "/v1/models" && rec["authorization"].is_string()) asked_with_our_key = true;
  EXPECT_TRUE(asked_with_our_key) << "the readiness wait asks with our key, not /health alone";
  EXPECT_FALSE(w.held_pid());
  EXPECT_FALSE(cursor_proxy_status(w.state).managed);
}

TEST(CursorProxyLaunch, APortLeftInTimeWaitIsFreeAgain) {
  // A stopped proxy leaves its closed connections in TIME-WAIT on its port: the next start must
  // still get 8765, as the proxy itself could bind it.
  {
    Listener l(kDefaultProxyPort);
    if (l.fd < 0) GTEST_SKIP() << "8765 is taken by another program";
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kDefaultProxyPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int served = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(served, 0);
    ::close(served);  // the server side closes first: its end stays in TIME-WAIT
    std::this_thread::sleep_for(50ms);
    ::close(client);
  }
  // Without SO_REUSEADDR the port reads as taken now.
  int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kDefaultProxyPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool plain_bind = ::bind(plain, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(plain);
  if (plain_bind) GTEST_SKIP() << "no TIME-WAIT entry was left to test with";
  auto port = free_localhost_port();
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_EQ(port.value(), kDefaultProxyPort);
}
