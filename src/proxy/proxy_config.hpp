// The user's network proxy setting (`proxyConfig` in the settings document) and how it is
// applied: the current proxy value and, under its lock, the conventional environment variables.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/json_read.hpp"

namespace kavi::proxy {

// Local and private addresses that skip the proxy when `bypassLocal` is on.
inline constexpr const char* kLocalBypassList =
    "localhost,127.0.0.0/8,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,*.local";

struct ProxyConfig {
  bool enabled = false;
  std::string url;
  bool bypass_local = true;
};

// Sets or removes the proxy; answers the status text ("enabled (…)", "disabled", …).
std::string apply_proxy_config(const ProxyConfig& config);
// Reads `proxyConfig` from the settings document and applies it; anything unreadable applies the
// default record (no proxy).
std::string load_proxy_config(const std::filesystem::path& document);
// The display form of an address: the user information of the authority becomes "***".
std::string redact_proxy_url(std::string_view text);

}  // namespace kavi::proxy

namespace kavi {

// A JSON object by the keys enabled, url and bypassLocal; a missing key takes its default.
template <>
struct Reader<proxy::ProxyConfig> {
  static proxy::ProxyConfig read(const json& v);
};

}  // namespace kavi
