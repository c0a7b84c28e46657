// Starting an agent program with its three pipes, and reading what it writes to its error output:
// the Claude turns, the Codex app-server and its probe all do both the same way.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "runtime/child_process.hpp"

namespace kavi::cli_resolver {

struct AgentPipes {
  std::unique_ptr<runtime::Child> child;
  runtime::Fd in, out, err;
};

// The page's texts for the ways a start can fail; `failed` holds one "{}" for the reason.
struct AgentSpawnTexts {
  std::string_view failed;
  std::string_view no_stdin;
  std::string_view no_stdout;
  std::string_view no_stderr;
};

// Starts `cmd` with stdin, stdout and stderr piped; a failure carries the matching text.
Result<AgentPipes> spawn_with_pipes(runtime::Command cmd, const AgentSpawnTexts& texts);

// What of an agent's error output is logged and kept: beyond it the rest is read and dropped.
inline constexpr std::size_t kErrorOutputKept = 64u << 10;  // 64 KiB

// Reads the error output line by line until it ends (or a line is not UTF-8), logging each line
// redacted as "[{tag}] {line}"; gives the lines read, each ended by a line feed, up to
// kErrorOutputKept bytes; past that one line says so and the rest is read but neither logged nor
// kept (a line past runtime::kLineCeiling ends the reading).
std::string pump_error_output(runtime::Fd err, std::string_view tag);

}  // namespace kavi::cli_resolver
