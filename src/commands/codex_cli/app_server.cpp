/*
 * Keeps a single Codex server child alive and passes lines between it and the page. Start prepares
 * an isolated home, spawns the server in it and fills the shared slot; a detached thread then
 * relays stdout, and writes go through the slot's pipe writer. Whoever empties the slot, be it
 * stop or the reading thread, takes child and home out under the lock and ends them after
 * releasing it. The generation number ties each event and write to one particular server.
 */
#include "commands/codex_cli/app_server.hpp"

#include <thread>

#include <fmt/format.h>

#include "cli_resolver/agent_process.hpp"
#include "cli_resolver/cli_resolver.hpp"
#include "cli_resolver/redact.hpp"
#include "commands/codex_cli/isolated_home.hpp"
#include "lib/events.hpp"
#include "lib/ipc.hpp"
#include "lib/state_registry.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kavi::codex_cli {

using json = nlohmann::json;

std::shared_ptr<CodexAppServerState> app_server_state() {
  auto s = states().get<CodexAppServerState>();
  if (!s) s = states().manage(std::make_shared<CodexAppServerState>());
  return s;
}

SpawnedServer spawn_codex_app_server(const std::string& program, const std::string& cwd,
                                     const std::string& codex_home) {
  runtime::Command cmd;
  cmd.program = program;
  cmd.args = {"app-server", "--stdio"};
  cmd.env = cli_resolver::agent_environment();
  // Set on top of the agent environment, so that the server reads the prepared configuration.
  cmd.env.set("CODEX_HOME", codex_home);
  cmd.cwd = cwd;
  auto pipes = cli_resolver::spawn_with_pipes(std::move(cmd), {"无法启动 Codex app-server：{}", "无法打开 Codex app-server stdin",
                                                                "无法打开 Codex app-server stdout",
                                                                "无法打开 Codex app-server stderr"});
  if (!pipes) throw CommandError(pipes.error());
  return std::move(pipes.value());
}

namespace {

void emit_quietly(const std::string& name, const json& payload) {
  try {
    events().emit(name, payload);
  } catch (...) {
  }
}

// Ends a child taken out of the slot and removes its home; runs without the slot's lock.
void end_server(std::unique_ptr<runtime::Child> child, const std::optional<std::string>& home) {
  if (child) {
    bool ended = child->known_exit().has_value();
    // Waits only for a child that has ended or could be killed; waiting after a failed kill could
    // block for as long as the server runs.
    if (ended || child->kill()) child->wait();
    child.reset();
  }
  // Comes after the child's end, so that the server is not still using the directory.
  if (home) remove_tree(*home);
}

// Relays lines until the output ends, a read fails or a line is not valid UTF-8; each of these
// ends the server as well.
void codex_stdout_pump(runtime::Fd out, std::uint64_t generation, std::shared_ptr<CodexAppServerSlot> slot) {
  runtime::LineReader reader(std::move(out));
  for (;;) {
    auto r = reader.next();
    if (r.status != runtime::LineReader::Status::Line || !is_valid_utf8(r.line)) break;
    emit_quietly("codex-app-server:event", json{{"generation", generation}, {"line", r.line}});
  }
  reader.close();
  std::unique_ptr<runtime::Child> child;
  std::optional<std::string> home;
  {
    std::lock_guard lk(slot->mu);
    // The slot may hold a newer server by now: when the reader of generation 3 ends while the slot
    // holds 4, it leaves the slot alone and only reports its own exit.
    if (slot->generation == generation) {
      slot->stdin_writer.reset();
      slot->cwd.reset();
      child = std::move(slot->child);
      home = std::move(slot->isolated_home);
      // A moved-from optional still counts as holding a value, so it has to be reset explicitly.
      slot->isolated_home.reset();
    }
  }
  end_server(std::move(child), home);
  emit_quietly("codex-app-server:exit", json{{"generation", generation}});
}

}  // namespace

