/*
 * Runs the agent's detect, about and update commands and turns each outcome, failures included,
 * into a plain record. What the agent printed is redacted before it enters a record; for versions
 * from agent_version_probe the probe has already done that. Updates share one process-wide flag,
 * while the other two commands may overlap freely.
 */
#include "commands/cursor_cli/agent_commands.hpp"

#include <atomic>

#include "cli_resolver/redact.hpp"
#include "commands/cursor_cli/agent_run.hpp"
#include "platform/utf8.hpp"

namespace kavi::cursor_cli {

using cli_resolver::redact_log_line;
using cli_resolver::redact_text;

namespace {

std::atomic<bool>& update_running() {
  static std::atomic<bool>* flag = new std::atomic<bool>(false);
  return *flag;
}

// Clears the guard on every way out, a throw included.
struct UpdateGuard {
  ~UpdateGuard() { update_running().store(false); }
};

}  // namespace

CursorDetectResult cursor_cli_detect(const AgentCommandLimits& limits) {
  auto probe = agent_version_probe(limits.version);
  return CursorDetectResult{probe.installed, probe.version, probe.path, probe.error};
}

CursorAboutResult cursor_cli_about(const AgentCommandLimits& limits) {
  CursorAboutResult r;
  auto run = run_agent_command(limits.about, {"about", "--format", "json"}, std::nullopt);
  if (!run) {
    r.error = run.error();
    return r;
  }
  r.installed = true;
  const auto& out = run.value();
  // The object is read from the output as printed; the output shown on the page is redacted.
  auto info = parse_cursor_about(out.output);
  if (!info) {
    r.error = out.output.empty() ? std::string("`agent about --format json` returned no version") : redact_text(out.output);
    return r;
  }
  r.version = redact_log_line(info->version);
  if (info->latest_status) r.latest_status = redact_log_line(*info->latest_status);
  if (info->latest_version) r.latest_version = redact_log_line(*info->latest_version);
  r.path = utf8_lossy(out.program);
  // A readable object with a non-zero exit code fills both the version and the error.
  if (!out.success) r.error = redact_text(out.output);
  return r;
}

CursorUpdateResult cursor_cli_update(const AgentCommandLimits& limits) {
  CursorUpdateResult r;
  // The exchange tests and sets in one step, so of two simultaneous callers one sees false. The
  // loser returns before the guard exists; otherwise its destructor would clear the winner's flag.
  if (update_running().exchange(true)) {
    r.error = "cursor-agent update is already running";
    return r;
  }
  UpdateGuard guard;
  auto run = run_agent_command(limits.update, {"update"}, std::nullopt);
  if (!run) {
    r.error = run.error();
    return r;
  }
  // Probed after a failed update too, so the record tells which version is there now.
  r.version = agent_version_probe(limits.version).version;
  r.ok = run.value().success;
  r.output = redact_text(run.value().output);  // shown to the writer as printed, secrets hidden
  if (!r.ok) r.error = r.output.empty() ? std::string("`agent update` failed") : r.output;
  return r;
}

}  // namespace kavi::cursor_cli
