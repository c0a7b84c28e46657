/*
 * Runs the installed Codex program once and talks JSON-RPC over its pipes to learn whether it
 * accepts tools supplied by a client. codex_probe resolves the program, checks its version,
 * prepares an isolated home, starts an app-server there and goes through initialize, model/list
 * and thread/start in that order, matching each answer by its id. The request builders and answer
 * readers hold no state; the one value shared between probes is the counter that numbers the
 * homes. Failures of these steps end up as text in the "error" member of the returned object.
 */
#include "commands/codex_cli/probe.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <toml.hpp>

#include "cli_resolver/cli_resolver.hpp"
#include "cli_resolver/redact.hpp"
#include "cli_resolver/version_run.hpp"
#include "commands/codex_cli/app_server.hpp"
#include "commands/codex_cli/isolated_home.hpp"
#include "lib/ipc.hpp"
#include "platform/utf8.hpp"

namespace kavi::codex_cli {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {
// Atomic, so probes running at the same time in one process get different numbers and with them
// different home folders.
std::atomic<std::uint64_t> probe_counter{1};
}

std::optional<std::string> read_codex_default_model(const std::optional<std::string>& home) {
  if (!home) return std::nullopt;
  auto user = read_user_codex_config(*home);
  if (!user || !user->is_table()) return std::nullopt;
  // The TOML accessors can throw; a setting that cannot be read counts as no default model, and
  // the probe carries on with null.
  try {
    const auto& v = *user;
    const auto& t = v.as_table();
    auto it = t.find("model");
    if (it == t.end() || !it->second.is_string()) return std::nullopt;
    auto m = cli_resolver::trim_ws(it->second.as_string().str);
    if (m.empty()) return std::nullopt;
    return m;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string probe_request_line(const json& message) {
  // Indent -1 gives compact text, and line feeds inside strings are escaped, so the one added here
  // is what ends the message. The replace handler substitutes U+FFFD for invalid UTF-8 instead of
  // throwing.
  return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

json initialize_request() {
  // The ids 1, 2 and 3 written in these builders are the numbers codex_probe waits for, so both
  // places must change together.
  return json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "initialize"},
              {"params",
               {{"clientInfo", {{"name", "KaviWrite"}, {"title", "KaviWrite"}, {"version", "4.0.4"}}},
                {"capabilities", {{"experimentalApi", true}, {"requestAttestation", false}}}}}};
}

// A notification has no id and gets no answer, so codex_probe sends it without waiting, after
// initialize has succeeded and before the next request.
json initialized_notification() { return json{{"jsonrpc", "2.0"}, {"method", "initialized"}}; }

json model_list_request() {
  return json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "model/list"}, {"params", {{"limit", 200}, {"includeHidden", false}}}};
}

json thread_start_request(const std::string& cwd) {
  json features = json::object();
  for (const char* f : {"apps", "browser_use", "browser_use_external", "browser_use_full_cdp_access", "computer_use",
                        "image_generation", "in_app_browser", "multi_agent", "multi_agent_v2", "plugins",
                        "remote_plugin", "shell_snapshot", "shell_tool", "skill_mcp_dependency_install",
                        "skill_search"})
    features[f] = false;
  // This placeholder tool is the actual test: a server that rejects dynamicTools answers
  // thread/start with an error, which codex_probe reports.
  json tool = {{"type", "function"},
               {"name", "kavi_capability_probe"},
               {"description", "KAVI capability probe; never call it."},
               {"inputSchema", {{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}}}};
  // Zero document bytes, no fallback names and no root markers keep project instructions out of
  // the thread; codex_probe checks the effect through "instructionSources" in the answer.
  json config = {{"features", features},
                 {"web_search", "disabled"},
                 {"project_doc_max_bytes", 0},
                 {"project_doc_fallback_filenames", json::array()},
                 {"project_root_markers", json::array()},
                 {"tools", {{"view_image", false}, {"web_search", false}}}};
  return json{{"jsonrpc", "2.0"},
              {"id", 3},
              {"method", "thread/start"},
              {"params",
               {{"cwd", cwd},
                {"approvalPolicy", "never"},
                {"sandbox", "read-only"},
                {"ephemeral", true},
                {"baseInstructions", "KAVI capability probe. Do not use native tools."},
                {"developerInstructions", "Use only client-provided dynamic tools."},
                {"dynamicTools", json::array({tool})},
                {"config", config}}}};
}

