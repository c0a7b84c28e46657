/*
 * Pins down the three decisions taken on an address: which embedded file it names, whether the
 * window may go there, and whether its page may call commands. Each is a plain function of its
 * arguments, so the tests are tables of inputs and wanted answers. The three do not agree on every
 * address: about:blank may be shown but may not call.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/app_scheme.hpp"

namespace {

using kavi::shell::Navigation;

TEST(AppScheme, MapsOurAddressesToEmbeddedPaths) {
  // Scheme and host match in any case, and query and fragment are cut off before the lookup, so
  // "/index.html?x=1#top" gives "/index.html". Dot segments, doubled slashes, backslashes and
  // percent-encoded dots are refused instead of being normalised. The host must match whole:
  // neither "apple" nor "app:80" is "app".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"kavi://app", "/index.html"},
      {"kavi://app/", "/index.html"},
      {"kavi://app/index.html", "/index.html"},
      {"kavi://app/index.html?x=1#top", "/index.html"},
      {"KAVI://APP/assets/main-abc.js", "/assets/main-abc.js"},
      {"kavi://app/assets/a.css#frag", "/assets/a.css"},
      {"kavi://app/assets/../index.html", std::nullopt},
      {"kavi://app/./index.html", std::nullopt},
      {"kavi://app//index.html", std::nullopt},
      {"kavi://app/assets/%2e%2e/x", std::nullopt},
      {"kavi://app/assets\\x.js", std::nullopt},
      {"kavi://apple/index.html", std::nullopt},
      {"kavi://app:80/index.html", std::nullopt},
      {"kavi://other/index.html", std::nullopt},
      {"http://app/index.html", std::nullopt},
      {"", std::nullopt},
  };
  // The address is printed on failure because all rows share this one line.
  for (const auto& [uri, want] : cases) EXPECT_EQ(kavi::shell::app_asset_path(uri), want) << uri;
}

TEST(AppScheme, NavigationStaysOnOurPagesAndSendsLinksOut) {
  // A blob address is judged by the origin inside it, and of the about pages just blank and srcdoc
  // pass. Web links need the "//", so "http:example.com" is blocked, while mailto and tel go out
  // without it. An unlisted scheme such as steam is blocked, not handed to the system.
  const std::vector<std::pair<std::string, Navigation>> cases = {
      {"kavi://app/index.html", Navigation::Allow},
      {"kavi://app/#/settings", Navigation::Allow},
      {"about:blank", Navigation::Allow},
      {"about:srcdoc", Navigation::Allow},
      {"blob:kavi://app/1b4e28ba-2fa1", Navigation::Allow},
      {"https://example.com/a?b=c", Navigation::OpenExternal},
      {"HTTP://example.com", Navigation::OpenExternal},
      {"mailto:writer@example.com", Navigation::OpenExternal},
      {"tel:+861012345678", Navigation::OpenExternal},
      {"http:example.com", Navigation::Block},
      {"file:///etc/passwd", Navigation::Block},
      {"javascript:alert(1)", Navigation::Block},
      {"blob:https://evil.example/1", Navigation::Block},
      {"data:text/html,<p>x</p>", Navigation::Block},
      {"kavi://apple/", Navigation::Block},
      {"steam://run/1", Navigation::Block},
      {"about:config", Navigation::Block},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(kavi::shell::decide_navigation(uri), want) << uri;
}

TEST(AppScheme, OnlyTheTopFrameOfOurPagesMayCall) {
  EXPECT_TRUE(kavi::shell::caller_allowed("kavi://app/index.html", true));
  EXPECT_TRUE(kavi::shell::caller_allowed("kavi://app/", true));
  // The same address as the first check: the frame alone turns the answer.
  EXPECT_FALSE(kavi::shell::caller_allowed("kavi://app/index.html", false));
  EXPECT_FALSE(kavi::shell::caller_allowed("https://example.com/", true));
  EXPECT_FALSE(kavi::shell::caller_allowed("about:blank", true));
  EXPECT_FALSE(kavi::shell::caller_allowed("kavi://app.evil/", true));
  EXPECT_FALSE(kavi::shell::caller_allowed("", true));
}

}  // namespace
