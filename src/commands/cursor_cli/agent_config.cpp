/*
 * Edits the agent's configuration file and pins the chosen model beside it. An edit loads the
 * document, changes single members and writes it back, so members it does not name are carried
 * through. The public functions take the lock once for the whole sequence; the mutex is not
 * recursive, so patch_locked serves callers that already hold it. read_cursor_auth_info only reads
 * and takes no lock.
 */
#include "commands/cursor_cli/agent_config.hpp"

#include <chrono>
#include <filesystem>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli_resolver/cli_resolver.hpp"
#include "commands/cursor_cli/credentials.hpp"
#include "commands/cursor_cli/private_files.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "runtime/child_process.hpp"

namespace kavi::cursor_cli {

namespace fs = std::filesystem;
using json = nlohmann::json;  // members held in a sorted map: written in byte order of their keys

namespace {

constexpr const char* kConfigName = "cli-config.json";
constexpr const char* kPinName = "kavi-acp-model";

json config_template() {
  return json{{"version", 1},
              {"editor", json{{"vimMode", false}}},
              {"permissions", json{{"allow", json::array()}, {"deny", json::array()}}}};
}

// Paths may hold bytes that are not UTF-8, so messages and log lines use this form while file
// calls keep the original.
std::string shown(const std::string& path) { return utf8_lossy(path); }

// The document to edit: the template for a missing file, the object for a good one. A file that
// is there but cannot be read as an object is moved aside first and the edit starts empty.
Result<json> load_for_edit(const std::string& path) {
  struct stat st {};
  // lstat looks at a symbolic link itself, so a dangling link counts as present; it then cannot be
  // read and is moved aside like a damaged file.
  if (::lstat(path.c_str(), &st) != 0) return config_template();
  auto text = read_whole_file(path);
  if (text) {
    // With exceptions off, a syntax error gives a discarded value. Valid JSON that is not an
    // object, such as [], also goes on to be moved aside.
    auto doc = json::parse(*text, nullptr, false);
    if (!doc.is_discarded() && doc.is_object()) return doc;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock()->now().time_since_epoch()).count();
  std::string aside = fmt::format("{}.corrupt-{}", path, ms);
  std::error_code ec;
  fs::rename(path, aside, ec);
  // Stopping here matters: going on would let the later write replace the only copy of the
  // unreadable file.
  if (ec) return fail(fmt::format("Failed to write {}: {}", shown(aside), runtime::os_error_text(ec.value())));
  log_line(fmt::format("[cursor-cli] kept unreadable {} aside as {}", shown(path), shown(aside)));
  return json::object();
}

Result<Unit> write_config(const std::string& path, const json& doc) {
  std::string text;
  try {
    text = doc.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return fail(fmt::format("Failed to serialize {}: {}", shown(path), e.what()));
  }
  // The patch runs before every proxy request; a file that already reads so is left alone, which
  // keeps the reuse path free of disk writes.
  if (auto current = read_whole_file(path); current && *current == text) return Unit{};
  auto w = write_private_file(path, text);
  if (!w) return fail(fmt::format("Failed to write {}: {}", shown(path), w.error()));
  return Unit{};
}

// The patch itself; the caller holds the lock.
Result<std::string> patch_locked(const std::string& agent_dir) {
  std::string path = agent_dir + "/" + kConfigName;
  auto doc = load_for_edit(path);
  if (!doc) return fail(doc.error());
  doc.value()["disableAutoUpdate"] = true;
  auto w = write_config(path, doc.value());
  if (!w) return fail(w.error());
  return path;
}

}  // namespace

std::mutex& cursor_config_lock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

Result<CursorDirs> cursor_proxy_dirs() {
  auto home = cli_resolver::home_dir();
  if (!home) return fail("Cannot resolve home directory for cursor-api-proxy");
  std::string root = *home + "/.cursor-api-proxy";
  CursorDirs dirs{root + "/kavi-agent", root + "/kavi-workspace"};
  for (const auto& dir : {dirs.agent, dirs.workspace}) {
    auto made = make_private_dir(dir);
    if (!made) return fail(fmt::format("Failed to create {}: {}", shown(dir), made.error()));
  }
  return dirs;
}

Result<std::string> patch_cursor_cli_config(const std::string& agent_dir) {
  std::lock_guard lk(cursor_config_lock());
  return patch_locked(agent_dir);
}

Result<Unit> write_cursor_model_selection(const std::string& agent_dir, const std::string& model,
                                          std::optional<bool> fast, const std::optional<std::string>& effort,
                                          const std::optional<std::string>& cli_model) {
  std::string id = cli_resolver::trim_ws(model);
  // Checked before the lock and the first write, so a blank id leaves both files untouched.
  if (id.empty()) return fail("ACP model id is empty");
  std::lock_guard lk(cursor_config_lock());
  auto patched = patch_locked(agent_dir);
  if (!patched) return fail(patched.error());
  const std::string& path = patched.value();
  // Reads back the file patch_locked has just checked or written, so the model is added to a
  // document that already has the update switch set.
  auto loaded = load_for_edit(path);
  if (!loaded) return fail(loaded.error());
  json& doc = loaded.value();

  // Effort " high " and fast false give [{"id": "effort", "value": "high"}, {"id": "fast",
  // "value": "false"}]. Values are strings, not booleans, and an absent `fast` adds no entry,
  // unlike false.
  json parameters = json::array();
  if (effort) {
    auto e = cli_resolver::trim_ws(*effort);
    if (!e.empty()) parameters.push_back(json{{"id", "effort"}, {"value", e}});
  }
  if (fast) parameters.push_back(json{{"id", "fast"}, {"value", *fast ? "true" : "false"}});
  doc["selectedModel"] = json{{"modelId", id}, {"parameters", std::move(parameters)}};
  // An existing "model" object keeps its other members; a missing one or another type is replaced
  // whole, as "selectedModel" is each time.
  auto m = doc.find("model");
  if (m != doc.end() && m->is_object()) {
    (*m)["modelId"] = id;
    (*m)["displayModelId"] = id;
  } else {
    doc["model"] = json{{"modelId", id}, {"displayModelId", id}};
  }
  doc["hasChangedDefaultModel"] = true;
  auto w = write_config(path, doc);
  if (!w) return fail(w.error());

  std::string pinned = cli_model ? cli_resolver::trim_ws(*cli_model) : std::string();
  // These names stand for no particular model, so the pin falls back to the id: "auto" with id
  // "m-1" pins "m-1", while "m-1-fast" is pinned as given.
  if (pinned.empty() || pinned == "auto" || pinned == "default") pinned = id;
  std::string pin_path = agent_dir + "/" + kPinName;
  auto pw = write_private_file(pin_path, pinned);
  // The configuration has been written by now, so this failure means that it holds the new model
  // while the pin was not updated.
  if (!pw) return fail(fmt::format("Failed to write {}: {}", shown(pin_path), pw.error()));
  return Unit{};
}

bool read_cursor_auth_info(const std::string& agent_dir) {
  auto program = program_environment();
  if (first_nonempty_env({"CURSOR_API_KEY"}, program)) return true;
  if (find_cursor_api_key(program)) return true;
  auto text = read_whole_file(agent_dir + "/" + kConfigName);
  if (!text) return false;
  auto doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || doc.empty()) return false;
  auto info = doc.find("authInfo");
  if (info == doc.end() || !info->is_object()) return false;
  // "authId" decides alone whenever it is present: if it is blank or not a string the answer is
  // false, even beside a usable "email".
  auto candidate = info->contains("authId") ? info->find("authId") : info->find("email");
  if (candidate == info->end() || !candidate->is_string()) return false;
  return !cli_resolver::is_blank(candidate->get<std::string>());
}

}  // namespace kavi::cursor_cli
