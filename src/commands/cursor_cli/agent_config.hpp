// The bridge's two folders under the home folder and what it writes into the agent's
// configuration file "cli-config.json" and the pinned-model file "kavi-acp-model".
//
// The agent rewrites "cli-config.json" itself (its login lives there), so every read-change-write
// of ours runs under one process-wide lock and replaces the file in one step; a file that cannot
// be read as a JSON object is kept aside as "cli-config.json.corrupt-<ms>" before it is replaced,
// so a login is never silently dropped.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace kavi::cursor_cli {

struct CursorDirs {
  std::string agent;      // ~/.cursor-api-proxy/kavi-agent (private, 0700)
  std::string workspace;  // ~/.cursor-api-proxy/kavi-workspace
};

// Creates both folders (with their parents).
Result<CursorDirs> cursor_proxy_dirs();

// Held around every read-change-write of "cli-config.json" and "kavi-acp-model".
std::mutex& cursor_config_lock();

// Sets "disableAutoUpdate" true (a new file starts from the agent's template) and writes the
// document sorted and indented; gives the file's path.
Result<std::string> patch_cursor_cli_config(const std::string& agent_dir);

// Stores the chosen model in "cli-config.json" and pins the name in "kavi-acp-model".
Result<Unit> write_cursor_model_selection(const std::string& agent_dir, const std::string& model,
                                          std::optional<bool> fast, const std::optional<std::string>& effort,
                                          const std::optional<std::string>& cli_model);

// Whether the agent has a credential to work with: a key in the environment, a start-up file or
// the login file, or a login recorded in "cli-config.json".
bool read_cursor_auth_info(const std::string& agent_dir);

}  // namespace kavi::cursor_cli
