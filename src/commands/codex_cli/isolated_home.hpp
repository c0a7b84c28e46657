// A private home for each Codex child: an empty workspace and a CODEX_HOME holding only a copy of
// the user's login and a restricted configuration, so no rule file of the user or of a project
// reaches the agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <toml.hpp>

#include "platform/result.hpp"

namespace kavi::codex_cli {

struct IsolatedHome {
  std::string root;
  std::string workspace;
  std::string codex_home;
};

// The folder every isolated home lives in: made once per run with an unpredictable name and
// mode 0700, and removed when the program ends. The login copies never sit in a shared,
// guessable place.
const std::string& isolated_base();

// Prepares "kavi-codex-{kind}-{pid}-{number}" under the private base.
Result<IsolatedHome> codex_isolated_home(const std::string& kind, std::uint64_t number);

// The user's ~/.codex/config.toml parsed, when it is a readable UTF-8 TOML file of at most
// kMaxUserConfigBytes; anything else (missing, larger, not UTF-8, not TOML) is no configuration, as
// a missing file is. A configuration is a few lines: the ceiling keeps a stray huge file out of
// memory.
inline constexpr std::uint64_t kMaxUserConfigBytes = 1u << 20;
std::optional<toml::value> read_user_codex_config(const std::string& home);

// The restricted configuration as TOML text: the user's provider and login keys (when `user`
// holds them) and the fixed keys; keys sorted at every level, plain values before sub-tables.
std::string restricted_config_toml(const std::optional<toml::value>& user);

// Removes a folder with everything in it, never following a link; failures are ignored.
void remove_tree(const std::string& path);

}  // namespace kavi::codex_cli
