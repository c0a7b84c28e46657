// Which JSON members are secrets, and removing them from the copies a backup writes: the
// settings document cut down to the chosen key groups, the browser-storage data and a project's
// rerank settings.
#pragma once

#include <string_view>

#include "lib/json_read.hpp"
#include "platform/result.hpp"

namespace kavi::backup {

// The key lower-cased by the Unicode mapping (the Kelvin sign becomes "k"). A credential when it
// contains "apikey", "authorization" or "accesskey" once "_", "-" and spaces are set aside, or
// ends with "token", "secret" or "password", or contains "fingerprint".
bool is_credential_key(std::string_view key);

// Removes every member whose key names a credential, at every depth; arrays keep their length.
void strip_credentials(json& value);

// The top-level keys that are interface preferences; every other key is global configuration.
bool is_ui_preference_key(std::string_view key);

// The settings document as "global/app-state.json" holds it; fails when it is not an object.
Result<json> select_app_state(json document, bool include_global_config, bool include_ui_preferences,
                              bool include_credentials);

}  // namespace kavi::backup
