/*
 * Works out what a start of the local proxy needs: a program with its arguments, a port, the
 * child's environment, an access key and a signature by which two launches are compared. Two more
 * functions read proxy addresses, one tidying the stored text and one splitting an http address
 * into its parts. No state is shared, so the caller sets the order, but the port has to be chosen
 * before the environment is filled because it is written there. Expected failures come back as a
 * Result holding one text, while a missing random source throws.
 */
#include "commands/cursor_cli/proxy_launch.hpp"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cli_resolver/cli_resolver.hpp"

namespace kavi::cursor_cli {

using cli_resolver::trim_ws;

std::optional<std::vector<std::string>> cursor_proxy_npx_args(std::string_view version) {
  // With no version there are no arguments at all, so npx is never asked for an unpinned package.
  // "--yes" keeps npx from waiting for a confirmation that nobody could give.
  if (version.empty()) return std::nullopt;
  return std::vector<std::string>{"--yes", fmt::format("cursor-api-proxy@{}", version)};
}

std::string npx_missing_message() {
  return "`npx` not found on PATH. Install Node.js 18+ or set CURSOR_API_PROXY_BIN to a cursor-api-proxy binary.";
}

std::string npx_unpinned_message() {
  return "This build pins no cursor-api-proxy version for npx. Set CURSOR_API_PROXY_BIN to a cursor-api-proxy binary.";
}

Result<ProxyLaunchCommand> check_proxy_bin_override(const std::string& value) {
  struct stat st {};
  if (::stat(value.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return ProxyLaunchCommand{value, {}};
  return fail(fmt::format("CURSOR_API_PROXY_BIN is set but is not a file: {}", value));
}

namespace {

// Binds a listener on 127.0.0.1 at `port`; the socket, or -1 with errno set. With SO_REUSEADDR,
// as the proxy binds its own listener: the closed connections of a proxy just stopped (in
// TIME-WAIT) do not count as taking the port, a listener still does.
int bind_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    // close may overwrite errno, and the caller's message is built from it, so it is kept across
    // the call.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // listen belongs to the test: on Linux two sockets with SO_REUSEADDR may both bind a port while
  // neither listens, and only listen then reports the clash.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

Result<std::uint16_t> free_localhost_port() {
  if (int fd = bind_loopback(kDefaultProxyPort); fd >= 0) {
    ::close(fd);
    return kDefaultProxyPort;
  }
  // Port 0 lets the system pick a free port; getsockname below then tells which one it was.
  int fd = bind_loopback(0);
  if (fd < 0) return fail(fmt::format("Failed to allocate free localhost port: {}", runtime::os_error_text(errno)));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    ::close(fd);
    return fail(fmt::format("Failed to read allocated port: {}", runtime::os_error_text(e)));
  }
  ::close(fd);
  return static_cast<std::uint16_t>(ntohs(a.sin_port));
}

void cursor_proxy_env(runtime::Environment& env, std::uint16_t port, const std::string& workspace,
                      const std::string& agent_dir, const std::optional<std::string>& real_agent,
                      const std::optional<std::string>& launcher) {
  env.set("CURSOR_BRIDGE_HOST", "127.0.0.1");
  env.set("CURSOR_BRIDGE_PORT", std::to_string(port));
  env.set("CURSOR_BRIDGE_CHAT_ONLY_WORKSPACE", "false");
  env.set("CURSOR_BRIDGE_USE_ACP", "true");
  env.set("CURSOR_BRIDGE_MODE", "ask");
  env.set("CURSOR_BRIDGE_STRICT_MODEL", "false");
  env.set("CURSOR_BRIDGE_WORKSPACE", workspace);
  env.set("CURSOR_CONFIG_DIR", agent_dir);
  env.set("CURSOR_BRIDGE_TIMEOUT_MS", std::to_string(kProxyTimeoutMs));
  // Both paths or neither: with one missing, the pair is removed, so that values already present
  // in the environment do not reach the child.
  if (real_agent && launcher) {
    env.set("CURSOR_AGENT_BIN", *launcher);
    env.set("KAVI_CURSOR_AGENT_REAL", *real_agent);
  } else {
    env.remove("CURSOR_AGENT_BIN");
    env.remove("KAVI_CURSOR_AGENT_REAL");
  }
}

namespace {

void drop_trailing_slashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

bool ends_with_v1(const std::string& s) {
  // The slash is part of the match, so an address ending in "/api-v1" keeps its ending.
  if (s.size() < 3) return false;
  auto t = s.substr(s.size() - 3);
  return t[0] == '/' && (t[1] == 'v' || t[1] == 'V') && t[2] == '1';
}

}  // namespace

std::string cursor_proxy_base_url(const std::optional<std::string>& stored) {
  std::string s = trim_ws(stored ? *stored : std::string(kDefaultProxyBaseUrl));
  drop_trailing_slashes(s);
  if (ends_with_v1(s)) {
    s.resize(s.size() - 3);
    drop_trailing_slashes(s);
  }
  return s;
}

Result<ParsedProxyUrl> check_proxy_base_url(const std::string& url) {
  std::string t = trim_ws(url);
  constexpr std::string_view http = "http://";
  if (t.compare(0, http.size(), http) != 0) {
    if (t.rfind("https://", 0) == 0) return fail("cursor-api-proxy health check only supports http:// localhost URLs");
    return fail(fmt::format("Invalid proxy base URL: {}", url));
  }
  std::string rest = t.substr(http.size());
  ParsedProxyUrl p;
  auto slash = rest.find('/');
  std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
  p.path = slash == std::string::npos ? "/" : "/" + rest.substr(slash + 1);
  auto colon = authority.rfind(':');
  if (colon == std::string::npos) {
    p.host = authority;
    p.port = 80;
    return p;
  }
  p.host = authority.substr(0, colon);
  std::string digits = authority.substr(colon + 1);
  // One leading plus is accepted, so "+80" reads as 80, while "+" alone is rejected as empty.
  if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
  auto bad = [&] { return fail(fmt::format("Invalid port in proxy URL: {}", url)); };
  if (digits.empty()) return bad();
  unsigned long v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    v = v * 10 + static_cast<unsigned long>(c - '0');
    // Testing after each digit keeps v small however long the text is: "70000" passes 7000 and is
    // rejected at 70000.
    if (v > 65535) return bad();
  }
  p.port = static_cast<std::uint16_t>(v);
  return p;
}

std::string proxy_launch_signature(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& workspace, const std::string& agent_dir) {
  // The NUL between arguments keeps lists apart that would join to the same text: {"a", "b"}
  // differs from {"ab"}.
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) joined += '\0';
    joined += args[i];
  }
  // The literal parts repeat fixed settings of cursor_proxy_env. If one of them becomes variable,
  // its value must go in here, or a proxy started with another value would still match.
  return fmt::format("launcher={}|args={}|chat_only=false|acp=true|mode=ask|ws={}|cfg={}|timeout={}|agent_wrap=4|strict=off",
                     program, joined, workspace, agent_dir, kProxyTimeoutMs);
}

std::string fresh_proxy_key() {
  unsigned char bytes[32];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on from the
  // bytes already filled.
  while (got < sizeof bytes) {
    auto n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a random source no key can be made; an empty key would leave the proxy open, so
      // this is a fault the start cannot go on from.
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace kavi::cursor_cli
