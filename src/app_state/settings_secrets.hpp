// The secrets the settings document holds (model, embedding, search and Cursor keys, tokens,
// passwords in proxy addresses), handed to the redaction of agent output by value, so that a key
// an agent prints back never reaches the log or the page.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavi::app_state {

// Every string held under a member whose name (letters and digits, case ignored) ends in "apikey",
// "accesskey", "secretkey", "privatekey", "secret", "password", "passwd", "token" or
// "authorization", and the password of every address with user information ("http://u:p@h");
// texts that hold a JSON object or array are looked into too.
std::vector<std::string> settings_secret_values(const nlohmann::json& settings);

// Replaces the redaction's settings secrets with those of `settings`.
void note_settings_secrets(const nlohmann::json& settings);

}  // namespace kavi::app_state
