/*
 * Runs one agent child per conversation turn and relays its output to the page as events. Incoming
 * JSON is read into messages, these become turns and then input lines, and the spawn writes them
 * to the child's stdin while a detached thread reads its stdout. Spawn, kill and that thread share
 * the registry of running children: whoever moves a child out of it under the lock becomes its
 * owner and ends or reaps it with the lock released. The turn number stored beside each child
 * keeps an old thread from touching a newer child under the same stream id. Detection is separate
 * and only looks at the settings file and the installed program.
 */
#include "commands/claude_cli/claude_bridge.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "cli_resolver/agent_process.hpp"
#include "cli_resolver/cli_resolver.hpp"
#include "cli_resolver/redact.hpp"
#include "cli_resolver/version_run.hpp"
#include "lib/events.hpp"
#include "lib/ipc.hpp"
#include "lib/state_registry.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "runtime/line_reader.hpp"

namespace kavi {

namespace {
const char* kContentMismatch = "data did not match any variant of untagged enum ClaudeContent";

// Gives nullopt for any shape that is not a complete text or image block, which the message reader
// turns into its mismatch error. Extra keys in a block are ignored.
std::optional<claude_cli::ClaudeContentBlock> read_block(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto type = v.find("type");
  if (type == v.end() || !type->is_string()) return std::nullopt;
  // Returns a pointer into `v` rather than a copy, so it may be used only while `v` lives; null
  // stands for both a missing key and a value that is not a string.
  auto str = [&](const char* key) -> const std::string* {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
  };
  if (*type == "text") {
    auto t = str("text");
    if (!t) return std::nullopt;
    return claude_cli::TextBlock{*t};
  }
  if (*type == "image") {
    auto m = str("mediaType");
    auto d = str("dataBase64");
    if (!m || !d) return std::nullopt;
    return claude_cli::ImageBlock{*m, *d};
  }
  return std::nullopt;
}
}  // namespace

// Unknown keys are skipped, and missing ones are reported only after the whole object has been
// walked. One bad block rejects the whole message, so no partly read conversation gets through.
claude_cli::ClaudeMessage Reader<claude_cli::ClaudeMessage>::read(const json& v) {
  if (!v.is_object()) fail_invalid_type(v, "struct ClaudeMessage");
  claude_cli::ClaudeMessage m;
  bool has_role = false, has_content = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "role") {
      m.role = Reader<std::string>::read(it.value());
      has_role = true;
    } else if (it.key() == "content") {
      const json& c = it.value();
      if (c.is_string()) {
        m.content = c.get<std::string>();
      } else if (c.is_array()) {
        std::vector<claude_cli::ClaudeContentBlock> blocks;
        for (const auto& b : c) {
          auto blk = read_block(b);
          if (!blk) throw ReadError(kContentMismatch);
          blocks.push_back(std::move(*blk));
        }
        m.content = std::move(blocks);
      } else {
        throw ReadError(kContentMismatch);
      }
      has_content = true;
    }
  }
  if (!has_role) fail_missing_field("role");
  if (!has_content) fail_missing_field("content");
  return m;
}

}  // namespace kavi

