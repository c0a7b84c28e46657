#include "shell/app_scheme.hpp"

#include <algorithm>
#include <cctype>

#include "shell/app_config.hpp"

namespace kavi::shell {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  auto s = uri.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return {};
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  return s;
}

// The part of an address of ours after the origin, or nothing when it is not ours.
std::optional<std::string_view> own_rest(std::string_view uri) {
  const std::string origin = lower(kAppOrigin);
  if (uri.size() < origin.size() || lower(uri.substr(0, origin.size())) != origin) return std::nullopt;
  auto rest = uri.substr(origin.size());
  // "kavi://app" itself, or followed by a path, query or fragment; never "kavi://apple" or a port.
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return std::nullopt;
  return rest;
}

}  // namespace

std::optional<std::string> app_asset_path(std::string_view uri) {
  auto rest = own_rest(uri);
  if (!rest) return std::nullopt;
  std::string_view path = *rest;
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  if (path.empty() || path == "/") return std::string("/index.html");
  if (path.find('%') != std::string_view::npos || path.find('\\') != std::string_view::npos) return std::nullopt;
  // The embedded table holds clean paths only: refuse what a lookup could only miss or misread.
  std::size_t pos = 1;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    auto seg = path.substr(pos, next - pos);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    pos = next + 1;
  }
  return std::string(path);
}

bool externally_openable(std::string_view uri) {
  std::string s = lower(scheme_of(uri));
  if (s == "http" || s == "https") return uri.size() > s.size() + 3 && uri.substr(s.size(), 3) == "://";
  return s == "mailto" || s == "tel";
}

Navigation decide_navigation(std::string_view uri) {
  if (own_rest(uri)) return Navigation::Allow;
  // Empty frames (sandboxed previews) and object URLs our pages make stay inside the window.
  std::string l = lower(uri);
  if (l == "about:blank" || l == "about:srcdoc") return Navigation::Allow;
  if (l.starts_with("blob:") && own_rest(uri.substr(5))) return Navigation::Allow;
  if (externally_openable(uri)) return Navigation::OpenExternal;
  return Navigation::Block;
}

bool caller_allowed(std::string_view page_uri, bool top_frame) {
  return top_frame && own_rest(page_uri).has_value();
}

}  // namespace kavi::shell
