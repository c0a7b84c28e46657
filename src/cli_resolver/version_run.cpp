#include "cli_resolver/version_run.hpp"

#include <fmt/format.h>

#include "cli_resolver/cli_resolver.hpp"
#include "cli_resolver/redact.hpp"
#include "platform/utf8.hpp"
#include "runtime/child_process.hpp"

namespace kavi::cli_resolver {

Result<std::string> run_version_check(const std::string& name, const std::string& path, std::chrono::milliseconds limit) {
  runtime::Command cmd;
  cmd.program = path;
  cmd.args = {"--version"};
  cmd.env = agent_environment();
  runtime::CapturedRun run;
  try {
    // A child still running at the limit is killed and reaped inside run_captured: a hanging
    // agent must not pile up behind every detection.
    run = runtime::run_captured(std::move(cmd), limit);
  } catch (const runtime::SpawnError& e) {
    return fail(fmt::format("Failed to spawn `{}`: {}", name, e.what()));
  }
  using O = runtime::CapturedRun::Outcome;
  if (run.outcome == O::TimedOut) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return fail(fmt::format("`{} --version` timed out after {}s", name, secs));
  }
  if (run.outcome == O::TooLarge) {
    return fail(fmt::format("`{} --version` 的输出超过 {} 上限，已结束该程序。", name,
                            runtime::ceiling_text(runtime::kCapturedOutputCeiling)));
  }
  if (run.outcome == O::ReadFailed) {
    return fail(fmt::format("Failed to spawn `{}`: {}", name, run.error));
  }
  if (run.code && *run.code == 0) return redact_text(trim_ws(utf8_lossy(run.out)));
  // The program's own words are shown on the page: redacted like everything an agent prints.
  std::string err = redact_text(trim_ws(utf8_lossy(run.err)));
  if (name == "claude" && (err.find("quarantine") != std::string::npos || err.find("damaged") != std::string::npos))
    return fail(fmt::format("Binary quarantined — try: xattr -d com.apple.quarantine {}", utf8_lossy(path)));
  if (!err.empty()) return fail(std::move(err));
  if (run.code) return fail(fmt::format("`{} --version` exited with {}", name, exit_status_text(*run.code)));
  return fail(fmt::format("`{} --version` exited with an unknown status", name));
}

}  // namespace kavi::cli_resolver
