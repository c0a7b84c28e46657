/*
 * Holds the text handling and the answer records of the Cursor commands. Two functions interpret
 * what the agent printed, one looking for login failures and one reading its version report, and
 * the JSON builders turn finished results into ordered objects. An absent optional text is written
 * as null instead of being left out, so a record has the same keys on success and on failure.
 */
#include "commands/cursor_cli/records.hpp"

#include "cli_resolver/cli_resolver.hpp"
#include "platform/utf8.hpp"

namespace kavi::cursor_cli {

using ojson = nlohmann::ordered_json;

namespace {

ojson text_or_null(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

// A JSON string that is not blank, trimmed.
std::optional<std::string> nonblank_text(const nlohmann::json& obj, const char* key) {
  // A missing key, a value of another type and a blank text all count as absent, so callers have
  // one case to handle.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  auto t = cli_resolver::trim_ws(it->get<std::string>());
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::vector<std::string> cursor_trust_args(const std::string& workspace) {
  return {"--trust", "--workspace", utf8_lossy(workspace), "--mode", "ask", "--output-format", "text", "-p", "ok"};
}

bool is_cursor_auth_error(std::string_view text) {
  std::string lower(text);
  // Only ASCII letters are changed, whatever the locale. The markers below must therefore be
  // written in lower case, or they could never match.
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view marker : {"authentication required", "not authenticated", "unauthorized", "cursor_login",
                                  "please run 'agent login'"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::optional<CursorAboutInfo> parse_cursor_about(std::string_view output) {
  // Text around the object is tolerated: from `note {"cliVersion":"1.2"} done` only the part in
  // braces is parsed. A stray brace outside the object widens the span, and the parse then fails.
  auto open = output.find('{');
  auto close = output.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto span = cli_resolver::trim_ws(output.substr(open, close - open + 1));
  // With exceptions switched off, malformed JSON comes back as a discarded value, which is turned
  // into "no answer" below.
  auto doc = nlohmann::json::parse(span, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto version = nonblank_text(doc, "cliVersion");
  if (!version) return std::nullopt;
  return CursorAboutInfo{*version, nonblank_text(doc, "latestStatus"), nonblank_text(doc, "latestVersion")};
}

ojson cursor_proxy_status_json(const CursorProxyStatus& r) {
  ojson o = ojson::object();
  o["healthy"] = r.healthy;
  o["base_url"] = r.base_url;
  o["managed"] = r.managed;
  o["error"] = text_or_null(r.error);
  return o;
}

ojson cursor_cli_detect_json(const CursorDetectResult& r) {
  ojson o = ojson::object();
  o["installed"] = r.installed;
  o["version"] = text_or_null(r.version);
  o["path"] = text_or_null(r.path);
  o["model"] = nullptr;
  o["error"] = text_or_null(r.error);
  return o;
}

ojson cursor_cli_about_json(const CursorAboutResult& r) {
  ojson o = ojson::object();
  o["installed"] = r.installed;
  o["version"] = text_or_null(r.version);
  o["latest_status"] = text_or_null(r.latest_status);
  o["latest_version"] = text_or_null(r.latest_version);
  o["path"] = text_or_null(r.path);
  o["error"] = text_or_null(r.error);
  return o;
}

ojson cursor_cli_update_json(const CursorUpdateResult& r) {
  ojson o = ojson::object();
  o["ok"] = r.ok;
  o["version"] = text_or_null(r.version);
  o["output"] = r.output;
  o["error"] = text_or_null(r.error);
  return o;
}

}  // namespace kavi::cursor_cli
