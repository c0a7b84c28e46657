/*
 * Finds out which models the agent offers, asking the cheapest source first: the process memo,
 * then the cache file, then a short-lived `agent acp` child. An answer from a lower level is
 * copied into the ones above it, so a live list reaches both memo and file, and a cached one
 * reaches the memo. The six-hour limit is checked only when the file is read; a list already in
 * the memo is served whatever its age until it is set again or cleared. File problems of either
 * kind, reading or writing, are never reported: they merely lead to the next source.
 */
#include "commands/cursor_cli/acp_models.hpp"

#include <mutex>

#include <fmt/format.h>

#include "cli_resolver/cli_resolver.hpp"
#include "cli_resolver/redact.hpp"
#include "commands/cursor_cli/agent_config.hpp"
#include "commands/cursor_cli/agent_run.hpp"
#include "commands/cursor_cli/private_files.hpp"
#include "platform/utf8.hpp"
#include "runtime/line_reader.hpp"

namespace kavi::cursor_cli {

using json = nlohmann::json;

std::uint64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// --- the cache file ------------------------------------------------------------------------------

namespace {

// Builds the value tree from the reader's events, refusing a key given twice in one object (the
// library's own builder keeps the last one silently) and nesting deeper than the file can need.
class StrictTree {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // The open containers are reached through pointers into this tree, so the object must not be
  // moved or copied while a parse is running.
  json root;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool b) { return put(json(b)); }
  bool number_integer(number_integer_t n) { return put(json(n)); }
  bool number_unsigned(number_unsigned_t n) { return put(json(n)); }
  bool number_float(number_float_t d, const string_t&) { return put(json(d)); }
  bool string(string_t& s) { return put(json(std::move(s))); }
  // JSON text has no binary values, but the reader's event interface requires the method.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // A false from here stops the parse and makes sax_parse answer false. The check works because a
  // member's value is stored before the next key arrives: in {"models": [], "models": []} the
  // second key already finds the first. Keys come only inside an object, so the stack is not
  // empty.
  bool key(string_t& k) {
    if (stack_.back()->contains(k)) return false;
    key_ = std::move(k);
    return true;
  }
  // Answering false instead of throwing turns a syntax error into the same plain failure as a
  // refused key or depth.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Stores a value at the current position and gives its address, which open() keeps for the
  // children. The address stays good while the container is open: its parent receives no further
  // element until it is closed, so a parent array cannot grow and move it.
  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json* top = stack_.back();
    if (top->is_object()) return &((*top)[key_] = std::move(v));
    top->push_back(std::move(v));
    return &top->back();
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json v) {
    // Sixteen containers may be open at once and the seventeenth is refused. The expected file
    // needs three: the object, its "models" array and one record.
    if (stack_.size() >= 16) return false;
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // The path from the root to the innermost open container, last one innermost; the pointers own
  // nothing. When it is empty, the next value becomes the root.
  std::vector<json*> stack_;
  std::string key_;
};

// Both record forms end up the same: ["A", "a-1"] and {"name": "A", "modelId": "a-1"} give name
// "A" and modelId "a-1". Extra members of an object are ignored, while an array of another length
// is refused.
std::optional<AcpCatalogModel> cached_record(const json& r) {
  if (r.is_array()) {
    if (r.size() != 2 || !r[0].is_string() || !r[1].is_string()) return std::nullopt;
    return AcpCatalogModel{r[0].get<std::string>(), r[1].get<std::string>()};
  }
  if (!r.is_object()) return std::nullopt;
  auto n = r.find("name");
  auto id = r.find("modelId");
  if (n == r.end() || id == r.end() || !n->is_string() || !id->is_string()) return std::nullopt;
  return AcpCatalogModel{n->get<std::string>(), id->get<std::string>()};
}

}  // namespace

