/*
 * Turns the saved proxy record into the program's current proxy and a status text.
 * load_proxy_config reads the settings document into a ProxyConfig and hands it to
 * apply_proxy_config, which trims the address, checks its scheme and calls set_current_proxy. Both
 * a live update and a load end in that one call, so the stored value and the environment variables
 * change together. Status texts pass the address through redact_proxy_url first.
 */
#include "proxy/proxy_config.hpp"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "proxy/proxy_value.hpp"

namespace kavi {

proxy::ProxyConfig Reader<proxy::ProxyConfig>::read(const json& v) {
  if (!v.is_object()) fail_invalid_type(v, "struct ProxyConfig");
  proxy::ProxyConfig c;
  if (auto it = v.find("enabled"); it != v.end()) c.enabled = Reader<bool>::read(*it);
  if (auto it = v.find("url"); it != v.end()) c.url = Reader<std::string>::read(*it);
  if (auto it = v.find("bypassLocal"); it != v.end()) c.bypass_local = Reader<bool>::read(*it);
  return c;
}

}  // namespace kavi

namespace kavi::proxy {

namespace {

// White space as Unicode counts it (a pasted address may carry a no-break or ideographic space).
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// Answers the byte length of one leading space, not a count of characters: a tab gives 1, while
// U+3000 gives 3 in UTF-8. Zero ends the loop in trim.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  char c = s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : kWideSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  char c = s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : kWideSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

// The result is a view into the caller's string, so that string must outlive it.
std::string_view trim(std::string_view s) {
  while (auto n = leading_space(s)) s.remove_prefix(n);
  while (auto n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::string redact_proxy_url(std::string_view text) {
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  std::size_t start = scheme_end + 3;
  std::size_t end = text.find('/', start);
  std::string_view authority = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // A password may itself hold "@": the host begins after the last one.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return fmt::format("{}***{}", text.substr(0, start), text.substr(start + at));
}

std::string apply_proxy_config(const ProxyConfig& config) {
  std::string address(trim(config.url));
  bool usable = address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0;
  if (config.enabled && usable) {
    set_current_proxy(ProxyValue{address, config.bypass_local ? kLocalBypassList : ""});
    return fmt::format("enabled ({}, bypass_local={})", redact_proxy_url(address),
                       config.bypass_local ? "true" : "false");
  }
  // An enabled setting with an unusable address also removes the proxy, so an earlier one does not
  // stay in force.
  set_current_proxy(std::nullopt);
  if (!config.enabled) return "disabled";
  if (address.empty()) return "disabled (empty url)";
  return fmt::format("disabled (unsupported scheme: {})", redact_proxy_url(address));
}

std::string load_proxy_config(const std::filesystem::path& document) {
  ProxyConfig config;
  std::ifstream in(document, std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = app_state::parse_app_state_bytes(text);
    if (doc && doc->is_object()) {
      if (auto it = doc->find("proxyConfig"); it != doc->end()) {
        try {
          config = Reader<ProxyConfig>::read(*it);
        } catch (const ReadError&) {
          // One bad field discards the whole record, so a half-read setting is not applied.
          config = ProxyConfig{};
        }
      }
    }
  }
  return apply_proxy_config(config);
}

}  // namespace kavi::proxy
