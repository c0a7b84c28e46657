// The program's current network proxy, one mutex-guarded value. HTTP requests and child
// environments read it here instead of calling getenv, which races with setenv.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavi::proxy {

struct ProxyValue {
  std::string url;       // "http://…" or "https://…", user information included
  std::string no_proxy;  // empty when local addresses are not exempted
};

std::optional<ProxyValue> current_proxy();

// Replaces the value and, under the same lock, the process environment's proxy variables
// (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY, upper and lower case).
void set_current_proxy(std::optional<ProxyValue> value);

// A copy of the process environment ("KEY=value" entries) taken under the same lock, so a child's
// environment is never read while set_current_proxy is changing it.
std::vector<std::string> environment_snapshot();

}  // namespace kavi::proxy
