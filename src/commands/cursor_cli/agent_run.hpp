// Short runs of the Cursor agent program `agent` (version, about, update, workspace trust): the
// program found on PATH, its environment made from the user's and the Cursor credentials, its
// output captured under a time limit. A run that reaches its limit is ended with its whole
// process group before the answer, so nothing of it is left running.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "runtime/child_process.hpp"

namespace kavi::cursor_cli {

struct AgentRunOutput {
  std::string program;  // the resolved path
  bool success = false;  // exit code 0
  std::string output;   // trimmed standard output and error output, joined by a line feed
};

struct AgentVersionProbe {
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> path;
  std::optional<std::string> error;
};

// The environment of an agent child: the common agent environment, the credentials, then
// CURSOR_CONFIG_DIR set to `config_dir` or removed, and CURSOR_BRIDGE_CHAT_ONLY_WORKSPACE removed.
runtime::Environment agent_child_environment(const std::optional<std::string>& config_dir);

// The failure of a run whose output passed runtime::kCapturedOutputCeiling; `what` names the
// run ("agent about --format json").
std::string output_too_large_message(std::string_view what);

// The run's `output` is as the agent printed it: whoever logs or shows it redacts it first.
Result<AgentRunOutput> run_agent_command(std::chrono::milliseconds timeout, const std::vector<std::string>& args,
                                         const std::optional<std::string>& config_dir);

// `agent --version` with the common environment only. Never fails: problems go into `error`.
AgentVersionProbe agent_version_probe(std::chrono::milliseconds limit = std::chrono::seconds(5));

// Trusts the workspace folder once: unless the marker ".kavi-workspace-trusted" is a file in the
// agent folder, runs the trust arguments there and writes the marker on success. Never fails;
// what went wrong is logged (the agent's output redacted).
void trust_workspace_once(const std::string& agent_dir, const std::string& workspace,
                          std::chrono::milliseconds limit = std::chrono::seconds(45));

}  // namespace kavi::cursor_cli
