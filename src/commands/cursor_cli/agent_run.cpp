/*
 * Starts the agent for short commands and turns the way each run ended into a value or a message.
 * run_agent_command is the general path, and trust_workspace_once builds on it, leaving a marker
 * file so that a success is not repeated. agent_version_probe starts the program itself because it
 * must tell a program that is absent or cannot be run from one that runs badly. It also redacts
 * what it returns, while run_agent_command hands the output back raw.
 */
#include "commands/cursor_cli/agent_run.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli_resolver/cli_resolver.hpp"
#include "cli_resolver/redact.hpp"
#include "commands/cursor_cli/credentials.hpp"
#include "commands/cursor_cli/records.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kavi::cursor_cli {

using cli_resolver::trim_ws;

std::string output_too_large_message(std::string_view what) {
  return fmt::format("`{}` 的输出超过 {} 上限，已结束该程序。", what, runtime::ceiling_text(runtime::kCapturedOutputCeiling));
}

runtime::Environment agent_child_environment(const std::optional<std::string>& config_dir) {
  auto env = cli_resolver::agent_environment();
  cursor_credentials_env(env);
  // Settled after the inherited environment is in place, so a CURSOR_CONFIG_DIR of the user's own
  // never reaches the child: it is either replaced or removed.
  if (config_dir)
    env.set("CURSOR_CONFIG_DIR", *config_dir);
  else
    env.remove("CURSOR_CONFIG_DIR");
  env.remove("CURSOR_BRIDGE_CHAT_ONLY_WORKSPACE");
  return env;
}

Result<AgentRunOutput> run_agent_command(std::chrono::milliseconds timeout, const std::vector<std::string>& args,
                                         const std::optional<std::string>& config_dir) {
  auto program = cli_resolver::resolve_agent_program();
  if (!program) return fail(program.error());
  // Used for messages only; the child receives the arguments separately, so spaces inside one do
  // no harm.
  std::string joined = fmt::format("{}", fmt::join(args, " "));
  runtime::Command cmd;
  cmd.program = program.value();
  cmd.args = args;
  cmd.env = agent_child_environment(config_dir);
  // With no input attached, a prompt meets the end of input at once instead of waiting for an
  // answer until the time limit.
  cmd.in = runtime::Stdio::Null;
  runtime::CapturedRun run;
  try {
    run = runtime::run_captured(std::move(cmd), timeout);
  } catch (const runtime::SpawnError& e) {
    return fail(fmt::format("Failed to spawn `agent {}`: {}", joined, e.what()));
  }
  using O = runtime::CapturedRun::Outcome;
  if (run.outcome == O::TimedOut) return fail(fmt::format("`agent {}` timed out", joined));
  if (run.outcome == O::TooLarge) return fail(output_too_large_message("agent " + joined));
  // Turning away a missing exit code here is what allows *run.code to be read below.
  if (run.outcome == O::ReadFailed || !run.code)
    return fail(fmt::format("Failed to spawn `agent {}`: {}", joined, run.error.empty() ? "wait failed" : run.error));
  std::string out = trim_ws(utf8_lossy(run.out));
  std::string err = trim_ws(utf8_lossy(run.err));
  // Output "a" with error output "b" gives "a\nb"; if one is empty the other stands alone without
  // a line feed, and two empty ones give an empty text.
  std::string combined = !out.empty() && !err.empty() ? out + "\n" + err : out.empty() ? err : out;
  // A non-zero exit is still a value and not a failure, so callers must look at `success` as well.
  return AgentRunOutput{program.value(), *run.code == 0, std::move(combined)};
}

AgentVersionProbe agent_version_probe(std::chrono::milliseconds limit) {
  AgentVersionProbe r;
  auto program = cli_resolver::resolve_agent_program();
  if (!program) {
    r.error = program.error();
    return r;
  }
  // Set before the run, so a probe that fails later still tells which program was tried.
  r.path = utf8_lossy(program.value());
  runtime::Command cmd;
  cmd.program = program.value();
  cmd.args = {"--version"};
  cmd.env = cli_resolver::agent_environment();
  cmd.in = runtime::Stdio::Null;
  runtime::CapturedRun run;
  try {
    run = runtime::run_captured(std::move(cmd), limit);
  } catch (const runtime::SpawnError& e) {
    r.error = fmt::format("Failed to spawn `agent`: {}", e.what());
    return r;
  }
  using O = runtime::CapturedRun::Outcome;
  // Too much output proves that the program started, so it counts as installed although no version
  // is known.
  if (run.outcome == O::TooLarge) {
    r.installed = true;
    r.error = output_too_large_message("agent --version");
    return r;
  }
  // A missing code counts as a failed start only for a run that exited; a timed-out run is left to
  // the branch below, which reports it as installed.
  if (run.outcome == O::ReadFailed || (run.outcome == O::Exited && !run.code)) {
    r.error = fmt::format("Failed to spawn `agent`: {}", run.error.empty() ? "wait failed" : run.error);
    return r;
  }
  r.installed = true;
  if (run.outcome == O::TimedOut) {
    r.error = fmt::format("`agent --version` timed out after {}s",
                          std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    return r;
  }
  // What the agent printed is shown on the page: it is redacted like everything it prints.
  std::string out = cli_resolver::redact_text(trim_ws(utf8_lossy(run.out)));
  std::string err = cli_resolver::redact_text(trim_ws(utf8_lossy(run.err)));
  if (*run.code != 0) {
    r.error = !err.empty() ? err : fmt::format("`agent --version` exited with {}", cli_resolver::exit_status_text(*run.code));
    return r;
  }
  // Falls back to the error output and then to a fixed word, so a successful probe always has a
  // non-empty version.
  r.version = !out.empty() ? out : !err.empty() ? err : std::string("agent");
  return r;
}

void trust_workspace_once(const std::string& agent_dir, const std::string& workspace, std::chrono::milliseconds limit) {
  std::string marker = agent_dir + "/.kavi-workspace-trusted";
  struct stat st {};
  // Only the marker's existence counts, not its content. On each failure below it stays unwritten,
  // so the next call tries again.
  if (::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return;
  auto run = run_agent_command(limit, cursor_trust_args(workspace), agent_dir);
  if (!run) {
    log_line(fmt::format("[cursor-cli] workspace trust skipped: {}", cli_resolver::redact_log_line(run.error())));
    return;
  }
  if (!run.value().success) {
    // The agent's own words may carry a key or a token: they reach the log redacted.
    log_line(fmt::format("[cursor-cli] `agent --trust -p` failed for {}: {}", utf8_lossy(workspace),
                         cli_resolver::redact_text(run.value().output)));
    return;
  }
  // Without O_EXCL, a marker made meanwhile by an overlapping call is no error. O_NOFOLLOW makes
  // the open fail if the name is a symbolic link.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_line(fmt::format("[cursor-cli] trusted workspace but failed to write {}: {}", utf8_lossy(marker),
                         runtime::os_error_text(errno)));
    return;
  }
  ::close(fd);
}

}  // namespace kavi::cursor_cli
