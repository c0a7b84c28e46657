// How the local cursor-api-proxy is started: which program with which arguments, the port, the
// environment it reads its settings from, the signature that decides whether a running proxy may
// be reused, and the two readings of a proxy address (the stored one and the one a health request
// goes to). Plain functions without state; a failure is one text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "runtime/child_process.hpp"

namespace kavi::cursor_cli {

// The package version this build starts through npx. It is a setting of the build, pinned to the
// version that was tested: running whatever is newest would hand the user's Cursor credentials to
// code nobody has looked at. Empty: this build starts no proxy through npx.
#ifndef KAVI_CURSOR_API_PROXY_VERSION
#define KAVI_CURSOR_API_PROXY_VERSION ""
#endif
inline constexpr std::string_view kCursorApiProxyVersion = KAVI_CURSOR_API_PROXY_VERSION;

inline constexpr std::uint16_t kDefaultProxyPort = 8765;
inline constexpr const char* kDefaultProxyBaseUrl = "http://127.0.0.1:8765";
inline constexpr long long kProxyTimeoutMs = 1800000;

struct ProxyLaunchCommand {
  std::string program;
  std::vector<std::string> args;
};

struct ParsedProxyUrl {
  std::string host;
  std::uint16_t port = 80;
  std::string path;
};

// "--yes" and "cursor-api-proxy@{version}"; nothing when the version is empty.
std::optional<std::vector<std::string>> cursor_proxy_npx_args(std::string_view version = kCursorApiProxyVersion);

std::string npx_missing_message();
// The rejection of an npx start in a build without a pinned version.
std::string npx_unpinned_message();

// The override path as the program, without arguments, when it names an existing file (links
// followed); else "CURSOR_API_PROXY_BIN is set but is not a file: {}".
Result<ProxyLaunchCommand> check_proxy_bin_override(const std::string& value);

// 8765 when it can be bound on 127.0.0.1, else a port the system assigns; the trial listener is
// closed before the answer.
Result<std::uint16_t> free_localhost_port();

// The proxy's settings, set on the child's environment (later settings of the same name win).
// CURSOR_AGENT_BIN and KAVI_CURSOR_AGENT_REAL only when both paths are known.
void cursor_proxy_env(runtime::Environment& env, std::uint16_t port, const std::string& workspace,
                      const std::string& agent_dir, const std::optional<std::string>& real_agent,
                      const std::optional<std::string>& launcher);

// The stored address, or the default one, without surrounding white space, trailing "/" and one
// trailing "/v1" (any case).
std::string cursor_proxy_base_url(const std::optional<std::string>& stored);

// Splits an "http://" address into host, port (80 when none) and path.
Result<ParsedProxyUrl> check_proxy_base_url(const std::string& url);

// What a reused proxy must have been started with; the port, the credentials, the access key and
// the agent paths are not part of it.
std::string proxy_launch_signature(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& workspace, const std::string& agent_dir);

// A fresh access key for one proxy start: 32 bytes of the system's random source, hex-encoded.
std::string fresh_proxy_key();

}  // namespace kavi::cursor_cli
