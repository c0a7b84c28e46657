// The small pieces the Cursor commands share: the workspace-trust arguments, the test that tells
// a login problem from other failures, the reading of `agent about --format json`, and the four
// answer records with their fixed key order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavi::cursor_cli {

struct CursorAboutInfo {
  std::string version;  // never empty
  std::optional<std::string> latest_status;
  std::optional<std::string> latest_version;
};

struct CursorProxyStatus {
  bool healthy = false;
  std::string base_url;
  bool managed = false;
  std::optional<std::string> error;
};

struct CursorDetectResult {
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> path;
  // The command reports no model; the key stays for the page's record shape.
  std::optional<std::string> error;
};

struct CursorAboutResult {
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> latest_status;
  std::optional<std::string> latest_version;
  std::optional<std::string> path;
  std::optional<std::string> error;
};

struct CursorUpdateResult {
  bool ok = false;
  std::optional<std::string> version;
  std::string output;
  std::optional<std::string> error;
};

// "--trust", "--workspace", {folder}, "--mode", "ask", "--output-format", "text", "-p", "ok".
std::vector<std::string> cursor_trust_args(const std::string& workspace);

// True when the ASCII-lower-cased text names one of the agent's login failures.
bool is_cursor_auth_error(std::string_view text);

// The object between the first "{" and the last "}" of the output, when it has a usable
// "cliVersion".
std::optional<CursorAboutInfo> parse_cursor_about(std::string_view output);

// The records as the commands answer them, members in their documented order.
nlohmann::ordered_json cursor_proxy_status_json(const CursorProxyStatus& r);
nlohmann::ordered_json cursor_cli_detect_json(const CursorDetectResult& r);
nlohmann::ordered_json cursor_cli_about_json(const CursorAboutResult& r);
nlohmann::ordered_json cursor_cli_update_json(const CursorUpdateResult& r);

}  // namespace kavi::cursor_cli
