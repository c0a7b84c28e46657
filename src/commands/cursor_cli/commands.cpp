// Command rows of the Cursor agent bridge: detection, version and update of the agent program, the
// local proxy, the agent's model catalogue and the model it is to use.
#include "commands/cursor_cli/acp_models.hpp"
#include "commands/cursor_cli/agent_commands.hpp"
#include "commands/cursor_cli/proxy.hpp"
#include "lib/command_table.hpp"

namespace kavi::cursor_cli {

namespace {

template <class T>
T value_or_reject(Result<T> r) {
  if (!r) throw CommandError(r.error());
  return std::move(r.value());
}

}  // namespace

KAVI_COMMANDS(cursor_cli_commands) {
  return {
      command("cursor_cli_detect", Mode::A, unguarded(), {},
              [](const Ctx&) { return cursor_cli_detect_json(cursor_cli_detect()); }),
      command("cursor_cli_about", Mode::A, unguarded(), {},
              [](const Ctx&) { return cursor_cli_about_json(cursor_cli_about()); }),
      command("cursor_cli_update", Mode::A, unguarded(), {},
              [](const Ctx&) { return cursor_cli_update_json(cursor_cli_update()); }),
      // The proxy commands wait on sockets and children for seconds, the ensure up to its
      // readiness limit, so they run on the blocking pool and never hold a worker.
      command("cursor_proxy_ensure", Mode::B, unguarded(), {"forceRestart", "apiKey"},
              [](const Ctx&, std::optional<bool> force, std::optional<std::string> key) {
                return cursor_proxy_ensure_json(
                    value_or_reject(cursor_proxy_ensure(*cursor_proxy_state(), force.value_or(false), key)));
              }),
      command("cursor_proxy_status", Mode::B, unguarded(), {},
              [](const Ctx&) { return cursor_proxy_status_json(cursor_proxy_status(*cursor_proxy_state())); }),
      command("cursor_proxy_stop", Mode::B, unguarded(), {},
              [](const Ctx&) { stop_cursor_proxy_child(*cursor_proxy_state()); }),
      command("cursor_cli_acp_models", Mode::B, unguarded(), {},
              [](const Ctx&) { return acp_models_json(value_or_reject(cursor_cli_acp_models())); }),
      command("cursor_cli_apply_acp_model", Mode::B, unguarded(), {"model", "cliModel", "fast", "effort"},
              [](const Ctx&, std::string model, std::optional<std::string> cli_model, std::optional<bool> fast,
                 std::optional<std::string> effort) {
                value_or_reject(cursor_cli_apply_acp_model(model, cli_model, fast, effort));
              }),
  };
}

}  // namespace kavi::cursor_cli