Result<json> codex_read_response(runtime::LineReader& reader, std::uint64_t id,
                                 std::optional<runtime::Deadline> deadline) {
  using S = runtime::LineReader::Status;
  // The deadline is one fixed point in time, so lines skipped on the way to the answer do not
  // extend the wait.
  for (;;) {
    auto r = reader.next(deadline);
    if (r.status == S::TimedOut) return fail("Codex app-server 握手超时");
    if (r.status == S::End) return fail("Codex app-server 在握手期间退出");
    if (r.status == S::Failed) return fail(fmt::format("Codex app-server 读取失败：{}", r.error));
    // Tested before parsing, so broken bytes end the exchange with an error instead of being
    // skipped like a line that is not JSON.
    if (!is_valid_utf8(r.line)) return fail("Codex app-server 读取失败：stream did not contain valid UTF-8");
    json v = json::parse(r.line, nullptr, false);
    if (v.is_discarded() || !v.is_object()) continue;
    auto it = v.find("id");
    if (it == v.end()) continue;
    // The JSON library keeps unsigned and signed integers apart. A signed id is cast only after
    // the test for >= 0, because -1 would become 18446744073709551615. An id sent as the text "2"
    // does not match 2.
    bool match = (it->is_number_unsigned() && it->get<std::uint64_t>() == id) ||
                 (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 0 &&
                  static_cast<std::uint64_t>(it->get<std::int64_t>()) == id);
    if (match) return v;
  }
}

std::optional<std::string> jsonrpc_error_message(const json& response) {
  auto it = response.find("error");
  if (it == response.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    auto m = it->find("message");
    if (m != it->end() && m->is_string()) return m->get<std::string>();
  }
  return std::nullopt;
}