std::optional<AcpModelsCacheFile> parse_acp_models_cache(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  StrictTree tree;
  bool ok = false;
  try {
    // The last argument demands the end of the input after the value, so trailing text fails the
    // parse instead of being left unread.
    ok = json::sax_parse(text.begin(), text.end(), &tree, json::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok || !tree.root.is_object()) return std::nullopt;
  const json& root = tree.root;
  auto at = root.find("fetched_at_ms");
  auto models = root.find("models");
  if (at == root.end() || models == root.end() || !models->is_array()) return std::nullopt;
  AcpModelsCacheFile file;
  // The reader reports 1700000000000 as unsigned and -5 as signed. A number such as 1.5 or 1e12 is
  // a float and falls through to the refusal, even when its value is whole.
  if (at->is_number_unsigned())
    file.fetched_at_ms = at->get<std::uint64_t>();
  else if (at->is_number_integer() && at->get<std::int64_t>() >= 0)
    file.fetched_at_ms = static_cast<std::uint64_t>(at->get<std::int64_t>());
  else
    return std::nullopt;
  for (const auto& r : *models) {
    auto m = cached_record(r);
    // One bad record discards the whole list, so the caller fetches a new one rather than working
    // with a silently shortened catalogue.
    if (!m) return std::nullopt;
    file.models.push_back(std::move(*m));
  }
  return file;
}

std::optional<std::vector<AcpCatalogModel>> read_acp_models_cache(const std::string& agent_dir,
                                                                   std::optional<std::uint64_t> now_ms) {
  auto text = read_whole_file(agent_dir + "/" + kAcpCacheFile);
  if (!text) return std::nullopt;
  auto file = parse_acp_models_cache(*text);
  if (!file || file->models.empty()) return std::nullopt;
  std::uint64_t now = now_ms ? *now_ms : now_unix_ms();
  // The comparison guards an unsigned subtraction: with now 1000 and a stamp of 5000 it would wrap
  // to a huge age, and the file would look stale.
  std::uint64_t age = now > file->fetched_at_ms ? now - file->fetched_at_ms : 0;
  // An age of exactly 21600000 ms still counts as fresh; 21600001 does not.
  if (age > static_cast<std::uint64_t>(kAcpCacheFreshMs)) return std::nullopt;
  return std::move(file->models);
}

std::string acp_models_cache_text(const AcpModelsCacheFile& file) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["fetched_at_ms"] = file.fetched_at_ms;
  o["models"] = nlohmann::ordered_json::array();
  for (const auto& m : file.models) o["models"].push_back(nlohmann::ordered_json{{"name", m.name}, {"modelId", m.modelId}});
  // The strict handler throws on text that is not valid UTF-8; write_acp_models_cache catches that
  // and skips the write.
  return o.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

void write_acp_models_cache(const std::string& agent_dir, const std::vector<AcpCatalogModel>& models) {
  // The reader refuses an empty list anyway, and writing one would replace a list that may still
  // be usable.
  if (models.empty()) return;
  std::string text;
  try {
    text = acp_models_cache_text(AcpModelsCacheFile{now_unix_ms(), models});
  } catch (const json::exception&) {
    return;
  }
  // Replaced in one step, so a reader never meets half a file; a failure leaves the old one.
  (void)write_private_file(agent_dir + "/" + kAcpCacheFile, text);
}

// --- the memo ------------------------------------------------------------------------------------

namespace {

// `mu` guards `models`. No value means that nothing has been obtained yet, which differs from a
// stored empty list.
struct Memo {
  std::mutex mu;
  std::optional<std::vector<AcpCatalogModel>> models;
};

Memo& memo() {
  static Memo* m = new Memo;  // outlives every task still running at exit
  return *m;
}

}  // namespace

std::optional<std::vector<AcpCatalogModel>> acp_models_memo_get() {
  std::lock_guard lk(memo().mu);
  // The copy is made before the lock is released, so the caller's list is independent of later
  // changes to the memo.
  return memo().models;
}

void acp_models_memo_set(const std::vector<AcpCatalogModel>& models) {
  std::lock_guard lk(memo().mu);
  memo().models = models;
}

void acp_models_memo_clear_for_test() {
  std::lock_guard lk(memo().mu);
  memo().models.reset();
}

// --- the command ---------------------------------------------------------------------------------

Result<std::vector<AcpCatalogModel>> cursor_cli_acp_models(std::chrono::milliseconds limit) {
  // The memo's lock is held only inside get and set, not across the lookup, so overlapping calls
  // that find the memo empty each go on to the next source themselves.
  if (auto m = acp_models_memo_get()) return *m;
  auto dirs = cursor_proxy_dirs();
  if (!dirs) return fail(dirs.error());
  const auto& agent_dir = dirs.value().agent;
  const auto& workspace = dirs.value().workspace;
  if (auto cached = read_acp_models_cache(agent_dir)) {
    acp_models_memo_set(*cached);
    return *cached;
  }
  // Patching and trusting come before the start because the child is given this same folder as its
  // configuration folder. A failed patch ends the call, whereas a failed trust run is only logged
  // and the exchange is still tried.
  if (auto patched = patch_cursor_cli_config(agent_dir); !patched) return fail(patched.error());
  trust_workspace_once(agent_dir, workspace);
  auto program = cli_resolver::resolve_agent_program();
  if (!program) return fail(program.error());
  bool signed_in = read_cursor_auth_info(agent_dir);
  std::string workspace_text = utf8_lossy(workspace);

  runtime::Command cmd;
  cmd.program = program.value();
  cmd.args = {"--workspace", workspace_text, "acp", "--mode", "ask"};
  // The working folder takes the path's own bytes. The argument and the session take the lossy
  // text, which differs only when the path is not valid UTF-8.
  cmd.cwd = workspace;
  cmd.env = agent_child_environment(agent_dir);
  cmd.in = runtime::Stdio::Pipe;
  cmd.out = runtime::Stdio::Pipe;
  // Its error output is never read, so it goes nowhere rather than into a pipe that could fill
  // and stall the agent.
  cmd.err = runtime::Stdio::Null;
  std::unique_ptr<runtime::Child> child;
  try {
    child = runtime::Child::spawn(cmd);
  } catch (const runtime::SpawnError& e) {
    return fail(fmt::format("Failed to spawn `agent acp`: {}", e.what()));
  }
  auto in = child->take_stdin();
  if (!in) return fail("agent acp stdin missing");  // the handle ends the child on the way out
  auto out = child->take_stdout();
  if (!out) return fail("agent acp stdout missing");
  runtime::PipeWriter writer(std::move(in));
  runtime::LineReader reader(std::move(out), 8192, runtime::LineLimits{kAcpLineCeiling, kAcpOutputCeiling});
  // The limit starts here, after the spawn, so the trust run above spends its own time limit and
  // not this one. The steady clock keeps a change of the system time from moving the deadline.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto got = acp_start_session(writer, reader, signed_in, workspace_text, deadline);
  // The child is ended whether or not the exchange worked, since nothing but the catalogue is
  // wanted from it. The kill goes first because a wait alone could last as long as the agent cares
  // to run.
  child->kill();
  child->wait();
  // An error the agent sent back is shown on the page: redacted like all it prints.
  if (!got) return fail(cli_resolver::redact_text(got.error()));
  acp_models_memo_set(got.value());
  write_acp_models_cache(agent_dir, got.value());
  return got;
}

nlohmann::ordered_json acp_models_json(const std::vector<AcpCatalogModel>& models) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  auto a = nlohmann::ordered_json::array();
  for (const auto& m : models) a.push_back(nlohmann::ordered_json{{"name", m.name}, {"modelId", m.modelId}});
  return a;
}

Result<Unit> cursor_cli_apply_acp_model(const std::string& model, const std::optional<std::string>& cli_model,
                                        std::optional<bool> fast, const std::optional<std::string>& effort) {
  auto dirs = cursor_proxy_dirs();
  if (!dirs) return fail(dirs.error());
  // `cli_model` is the second parameter here but the last one in this call. It has the same type
  // as `effort`, so the compiler would not notice the two being swapped.
  return write_cursor_model_selection(dirs.value().agent, model, fast, effort, cli_model);
}

}  // namespace kavi::cursor_cli
