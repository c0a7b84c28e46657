/*
 * Produces the pair of files through which the agent is started. The agent's path is first turned
 * into an escaped literal, which replaces the placeholder while the embedded script is copied with
 * its line ends converted. The script is written before the shell launcher, and the launcher's
 * path is the result. The check for a cmd wrapper stands apart and only examines a program name.
 */
#include "commands/cursor_cli/launcher.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/cursor_cli/private_files.hpp"
#include "platform/utf8.hpp"

namespace kavi::cursor_cli {

namespace {

constexpr std::string_view kScript =
#include "commands/cursor_cli/launcher_script.inc"
    ;

constexpr std::string_view kPlaceholder = "__KAVI_BAKED_AGENT__";

}  // namespace

std::string_view cursor_agent_launcher_script() { return kScript; }

std::string baked_agent_value(const std::optional<std::string>& real_agent) {
  if (!real_agent) return "\"\"";
  std::string literal;
  try {
    literal = nlohmann::json(utf8_lossy(*real_agent)).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return "\"\"";
  }
  std::string out;
  for (char c : literal) {
    if (c == '`')
      out += "\\u0060";
    else if (c == '$')
      out += "\\u0024";
    else
      out += c;
  }
  return out;
}

Result<std::string> write_cursor_agent_launcher(const std::string& agent_dir, const std::optional<std::string>& real_agent) {
  std::string baked = baked_agent_value(real_agent);
  std::string script;
  script.reserve(kScript.size() + 256);
  // One pass over the original text, so inserted text is never scanned again, even if the path
  // contains the placeholder.
  for (std::size_t i = 0; i < kScript.size();) {
    if (kScript.compare(i, kPlaceholder.size(), kPlaceholder) == 0) {
      script += baked;
      i += kPlaceholder.size();
    } else if (kScript[i] == '\n') {
      script += "\r\n";
      ++i;
    } else {
      script += kScript[i++];
    }
  }
  std::string script_path = agent_dir + "/kavi-cursor-agent.cjs";
  if (auto w = write_private_file(script_path, script, 0700); !w)
    return fail(fmt::format("Failed to write {}: {}", utf8_lossy(script_path), w.error()));
  std::string launcher_path = agent_dir + "/kavi-cursor-agent";
  // The script is found beside the launcher through $0, whatever the working directory; exec lets
  // node take over the shell's process, and "$@" keeps arguments with blanks intact.
  constexpr std::string_view launcher = "#!/bin/sh\nexec node \"$(dirname \"$0\")/kavi-cursor-agent.cjs\" \"$@\"\n";
  if (auto w = write_private_file(launcher_path, launcher, 0700); !w)
    return fail(fmt::format("Failed to write {}: {}", utf8_lossy(launcher_path), w.error()));
  return launcher_path;
}

bool needs_cmd_wrapper(std::string_view program) {
  std::string text = utf8_lossy(program);
  auto cut = text.find_last_of("/\\");
  std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(name == "cmd" || name == "cmd.exe");
}

}  // namespace kavi::cursor_cli
