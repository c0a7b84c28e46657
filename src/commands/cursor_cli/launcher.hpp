// The launcher through which the local proxy runs the Cursor agent: the Node script
// "kavi-cursor-agent.cjs" with the real agent's path baked in, and beside it the POSIX launcher
// "kavi-cursor-agent" that runs it with node (this system's stand-in for the Windows batch shim).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kavi::cursor_cli {

// The script as the program carries it, with its placeholder "__KAVI_BAKED_AGENT__".
std::string_view cursor_agent_launcher_script();

// The value put in place of the placeholder: the path as a JSON string literal, with "`" and "$"
// written as escapes so no path can end the raw template literal it stands in; the empty JSON
// string without a path.
std::string baked_agent_value(const std::optional<std::string>& real_agent);

// Writes the script (CR LF lines, 0700) and the POSIX launcher (0700) into the agent folder and
// gives the launcher's path. The folder must exist.
Result<std::string> write_cursor_agent_launcher(const std::string& agent_dir, const std::optional<std::string>& real_agent);

// Whether a Windows start would wrap the program in `cmd /c` (false only for cmd itself). Kept
// for the launch settings; on this system programs are always executed directly.
bool needs_cmd_wrapper(std::string_view program);

}  // namespace kavi::cursor_cli
