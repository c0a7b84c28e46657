// Finding the outside agent programs (claude, codex, agent, npx) and the environment every
// agent child starts with.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "runtime/child_process.hpp"

namespace kavi::cli_resolver {

// Process-wide memory of resolved programs. An entry counts only while its file still exists.
class CliPathCache {
 public:
  std::optional<std::string> lookup(const std::string& name);
  void store(const std::string& name, const std::string& path);
  void clear();

 private:
  std::mutex mu_;
  std::map<std::string, std::string> paths_;
};
CliPathCache& cli_path_cache();

// Tries each candidate, then the bare name, each against every PATH folder in order. A file
// counts when it is a regular file (or a link to one) with an execute bit. Blocking. The path, or
// a failure with the text the caller shows or rejects with.
Result<std::string> find_cli_on_path(const std::string& name, const std::vector<std::string>& candidates);
// The cache, else find_cli_on_path on the blocking pool.
Result<std::string> resolve_cli_command(const std::string& name, const std::vector<std::string>& candidates);

Result<std::string> resolve_claude_program();
Result<std::string> resolve_codex_program();
// The Cursor agent program, `agent`.
Result<std::string> resolve_agent_program();

// HOME when set and not empty, else USERPROFILE likewise, else nothing.
std::optional<std::string> home_dir();
std::optional<std::string> home_dir(const runtime::Environment& env);

// Sets (value present and not empty) or removes both the upper- and the lower-case spelling.
void set_env_both_cases(runtime::Environment& env, const std::string& key, const std::optional<std::string>& value);

// The proxy variables of a child from a source of values (upper-case spelling first, then
// lower-case): blank → both spellings removed; an upper-case value that is set but blank does
// not fall back to the lower-case one.
using EnvLookup = std::function<std::optional<std::string>(const std::string& key)>;
void apply_proxy_vars(runtime::Environment& env, const EnvLookup& source);

// Adjusts `env` (the program's environment) for an agent child: PATH, HOME, USERPROFILE, APPDATA
// and the proxy variables of the program's current proxy setting.
void cli_child_env(runtime::Environment& env);
// A fresh child environment: the program's environment with cli_child_env applied.
runtime::Environment agent_environment();

// Text with Unicode white space removed at both ends (invalid UTF-8 is left as it stands).
std::string trim_ws(std::string_view s);
bool is_blank(std::string_view s);

// "exit code: 1" (hexadecimal with "0x" when the high bit is set).
std::string exit_status_text(int code);

}  // namespace kavi::cli_resolver