// Returns the running server if there is one, so repeated calls are harmless. The lock is held
// from this check until the slot is filled, which keeps two concurrent starts from spawning two
// servers.
json codex_app_server_start() {
  auto state = app_server_state();
  auto slot = state->slot;
  std::unique_lock lk(slot->mu);
  if (slot->child) {
    if (!slot->child->try_wait()) {
      if (!slot->cwd) throw CommandError("Codex app-server 隔离目录丢失");
      return json{{"generation", slot->generation}, {"cwd", utf8_lossy(*slot->cwd)}};
    }
    // The old server has ended; its own reader sends its exit event when its output closes.
    slot->child.reset();
    slot->stdin_writer.reset();
    if (slot->isolated_home) remove_tree(*slot->isolated_home);
    slot->isolated_home.reset();
    slot->cwd.reset();
  }
  // fetch_add gives the old value, so the first server is generation 1 and 0 remains the slot's
  // value before any start. A start that fails afterwards has used up its number.
  std::uint64_t generation = state->next_generation.fetch_add(1) + 1;
  auto program = cli_resolver::resolve_codex_program();
  if (!program) throw CommandError(program.error());
  auto prepared = codex_isolated_home("runtime", generation);
  if (!prepared) throw CommandError(prepared.error());
  const auto& home = prepared.value();
  SpawnedServer server;
  try {
    server = spawn_codex_app_server(program.value(), home.workspace, home.codex_home);
  } catch (const CommandError&) {
    server.child.reset();
    remove_tree(home.root);
    throw;
  }
  // The slot is filled completely before the reading thread starts, so even a server that exits at
  // once is found under its own generation and cleaned up.
  slot->child = std::move(server.child);
  slot->stdin_writer = std::make_shared<runtime::PipeWriter>(std::move(server.in));
  slot->generation = generation;
  slot->cwd = home.workspace;
  slot->isolated_home = home.root;
  lk.unlock();

  std::thread(codex_stdout_pump, std::move(server.out), generation, slot).detach();
  // Nothing waits for this thread or uses its result here, but stderr must be drained or a full
  // pipe would stall the server.
  std::thread([fd = std::move(server.err)]() mutable {
    cli_resolver::pump_error_output(std::move(fd), "codex-app-server stderr");
  }).detach();
  return json{{"generation", generation}, {"cwd", utf8_lossy(home.workspace)}};
}

void codex_app_server_write(std::uint64_t generation, const std::string& data) {
  auto slot = app_server_state()->slot;
  std::shared_ptr<runtime::PipeWriter> writer;
  {
    std::lock_guard lk(slot->mu);
    // Refuses data meant for an earlier server. After a stop the generation still matches, and the
    // missing writer gives the second error instead.
    if (generation != slot->generation) throw CommandError("Codex app-server 已重启，本次请求不能重放");
    if (!slot->stdin_writer) throw CommandError("Codex app-server 未运行");
    writer = slot->stdin_writer;
  }
  // The write runs outside the slot's lock: a server that stops reading blocks only this write
  // (the writer's own lock keeps two writes from interleaving), never stop or start, and stop's
  // kill then ends the blocked write.
  std::string bytes = data;
  // The server reads line by line, so a missing line end is added and an existing one is not
  // doubled; empty data becomes a single "\n".
  if (bytes.empty() || bytes.back() != '\n') bytes += '\n';
  if (auto written = writer->write_all(bytes); !written)
    throw CommandError(fmt::format("Codex app-server 写入失败：{}", written.error()));
}

// Leaves the generation as it is: the reading thread then finds an empty slot, has nothing left to
// end and still sends the exit event. Without a running server this does nothing.
void codex_app_server_stop() {
  auto slot = app_server_state()->slot;
  std::unique_ptr<runtime::Child> child;
  std::optional<std::string> home;
  {
    std::lock_guard lk(slot->mu);
    slot->stdin_writer.reset();
    slot->cwd.reset();
    child = std::move(slot->child);
    home = std::move(slot->isolated_home);
    slot->isolated_home.reset();
  }
  end_server(std::move(child), home);
}

}  // namespace kavi::codex_cli
