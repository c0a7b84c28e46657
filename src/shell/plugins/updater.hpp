// The signed self-updater: reads the release feed, downloads an offered version while
// reporting progress, checks its minisign signature against the built-in public key, and
// replaces the program's executable in one rename.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavi::plugins {

struct UpdaterConfig {
  std::string endpoint;  // the release feed ("latest.json"); empty: no update is ever offered
  std::string pubkey;    // minisign public key: the key file's text in Base64
  std::string current_version;
  std::string target;    // the executable to replace; empty: this program's own
  std::string platform;  // the feed's key for this system, e.g. "linux-x86_64"
};

// The build's settings (KAVI_UPDATER_ENDPOINT, KAVI_UPDATER_PUBKEY), this version and system.
UpdaterConfig built_in_updater_config();
// Tests point the updater elsewhere; nothing restores the built-in settings.
void set_updater_config(std::optional<UpdaterConfig> config);
UpdaterConfig updater_config();

// Semantic-version precedence: negative, zero or positive. Nothing when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The operations behind "plugin:updater|…". Failures throw kavi::CommandError.
nlohmann::json updater_check();                   // null, or the found update with its "rid"
void updater_download(unsigned rid);              // emits "updater-download:<rid>" events
void updater_install(unsigned rid);

}  // namespace kavi::plugins
