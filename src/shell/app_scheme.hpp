// How the window treats addresses: which embedded file an address of our scheme names, where a
// navigation may go, and which callers may reach the back end.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavi::shell {

// The embedded file an address of ours names ("kavi://app/" and "kavi://app/index.html" →
// "/index.html"; query and fragment dropped). Nothing for any other address, another host, or a
// path with "." or ".." segments or an encoded character.
std::optional<std::string> app_asset_path(std::string_view uri);

enum class Navigation {
  Allow,         // one of our own pages
  OpenExternal,  // leave the window alone and hand the address to the system (http, https, mailto, tel)
  Block,         // neither
};

Navigation decide_navigation(std::string_view uri);

// True for an address whose scheme the system opener may be given: http, https, mailto, tel.
bool externally_openable(std::string_view uri);

// Only the top frame of a page of ours may call commands; anything else is refused.
bool caller_allowed(std::string_view page_uri, bool top_frame);

}  // namespace kavi::shell
