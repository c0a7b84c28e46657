// The agent's model catalogue, held at three levels: a memo for the life of the process, a cache
// file that stays fresh for six hours, and the live `agent acp` exchange when neither has a list;
// and the command that records the model the agent is to use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/cursor_cli/acp_client.hpp"
#include "platform/result.hpp"

namespace kavi::cursor_cli {

inline constexpr std::int64_t kAcpCacheFreshMs = 21600000;  // six hours
inline constexpr const char* kAcpCacheFile = "kavi-acp-models.json";

struct AcpModelsCacheFile {
  std::uint64_t fetched_at_ms = 0;
  std::vector<AcpCatalogModel> models;
};

// Milliseconds since the Unix epoch (0 for a clock before it).
std::uint64_t now_unix_ms();

// The cache file's text read strictly: one object with a non-negative integer "fetched_at_ms" and
// a "models" array of records ({"name", "modelId"} strings, or a two-string array); other members
// ignored; a member given twice, a wrong type or anything but white space after the object makes
// the whole text unreadable.
std::optional<AcpModelsCacheFile> parse_acp_models_cache(std::string_view text);

// The cached list when the file is readable, its list not empty and at most six hours old at
// `now_ms` (a time stamp ahead of now counts as age 0).
std::optional<std::vector<AcpCatalogModel>> read_acp_models_cache(const std::string& agent_dir,
                                                                   std::optional<std::uint64_t> now_ms = std::nullopt);

// The file's text for a list: pretty, two spaces, "fetched_at_ms" first, no final line feed.
std::string acp_models_cache_text(const AcpModelsCacheFile& file);
// Writes a non-empty list with the current time; failures are ignored.
void write_acp_models_cache(const std::string& agent_dir, const std::vector<AcpCatalogModel>& models);

std::optional<std::vector<AcpCatalogModel>> acp_models_memo_get();
void acp_models_memo_set(const std::vector<AcpCatalogModel>& models);
// For tests of a fresh process.
void acp_models_memo_clear_for_test();

// The catalogue: memo, else a fresh cache, else the live exchange under one `limit` (the child
// ended on every way out).
Result<std::vector<AcpCatalogModel>> cursor_cli_acp_models(std::chrono::milliseconds limit = std::chrono::seconds(30));

nlohmann::ordered_json acp_models_json(const std::vector<AcpCatalogModel>& models);

Result<Unit> cursor_cli_apply_acp_model(const std::string& model, const std::optional<std::string>& cli_model,
                                        std::optional<bool> fast, const std::optional<std::string>& effort);

}  // namespace kavi::cursor_cli
