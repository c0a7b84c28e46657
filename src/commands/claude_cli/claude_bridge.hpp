// Conversation turns through the local Claude Code agent: one child per turn, its output lines
// relayed as events, its end reported once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/json_read.hpp"
#include "runtime/child_process.hpp"

namespace kavi::claude_cli {

using json = nlohmann::json;

struct TextBlock {
  std::string text;
};
struct ImageBlock {
  std::string media_type;
  std::string data_base64;
};
using ClaudeContentBlock = std::variant<TextBlock, ImageBlock>;
// A plain string, or a list of blocks.
using ClaudeContent = std::variant<std::string, std::vector<ClaudeContentBlock>>;

struct ClaudeMessage {
  std::string role;
  ClaudeContent content;
};

// Running turns by stream id. Dropping an entry (or the registry) kills that child.
struct ClaudeStreamRegistry {
  struct Entry {
    std::uint64_t turn = 0;  // tells a turn from a later one under the same id
    std::unique_ptr<runtime::Child> child;
  };
  std::mutex mu;
  std::map<std::string, Entry> children;
  std::uint64_t next_turn = 1;
};
std::shared_ptr<ClaudeStreamRegistry> stream_registry();

std::vector<std::string> claude_cli_args(const std::string& model, bool isolate);

struct Turn {
  std::string role;
  json blocks;  // array
};
// Fails (CommandError) when no user or assistant message is left.
std::vector<Turn> claude_turns_json(const std::vector<ClaudeMessage>& messages);
// The bytes written to the agent: one compact line per turn, keys in byte order.
std::string claude_input_lines(const std::vector<Turn>& turns);

// The commands' bodies. Spawn throws CommandError with the message the page sees.
void claude_cli_spawn(const std::string& stream_id, const std::string& model,
                      const std::vector<ClaudeMessage>& messages, bool isolate);
void claude_cli_kill(const std::string& stream_id);

std::optional<std::string> read_claude_default_model(const std::optional<std::string>& home);
// ClaudeDetectResult with its members in their fixed order.
nlohmann::ordered_json claude_cli_detect();

}  // namespace kavi::claude_cli

namespace kavi {
template <>
struct Reader<claude_cli::ClaudeMessage> {
  static claude_cli::ClaudeMessage read(const json& v);
};
}  // namespace kavi
