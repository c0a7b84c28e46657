// The user's Cursor credentials, looked for in the program's environment, in the start-up files
// of Unix shells and in the agent's login file, and handed to each agent child. Files are read,
// never run, and no value found here is ever logged or shown.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/child_process.hpp"

namespace kavi::cursor_cli {

// ".zshrc", ".zprofile", ".bashrc", ".bash_profile", ".profile": the order they are consulted.
const std::vector<std::string>& shell_startup_files();

// The trimmed value of the first variable that is set, valid UTF-8 and not blank.
std::optional<std::string> first_nonempty_env(const std::vector<std::string>& names, const runtime::Environment& program);
std::optional<std::string> first_nonempty_env(const std::vector<std::string>& names);

// The value the file assigns to `name` ("export NAME=value" or "NAME=value", first non-empty
// assignment, quotes at both ends dropped). No shell syntax is applied.
std::optional<std::string> read_shell_export(const std::string& file, const std::string& name);
// The same for a file's text already read (text that is not UTF-8 assigns nothing).
std::optional<std::string> read_shell_export_text(const std::string& text, const std::string& name);

// CURSOR_API_KEY from the start-up files of `home`, else "apiKey" of ".cursor/auth.json".
std::optional<std::string> find_cursor_api_key(const runtime::Environment& program);
std::optional<std::string> find_cursor_api_key();

// Sets CURSOR_API_KEY, AGENT_CLI_CREDENTIAL_STORE ("file" when nothing is found) and
// CURSOR_AUTH_TOKEN on the child and removes the web-proxy variables in both spellings.
void cursor_credentials_env(runtime::Environment& child, const runtime::Environment& program);
void cursor_credentials_env(runtime::Environment& child);

// The program's own environment as it is now.
runtime::Environment program_environment();

}  // namespace kavi::cursor_cli
