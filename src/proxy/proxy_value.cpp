/*
 * Keeps the current proxy and the process environment in step under one mutex. Setting a value
 * rewrites both, and readers get copies, so nothing they hold changes under them.
 */
#include "proxy/proxy_value.hpp"

#include <cstdlib>
#include <mutex>

#include <unistd.h>

namespace kavi::proxy {

namespace {
std::mutex mu;
std::optional<ProxyValue> value;
}  // namespace

std::optional<ProxyValue> current_proxy() {
  std::lock_guard lk(mu);
  return value;
}

void set_current_proxy(std::optional<ProxyValue> v) {
  std::lock_guard lk(mu);
  // Copied rather than moved, because v is still read below to fill the variables.
  value = v;
  static const char* proxy_vars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  if (v) {
    for (auto name : proxy_vars) ::setenv(name, v->url.c_str(), 1);
    if (!v->no_proxy.empty()) {
      ::setenv("NO_PROXY", v->no_proxy.c_str(), 1);
      ::setenv("no_proxy", v->no_proxy.c_str(), 1);
    } else {
      ::unsetenv("NO_PROXY");
      ::unsetenv("no_proxy");
    }
  } else {
    for (auto name : proxy_vars) ::unsetenv(name);
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
  }
}

std::vector<std::string> environment_snapshot() {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  // The strings are copied while the lock is held, since a later setenv or unsetenv may replace
  // what environ points to.
  for (char** e = ::environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace kavi::proxy
