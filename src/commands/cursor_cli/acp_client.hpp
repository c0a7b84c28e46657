// The Agent Client Protocol exchange with `agent acp` that reads the agent's model catalogue:
// "initialize", "authenticate" when no credential is known, then "session/new", each request one
// compact JSON line with its keys sorted, each answer found by its id among whatever else the
// agent prints. One authentication retry when a signed-in session is refused for a login.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "runtime/line_reader.hpp"

namespace kavi::cursor_cli {

struct AcpCatalogModel {
  std::string name;
  std::string modelId;
  bool operator==(const AcpCatalogModel&) const = default;
};

// One entry of the agent's model list: a non-blank string "modelId" (trimmed); the name is the
// trimmed "name" when not blank, else the model id.
std::optional<AcpCatalogModel> read_acp_catalog_model(const nlohmann::json& entry);

// The id of a received message: a non-negative integer, or a text of decimal digits with an
// optional leading "+", that fits 64 bits.
std::optional<std::uint64_t> jsonrpc_message_id(const nlohmann::json& message);

// The line written for one request (with its line feed). Throws nlohmann's exception when the
// params cannot be encoded.
std::string acp_request_line(std::uint64_t id, const std::string& method, const nlohmann::json& params);

// What the catalogue exchange reads of the agent: one line at most, and all lines together. The
// catalogue itself is a few kilobytes; an agent past either ceiling is ended.
inline constexpr std::size_t kAcpLineCeiling = 4u << 20;     // 4 MiB
inline constexpr std::size_t kAcpOutputCeiling = 16u << 20;  // 16 MiB

// The text of an exchange abandoned at the caller's deadline.
inline constexpr const char* kAcpTimedOut = "agent acp session/new timed out";

// Reads are bounded by `deadline` when one is given (then failing with kAcpTimedOut); the
// exchange itself has no limit.
class AcpSession {
 public:
  AcpSession(runtime::PipeWriter& input, runtime::LineReader& reader,
             std::optional<runtime::Deadline> deadline = std::nullopt)
      : input_(input), reader_(reader), deadline_(deadline) {}

  Result<Unit> acp_send_request(std::uint64_t id, const std::string& method, const nlohmann::json& params);
  // The whole response message with that id.
  Result<nlohmann::json> acp_read_response(std::uint64_t id);
  Result<Unit> acp_authenticate(std::uint64_t id);
  Result<std::vector<AcpCatalogModel>> acp_new_session(const std::string& workspace, std::uint64_t id);

 private:
  runtime::PipeWriter& input_;
  runtime::LineReader& reader_;
  std::optional<runtime::Deadline> deadline_;
};

// The whole exchange: a non-empty catalogue in the agent's order, or one error text.
Result<std::vector<AcpCatalogModel>> acp_start_session(runtime::PipeWriter& input, runtime::LineReader& reader,
                                                       bool signed_in, const std::string& workspace,
                                                       std::optional<runtime::Deadline> deadline = std::nullopt);

}  // namespace kavi::cursor_cli
