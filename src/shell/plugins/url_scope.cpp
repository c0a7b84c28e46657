/*
 * Matches addresses against allow and deny lists of glob patterns, and reduces them to what a
 * message may show. url_in_scope reads the scheme from the raw text with url_scheme, has libcurl
 * parse only http and https addresses, then runs glob_match over the whole address text, not over
 * the parsed parts.
 */
#include "shell/plugins/url_scope.hpp"

#include <cctype>
#include <memory>

#include <curl/curl.h>

namespace kavi::plugins {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

struct UrlParts {
  std::string scheme, host, port, path;
  bool ok = false;
};

UrlParts parse(std::string_view url) {
  UrlParts p;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h) return p;
  std::string text(url);
  // Only absolute addresses; no guessing of a scheme.
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return p;
  // Copies one part out and frees libcurl's string; a missing part leaves `out` empty, and only a
  // missing scheme fails the parse.
  auto get = [&](CURLUPart part, std::string& out) {
    char* v = nullptr;
    if (curl_url_get(h.get(), part, &v, 0) == CURLUE_OK && v) {
      out = v;
      curl_free(v);
      return true;
    }
    return false;
  };
  if (!get(CURLUPART_SCHEME, p.scheme)) return p;
  get(CURLUPART_HOST, p.host);
  get(CURLUPART_PORT, p.port);
  get(CURLUPART_PATH, p.path);
  p.ok = true;
  return p;
}

}  // namespace

bool glob_match(std::string_view pat, std::string_view text) {
  // `star` is the pattern position after the latest run of stars, `mark` the text position where
  // that run's match currently ends. With "a*bc" and "abbc", 'c' fails against the second 'b', so
  // p returns to 2 and t to 2, and the rest matches.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pat.size() && pat[p] == '*') {
      while (p < pat.size() && pat[p] == '*') ++p;
      star = p;
      mark = t;
    } else if (p < pat.size() && lower(pat[p]) == lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

std::string url_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string s;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    s += lower(c);
  }
  return s;
}

std::string redacted_url(std::string_view url) {
  UrlParts p = parse(url);
  if (!p.ok) return {};
  std::string out = p.scheme + "://" + p.host;
  // No default-port flag is passed to libcurl, so the port is empty unless the address spells it
  // out.
  if (!p.port.empty()) out += ":" + p.port;
  out += p.path;
  return out;
}

bool url_in_scope(std::string_view url, const std::vector<nlohmann::json>& allow,
                  const std::vector<nlohmann::json>& deny) {
  std::string scheme = url_scheme(url);
  if (scheme.empty()) return false;
  if (scheme == "http" || scheme == "https") {
    UrlParts p = parse(url);
    if (!p.ok || p.host.empty()) return false;
  }
  // Patterns are compared with the scheme in lower case, as parsers normalise it.
  std::string normal = scheme + std::string(url.substr(scheme.size()));
  auto matches = [&](const std::vector<nlohmann::json>& list) {
    for (const auto& entry : list) {
      if (!entry.is_object()) continue;
      auto it = entry.find("url");
      if (it == entry.end() || !it->is_string()) continue;
      if (glob_match(it->get_ref<const std::string&>(), normal)) return true;
    }
    return false;
  };
  // A deny match overrules any allow match, and an empty allow list admits nothing.
  return matches(allow) && !matches(deny);
}

}  // namespace kavi::plugins