namespace kavi::claude_cli {

std::shared_ptr<ClaudeStreamRegistry> stream_registry() {
  auto r = states().get<ClaudeStreamRegistry>();
  // Goes on with the object that manage returns, not with the one just made, so that callers work
  // on the registered instance.
  if (!r) r = states().manage(std::make_shared<ClaudeStreamRegistry>());
  return r;
}

// Flags and their values are separate list elements, so a value must directly follow its flag when
// this list is edited. A blank model adds no --model at all.
std::vector<std::string> claude_cli_args(const std::string& model, bool isolate) {
  std::vector<std::string> a = {"-p", "--output-format", "stream-json", "--input-format", "stream-json", "--verbose"};
  if (isolate) {
    for (const char* s : {"--setting-sources", "project", "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})",
                          "--disable-slash-commands", "--tools", "", "--no-session-persistence",
                          "--prompt-suggestions", "false"})
      a.emplace_back(s);
  }
  if (!cli_resolver::is_blank(model)) {
    a.emplace_back("--model");
    a.push_back(model);
  }
  return a;
}

namespace {
json text_block(const std::string& text) { return json{{"text", text}, {"type", "text"}}; }
}  // namespace

// Works in two passes, because a system message may stand anywhere in the list. The first joins
// all system texts; the second builds the turns and puts that text in front of the first user
// turn. System "A" and "B" with user "hi" give one user turn with the blocks "A\n\nB\n\n" and
// "hi".
std::vector<Turn> claude_turns_json(const std::vector<ClaudeMessage>& messages) {
  std::string system;
  bool first_system = true;
  for (const auto& m : messages) {
    if (m.role != "system") continue;
    std::string text;
    if (auto s = std::get_if<std::string>(&m.content)) {
      text = *s;
    } else {
      for (const auto& b : std::get<std::vector<ClaudeContentBlock>>(m.content))
        if (auto t = std::get_if<TextBlock>(&b)) text += t->text;
    }
    // A flag rather than a test for empty text: an empty first system message still counts, so ""
    // and "B" join to "\n\nB".
    if (!first_system) system += "\n\n";
    system += text;
    first_system = false;
  }
  std::vector<Turn> turns;
  bool system_placed = false;
  for (const auto& m : messages) {
    // System messages were gathered above and other roles are dropped, so a list of system
    // messages alone ends in the error below.
    if (m.role != "user" && m.role != "assistant") continue;
    Turn t{m.role, json::array()};
    if (!system.empty() && !system_placed && m.role == "user") {
      t.blocks.push_back(text_block(system + "\n\n"));
      system_placed = true;
    }
    if (auto s = std::get_if<std::string>(&m.content)) {
      t.blocks.push_back(text_block(*s));
    } else {
      for (const auto& b : std::get<std::vector<ClaudeContentBlock>>(m.content)) {
        if (auto tb = std::get_if<TextBlock>(&b)) {
          t.blocks.push_back(text_block(tb->text));
        } else {
          const auto& ib = std::get<ImageBlock>(b);
          t.blocks.push_back(json{
              {"source", json{{"data", ib.data_base64}, {"media_type", ib.media_type}, {"type", "base64"}}},
              {"type", "image"}});
        }
      }
    }
    turns.push_back(std::move(t));
  }
  if (turns.empty()) throw CommandError("No user/assistant messages to send to claude CLI");
  return turns;
}

std::string claude_input_lines(const std::vector<Turn>& turns) {
  std::string out;
  for (const auto& t : turns) {
    // nlohmann's object keeps its keys sorted, which is the byte order the agent is fed in.
    json line{{"message", json{{"content", t.blocks}, {"role", t.role}}}, {"type", t.role}};
    // Compact output escapes line breaks inside strings, so the '\n' added next is the only one
    // and ends exactly one message. The replace handler puts U+FFFD for invalid UTF-8, where the
    // default would throw.
    out += line.dump(-1, ' ', false, json::error_handler_t::replace);
    out += '\n';
  }
  return out;
}

namespace {

// Also called on a detached thread, where an exception that escaped would terminate the whole
// program.
void emit_quietly(const std::string& name, const json& payload) {
  try {
    events().emit(name, payload);
  } catch (...) {
    // A listener that fails must not end the turn.
  }
}

// Body of a turn's detached thread: relays stdout until it ends, collects the child, then sends
// the done event last. It holds the registry by shared pointer, so the registry outlives the turn.
void stdout_pump(runtime::Fd out, runtime::Fd err, std::string id, std::uint64_t own,
                 std::shared_ptr<ClaudeStreamRegistry> registry) {
  std::string collected;
  // stderr needs a reader of its own: a child that filled that pipe while only stdout was being
  // read would stall. The thread writes `collected` by reference, so the string must not be read
  // before the join.
  std::thread err_thread([&collected, fd = std::move(err)]() mutable { collected = cli_resolver::pump_error_output(std::move(fd), "claude-cli stderr"); });
  runtime::LineReader reader(std::move(out));
  const std::string line_event = fmt::format("claude-cli:{}", id);
  for (;;) {
    auto r = reader.next();
    if (r.status == runtime::LineReader::Status::End) break;
    if (r.status == runtime::LineReader::Status::Failed) {
      log_line(fmt::format("[claude-cli stdout] read error: {}", r.error));
      break;
    }
    if (!is_valid_utf8(r.line)) {
      log_line("[claude-cli stdout] read error: stream did not contain valid UTF-8");
      break;
    }
    // The line goes out as a JSON string, unparsed; the listener has to parse it.
    emit_quietly(line_event, json(r.line));
  }
  // Nobody reads any more: a child still writing must see a closed pipe, not block forever
  // while we wait for it below.
  reader.close();

  std::unique_ptr<runtime::Child> child;
  {
    std::lock_guard lk(registry->mu);
    auto it = registry->children.find(id);
    // Only our own child: a turn that replaced ours under the same id keeps running.
    if (it != registry->children.end() && it->second.turn == own) {
      child = std::move(it->second.child);
      registry->children.erase(it);
    }
  }
  // Stays null when kill, a failed write or a newer turn has already taken the child, or when wait
  // yields no code.
  json code = nullptr;
  if (child) {
    if (auto c = child->wait()) code = *c;
    child.reset();
  }
  // After this join `collected` is complete and can go into the payload.
  err_thread.join();
  emit_quietly(fmt::format("claude-cli:{}:done", id), json{{"code", code}, {"stderr", collected}});
}

}  // namespace

void claude_cli_spawn(const std::string& stream_id, const std::string& model,
                      const std::vector<ClaudeMessage>& messages, bool isolate) {
  // Messages and program are checked before anything is started, so an error here leaves no child
  // and no registry entry behind, and a turn already running under this id goes on.
  auto turns = claude_turns_json(messages);
  std::string input = claude_input_lines(turns);

  auto program = cli_resolver::resolve_claude_program();
  if (!program) throw CommandError(program.error());

  runtime::Command cmd;
  cmd.program = program.value();
  cmd.args = claude_cli_args(model, isolate);
  cmd.env = cli_resolver::agent_environment();
  auto spawned = cli_resolver::spawn_with_pipes(
      std::move(cmd), {"Failed to spawn claude: {}", "Missing stdin handle", "Missing stdout handle", "Missing stderr handle"});
  if (!spawned) throw CommandError(spawned.error());
  auto& pipes = spawned.value();
  std::unique_ptr<runtime::Child> child = std::move(pipes.child);
  runtime::Fd in = std::move(pipes.in);
  runtime::Fd out = std::move(pipes.out);
  runtime::Fd err = std::move(pipes.err);

  // The readers start before the conversation is written: an agent that answers while it is
  // still being fed would otherwise fill its output pipe and both sides would wait forever.
  auto registry = stream_registry();
  std::uint64_t own = 0;
  std::unique_ptr<runtime::Child> replaced;
  {
    std::lock_guard lk(registry->mu);
    own = registry->next_turn++;
    auto& slot = registry->children[stream_id];
    // Moved out under the lock but destroyed after it, so that other turns need not wait for the
    // old child's end. Storing the new number in the same locked step makes the old turn's thread
    // see that the entry is no longer its own.
    replaced = std::move(slot.child);
    slot.turn = own;
    slot.child = std::move(child);
  }
  replaced.reset();  // kills the earlier turn under this id
  std::thread(stdout_pump, std::move(out), std::move(err), stream_id, own, registry).detach();

  runtime::PipeWriter writer(std::move(in));
  // Does not return: it drops this turn's child if the entry is still ours, then throws. The
  // reading thread is already running, finds no entry and still sends the done event, with a null
  // code.
  auto fail = [&](const std::string& message) {
    std::unique_ptr<runtime::Child> mine;
    {
      std::lock_guard lk(registry->mu);
      auto it = registry->children.find(stream_id);
      if (it != registry->children.end() && it->second.turn == own) {
        mine = std::move(it->second.child);
        registry->children.erase(it);
      }
    }
    mine.reset();
    throw CommandError(message);
  };
  if (auto written = writer.write_all(input); !written)
    fail(fmt::format("Failed to write to claude stdin: {}", written.error()));
  // End of input tells the agent that no further turn follows.
  writer.close();
}

// An unknown id, such as a turn that has already finished, is ignored. The done event still comes
// from the reading thread, once the output closes.
void claude_cli_kill(const std::string& stream_id) {
  auto registry = stream_registry();
  std::unique_ptr<runtime::Child> child;
  {
    std::lock_guard lk(registry->mu);
    auto it = registry->children.find(stream_id);
    if (it == registry->children.end()) return;
    child = std::move(it->second.child);
    registry->children.erase(it);
  }
  if (child) child->kill();
  child.reset();
}

// A missing home, an unreadable file, broken JSON and a blank or non-string model all give
// nullopt, so the caller sees only "no default model".
std::optional<std::string> read_claude_default_model(const std::optional<std::string>& home) {
  if (!home) return std::nullopt;
  std::ifstream f(*home + "/.claude/settings.json", std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  // With exceptions switched off, a syntax error comes back as a discarded value, which the next
  // line tests.
  json doc = json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("model");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  auto t = cli_resolver::trim_ws(it->get<std::string>());
  if (t.empty()) return std::nullopt;
  return t;
}

// Both branches fill the same five keys in the same order, which ordered_json keeps as inserted.
// The model is reported even when no program is found.
nlohmann::ordered_json claude_cli_detect() {
  nlohmann::ordered_json r;
  auto model = read_claude_default_model(cli_resolver::home_dir());
  auto model_json = model ? nlohmann::ordered_json(*model) : nlohmann::ordered_json(nullptr);
  auto program = cli_resolver::resolve_claude_program();
  if (!program) {
    r["installed"] = false;
    r["version"] = nullptr;
    r["path"] = nullptr;
    r["model"] = model_json;
    r["error"] = program.error();
    return r;
  }
  auto path = utf8_lossy(program.value());
  auto check = cli_resolver::run_version_check("claude", program.value());
  // Being found is not enough: the version run must succeed too. If it fails, the path is still
  // reported, together with the error.
  r["installed"] = check.ok();
  r["version"] = check ? nlohmann::ordered_json(check.value()) : nlohmann::ordered_json(nullptr);
  r["path"] = path;
  r["model"] = model_json;
  r["error"] = check ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(check.error());
  return r;
}

}  // namespace kavi::claude_cli