std::vector<std::string> codex_model_names(const json& response) {
  std::vector<std::string> names;
  auto ptr = json::json_pointer("/result/data");
  // The pointer form of contains tests the whole path without throwing, so the at() below cannot
  // miss.
  if (!response.contains(ptr)) return names;
  const auto& data = response.at(ptr);
  if (!data.is_array()) return names;
  for (const auto& e : data) {
    if (!e.is_object()) continue;
    auto m = e.find("model");
    if (m != e.end() && m->is_string()) names.push_back(m->get<std::string>());
  }
  // unique drops only neighbouring duplicates, hence the sort: b, a, b becomes a, b, b and then a,
  // b.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

namespace {

// Every return of codex_probe passes through here, so the object has the same members whatever the
// outcome, in the order of these assignments.
ojson result(bool installed, const ojson& version, const ojson& path, const ojson& model, bool ready, bool tools,
             const std::vector<std::string>& models, const ojson& error) {
  ojson r;
  r["installed"] = installed;
  r["version"] = version;
  r["path"] = path;
  r["model"] = model;
  r["appServerReady"] = ready;
  r["dynamicToolsReady"] = tools;
  r["models"] = models;
  r["error"] = error;
  return r;
}

}  // namespace

ojson codex_probe(const ProbeLimits& limits) {
  auto model_opt = read_codex_default_model(cli_resolver::home_dir());
  ojson model = model_opt ? ojson(*model_opt) : ojson(nullptr);
  auto program = cli_resolver::resolve_codex_program();
  if (!program) return result(false, nullptr, nullptr, model, false, false, {}, program.error());
  // The lossy copy is for the JSON result; the program is started with the unchanged value.
  std::string path = utf8_lossy(program.value());
  auto check = cli_resolver::run_version_check("codex", program.value(), limits.version);
  // A failed version check also reports the program as not installed, but keeps the path that was
  // found.
  if (!check) return result(false, nullptr, path, model, false, false, {}, check.error());
  const std::string prefix = "当前 Codex CLI 不支持 KAVI 主 Agent，请升级 Codex CLI。";
  auto fail_early = [&](const std::string& detail) {
    return result(true, check.value(), path, model, false, false, {}, prefix + detail);
  };

  std::uint64_t n = probe_counter.fetch_add(1);
  auto prepared = codex_isolated_home("probe", n);
  if (!prepared) return fail_early(prepared.error());
  const auto& home = prepared.value();
  SpawnedServer server;
  try {
    server = spawn_codex_app_server(program.value(), home.workspace, home.codex_home);
  } catch (const CommandError& e) {
    // This return bypasses the clean-up further down, so the home has to be removed here.
    remove_tree(home.root);
    return fail_early(e.what());
  }

  runtime::LineReader reader(std::move(server.out));
  runtime::PipeWriter writer(std::move(server.in));
  // Shared ownership keeps the promise alive for the detached thread even when the probe stops
  // waiting and returns first.
  auto err_text = std::make_shared<std::promise<std::string>>();
  auto err_future = err_text->get_future();
  // stderr is drained on its own thread, since a full pipe would block the server while the probe
  // waits on stdout. The thread owns its descriptor and uses no local of this function by
  // reference, so it may outlive the call.
  std::thread([err_text, fd = std::move(server.err)]() mutable {
    runtime::LineReader r(std::move(fd));
    auto all = r.read_rest();
    bool ok = all.status == runtime::LineReader::Status::Line && is_valid_utf8(all.line);
    // Set on failure too, as empty text, so the waiting side is not held up to its limit by an
    // unreadable stream.
    err_text->set_value(ok ? all.line : std::string());
  }).detach();

  bool initialized = false;
  std::string detail;
  std::vector<std::string> models;
  auto send = [&](const json& msg) -> bool {
    if (auto written = writer.write_all(probe_request_line(msg)); !written) {
      detail = fmt::format("Codex app-server 写入失败：{}", written.error());
      return false;
    }
    return true;
  };
  auto await = [&](std::uint64_t id) -> std::optional<json> {
    // Each answer gets a fresh limit; with the default of 8 seconds the three waits can add up to
    // 24.
    auto r = codex_read_response(reader, id, std::chrono::steady_clock::now() + limits.response);
    if (!r) {
      detail = r.error();
      return std::nullopt;
    }
    return std::move(r.value());
  };
  // Called on the spot so that a failing step can return early and still reach the clean-up. Each
  // early return leaves a text in detail; an empty detail is what marks success below.
  [&] {
    if (!send(initialize_request())) return;
    auto init = await(1);
    if (!init) return;
    if (auto e = jsonrpc_error_message(*init)) {
      detail = fmt::format("Codex app-server initialize 失败：{}", *e);
      return;
    }
    // Set before the later steps, so a failure in model/list or thread/start still reports
    // appServerReady as true.
    initialized = true;
    if (!send(initialized_notification())) return;
    if (!send(model_list_request())) return;
    auto list = await(2);
    if (!list) return;
    if (auto e = jsonrpc_error_message(*list)) {
      detail = fmt::format("Codex app-server model/list 失败：{}", *e);
      return;
    }
    if (!send(thread_start_request(utf8_lossy(home.workspace)))) return;
    auto thread = await(3);
    if (!thread) return;
    if (auto e = jsonrpc_error_message(*thread)) {
      detail = fmt::format("Codex app-server 不支持 dynamicTools：{}", *e);
      return;
    }
    auto ptr = json::json_pointer("/result/instructionSources");
    // A non-empty list means the server took instructions from somewhere despite the isolated home
    // and the settings sent, which fails the probe.
    if (thread->contains(ptr) && thread->at(ptr).is_array() && !thread->at(ptr).empty()) {
      detail = "Codex app-server 仍加载了本机或项目规则";
      return;
    }
    models = codex_model_names(*list);
  }();

  // Clean-up, whatever the outcome.
  if (!server.child->known_exit()) server.child->kill();
  // The child is ended and waited for before stderr is collected, because the draining thread
  // finishes only at the end of that stream. The home goes last, as the server works inside it.
  server.child->wait();
  server.child.reset();
  reader.close();
  std::string stderr_text;
  // The wait is bounded because a process started by the server may still hold stderr open; the
  // text then stays empty.
  if (err_future.wait_for(limits.stderr_text) == std::future_status::ready) stderr_text = err_future.get();
  remove_tree(home.root);

  if (detail.empty()) return result(true, check.value(), path, model, true, true, models, nullptr);
  if (auto s = cli_resolver::summarize_stderr_lines(stderr_text)) detail += fmt::format("；Codex stderr：{}", *s);
  return result(true, check.value(), path, model, initialized, false, {}, prefix + detail);
}

}  // namespace kavi::codex_cli
