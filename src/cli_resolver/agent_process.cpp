#include "cli_resolver/agent_process.hpp"

#include <fmt/format.h>

#include "cli_resolver/redact.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "runtime/line_reader.hpp"

namespace kavi::cli_resolver {

Result<AgentPipes> spawn_with_pipes(runtime::Command cmd, const AgentSpawnTexts& texts) {
  cmd.in = cmd.out = cmd.err = runtime::Stdio::Pipe;
  AgentPipes p;
  try {
    p.child = runtime::Child::spawn(cmd);
  } catch (const runtime::SpawnError& e) {
    return fail(fmt::format(fmt::runtime(texts.failed), e.what()));
  }
  p.in = p.child->take_stdin();
  p.out = p.child->take_stdout();
  p.err = p.child->take_stderr();
  if (!p.in) return fail(std::string(texts.no_stdin));
  if (!p.out) return fail(std::string(texts.no_stdout));
  if (!p.err) return fail(std::string(texts.no_stderr));
  return p;
}

std::string pump_error_output(runtime::Fd err, std::string_view tag) {
  runtime::LineReader reader(std::move(err));
  std::string collected;
  bool full = false;
  for (;;) {
    auto r = reader.next();
    if (r.status != runtime::LineReader::Status::Line || !is_valid_utf8(r.line)) break;
    if (full) continue;  // still read, so the child never blocks on a full pipe
    if (collected.size() + r.line.size() + 1 > kErrorOutputKept) {
      full = true;
      log_line(fmt::format("[{}] 错误输出超过 {} 上限，其余内容不再记录", tag, runtime::ceiling_text(kErrorOutputKept)));
      continue;
    }
    log_line(fmt::format("[{}] {}", tag, redact_log_line(r.line)));
    collected += r.line;
    collected += '\n';
  }
  return collected;
}

}  // namespace kavi::cli_resolver
