/*
 * Collects a key, a store setting and a token from the program's environment and writes them into
 * the environment of an agent child. The environment is asked first for each; the key then falls
 * back to the shell start-up files and to a JSON login file, the store setting to the start-up
 * files and a fixed default, and the token has no fallback. Blank values count as absent at every
 * step, so the search moves on. The overloads without an environment argument take a new snapshot
 * on each call.
 */
#include "commands/cursor_cli/credentials.hpp"

#include "cli_resolver/cli_resolver.hpp"
#include "cli_resolver/redact.hpp"
#include "commands/cursor_cli/private_files.hpp"
#include "platform/utf8.hpp"
#include "proxy/proxy_value.hpp"

#include <nlohmann/json.hpp>

namespace kavi::cursor_cli {

using cli_resolver::trim_ws;

runtime::Environment program_environment() { return runtime::Environment::from_entries(proxy::environment_snapshot()); }

const std::vector<std::string>& shell_startup_files() {
  static const std::vector<std::string> files = {".zshrc", ".zprofile", ".bashrc", ".bash_profile", ".profile"};
  return files;
}

std::optional<std::string> first_nonempty_env(const std::vector<std::string>& names, const runtime::Environment& program) {
  for (const auto& name : names) {
    auto v = program.get(name);
    // An unusable value does not end the search: with A set to blanks and B to " x ", asking for A
    // then B gives "x".
    if (!v || !is_valid_utf8(*v)) continue;
    auto t = trim_ws(*v);
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

std::optional<std::string> first_nonempty_env(const std::vector<std::string>& names) {
  return first_nonempty_env(names, program_environment());
}

namespace {

bool is_quote(char c) { return c == '"' || c == '\''; }

// Drops runs of either quote character from each end without matching them in pairs, so "'abc" in
// mixed quotes still gives abc. A value made only of quotes becomes empty, because the second loop
// stops where the first one ended.
std::string strip_quotes(std::string v) {
  std::size_t a = 0, b = v.size();
  while (a < b && is_quote(v[a])) ++a;
  while (b > a && is_quote(v[b - 1])) --b;
  return v.substr(a, b - a);
}

}  // namespace

std::optional<std::string> read_shell_export_text(const std::string& text, const std::string& name) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Without a further newline, start moves past text.size() and ends the loop, so a last line
    // lacking its newline is still examined once.
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = trim_ws(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.size() >= 7 && line.compare(0, 7, "export ") == 0) line = trim_ws(line.substr(7));
    // The size test keeps line[name.size()] in range. The equals sign must follow the name at
    // once: looking for KEY skips both KEY2=a and KEY =a.
    if (line.size() <= name.size() || line.compare(0, name.size(), name) != 0 || line[name.size()] != '=') continue;
    // Trimmed on both sides of the quote removal: the inner trim exposes the quotes, the outer one
    // drops blanks that stood inside them, so " abc " in quotes gives abc.
    auto value = trim_ws(strip_quotes(trim_ws(line.substr(name.size() + 1))));
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> export_from_home(const std::string& home, const std::string& file, const std::string& name) {
  auto text = read_file_inside_home(home, home + "/" + file);
  if (!text) return std::nullopt;
  return read_shell_export_text(*text, name);
}

// A value in an earlier file hides those in later ones; a file that is missing, unreadable or
// outside home is passed over.
std::optional<std::string> export_from_startup_files(const std::string& home, const std::string& name) {
  for (const auto& f : shell_startup_files())
    if (auto v = export_from_home(home, f, name)) return v;
  return std::nullopt;
}

}  // namespace

// Unlike the home-bound lookups, this reads the given path wherever it lies.
std::optional<std::string> read_shell_export(const std::string& file, const std::string& name) {
  auto text = read_whole_file(file);
  if (!text) return std::nullopt;
  return read_shell_export_text(*text, name);
}

// Does not consult CURSOR_API_KEY in `program` itself; cursor_credentials_env does that before
// calling here. `program` only supplies the home folder, and without one nothing is searched.
std::optional<std::string> find_cursor_api_key(const runtime::Environment& program) {
  auto home = cli_resolver::home_dir(program);
  if (!home) return std::nullopt;
  if (auto v = export_from_startup_files(*home, "CURSOR_API_KEY")) return v;
  auto text = read_file_inside_home(*home, *home + "/.cursor/auth.json");
  if (!text) return std::nullopt;
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // test treats like a missing key.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("apiKey");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  auto key = trim_ws(it->get<std::string>());
  if (key.empty()) return std::nullopt;
  return key;
}

std::optional<std::string> find_cursor_api_key() { return find_cursor_api_key(program_environment()); }

void cursor_credentials_env(runtime::Environment& child, const runtime::Environment& program) {
  auto key = first_nonempty_env({"CURSOR_API_KEY"}, program);
  if (!key) key = find_cursor_api_key(program);
  // When no key is found, whatever the child's environment already holds under this name is left
  // alone; the token below behaves the same way.
  if (key) child.set("CURSOR_API_KEY", *key);

  auto store = first_nonempty_env({"AGENT_CLI_CREDENTIAL_STORE"}, program);
  if (!store) {
    if (auto home = cli_resolver::home_dir(program)) store = export_from_startup_files(*home, "AGENT_CLI_CREDENTIAL_STORE");
  }
  child.set("AGENT_CLI_CREDENTIAL_STORE", store.value_or("file"));

  auto token = first_nonempty_env({"CURSOR_AUTH_TOKEN"}, program);
  if (token) child.set("CURSOR_AUTH_TOKEN", *token);
  // What the child is handed it may print back: the redaction hides these by value from now on.
  std::vector<std::string> secrets;
  if (key) secrets.push_back(*key);
  if (token) secrets.push_back(*token);
  cli_resolver::set_known_secrets("cursor-credentials", secrets);

  // The agent talks to its service directly; NO_PROXY stays as the common environment set it.
  for (const char* key : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) cli_resolver::set_env_both_cases(child, key, std::nullopt);
}

void cursor_credentials_env(runtime::Environment& child) { cursor_credentials_env(child, program_environment()); }

}  // namespace kavi::cursor_cli
