// Whether the Codex program can serve as a model provider: its version, then a short JSON-RPC
// exchange with a throw-away app-server in a home of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "runtime/line_reader.hpp"

namespace kavi::codex_cli {

struct ProbeLimits {
  std::chrono::milliseconds version{3000};
  std::chrono::milliseconds response{8000};
  std::chrono::milliseconds stderr_text{1000};
};

// CodexDetectResult with its members in their fixed order.
nlohmann::ordered_json codex_probe(const ProbeLimits& limits = {});

std::optional<std::string> read_codex_default_model(const std::optional<std::string>& home);

// The four messages the probe sends, as the exact lines written (with the line feed).
std::string probe_request_line(const nlohmann::json& message);
nlohmann::json initialize_request();
nlohmann::json initialized_notification();
nlohmann::json model_list_request();
nlohmann::json thread_start_request(const std::string& cwd);

// The first object whose "id" is the non-negative integer `id`; a failure when the stream ends,
// breaks, times out or is not UTF-8 first.
Result<nlohmann::json> codex_read_response(runtime::LineReader& reader, std::uint64_t id, std::optional<runtime::Deadline> deadline);

std::optional<std::string> jsonrpc_error_message(const nlohmann::json& response);
std::vector<std::string> codex_model_names(const nlohmann::json& response);

}  // namespace kavi::codex_cli
