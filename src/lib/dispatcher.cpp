/*
 * Takes a call from its arrival to its answer. Arguments nested too deeply are refused first, then
 * "plugin:" names go through the permission gate to their own table, and other names are looked up
 * among the commands. Both paths meet in run_call, which reads the arguments and runs the body on
 * the thread its mode asks for, answering through the call's reply. The row tables, the index over
 * them and the gate are shared by the whole process, and the rows must all be added before the
 * first lookup.
 */
#include "lib/dispatcher.hpp"

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "panic_guard/panic_guard.hpp"
#include "platform/log.hpp"
#include "runtime/runtime.hpp"

namespace kavi {

namespace {

// This and the tables below are function-local statics because registrars in other source files
// add rows during static initialisation, whose order across files is not fixed. Each object is
// built on first use.
std::mutex& table_mutex() {
  static std::mutex mu;
  return mu;
}
std::vector<CommandSpec>& rows() {
  static std::vector<CommandSpec> r;
  return r;
}

std::vector<CommandSpec>& plugin_rows() {
  static std::vector<CommandSpec> r;
  return r;
}

struct Index {
  std::unordered_map<std::string_view, const CommandSpec*> by_name;
  std::unordered_map<std::string_view, const CommandSpec*> plugins;
};

// Built once, on the first lookup. Its keys and pointers refer into the row vectors, so a row
// added later is not found, and a vector that reallocates would leave them dangling.
const Index& index() {
  static const Index idx = [] {
    Index i;
    // emplace keeps the entry already there, so of two rows with one name the first added is the
    // one called.
    for (const auto& spec : rows()) i.by_name.emplace(spec.name, &spec);
    for (const auto& spec : plugin_rows()) i.plugins.emplace(spec.name, &spec);
    return i;
  }();
  return idx;
}

std::mutex& gate_mutex() {
  static std::mutex mu;
  return mu;
}
PluginGate& gate() {
  static PluginGate g;
  return g;
}

// Turns the outcome of a body into a reply: raw JSON text passes through as written, other values
// go as json, and a CommandError rejects with its own text. That catch must stay ahead of the
// general one, which would report an ordinary rejection as a crash.
void run_body(const CommandSpec& spec, Thunk& body, Responder& reply) {
  try {
    Answer a = body();
    if (auto* raw = std::get_if<RawJson>(&a))
      reply.resolve_raw(std::move(*raw));
    else
      reply.resolve(std::move(std::get<json>(a)));
  } catch (const CommandError& e) {
    reply.reject(e.what());
  } catch (...) {
    std::string text = panic_text(std::current_exception());
    if (spec.mode == Mode::B && !spec.guarded) {
      // An unguarded blocking body that crashes cannot be joined by its task.
      log_line(fmt::format("[panic_guard] command '{}' panicked: {}", spec.label, text));
      std::string why = fmt::format("task panicked with message {}", quoted_text(text));
      // This command's rejection has its own wording, without "blocking task"; other rows put
      // their label in front.
      if (spec.name == "write_app_state_atomic")
        reply.reject(fmt::format("write_app_state_atomic join error: {}", why));
      else
        reply.reject(fmt::format("{} blocking task join error: {}", spec.label, why));
      return;
    }
    reply.reject(report_panic(spec.label, text));
  }
}

// Reads the arguments; an unreadable one answers the call and gives an empty body.
Thunk prepare(const CommandSpec& spec, const Ctx& ctx, const Call& call) {
  try {
    return spec.prepare(ctx, call);
  } catch (const ArgsError& e) {
    call.reply->reject(e.what());
  } catch (...) {
    call.reply->reject(report_panic(spec.label, panic_text(std::current_exception())));
  }
  // An empty thunk tells the caller that the reply has already been given, so callers must test it
  // before run_body.
  return {};
}

}  // namespace

void add_commands(std::vector<CommandSpec> more) {
  std::lock_guard lk(table_mutex());
  for (auto& s : more) rows().push_back(std::move(s));
}

const std::vector<CommandSpec>& command_table() { return rows(); }

void add_plugin_ops(std::vector<CommandSpec> more) {
  std::lock_guard lk(table_mutex());
  for (auto& s : more) plugin_rows().push_back(std::move(s));
}

const std::vector<CommandSpec>& plugin_op_table() { return plugin_rows(); }

// Setting an empty function brings back the state in which every plugin operation is refused.
void set_plugin_gate(PluginGate g) {
  std::lock_guard lk(gate_mutex());
  gate() = std::move(g);
}

const CommandSpec* find_command(std::string_view name) {
  if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return nullptr;
  const auto& idx = index();
  auto it = idx.by_name.find(name);
  return it == idx.by_name.end() ? nullptr : it->second;
}

namespace {

// The spec must not be null. Modes A and B move the call into their task, so the caller must not
// use it afterwards.
void run_call(const CommandSpec* spec, Call& call) {
  call.reply->set_command_name(spec->name);
  // Refused here because read_arg looks at the binary body only for binary parameters; other
  // commands would drop it silently.
  if (call.binary && !spec->takes_binary) {
    call.reply->reject(fmt::format("命令 {} 不接受二进制数据", call.name));
    return;
  }
  Ctx ctx{spec->name, call.window};
  switch (spec->mode) {
    case Mode::I:
    case Mode::S: {
      // Both inline modes read the arguments and run the body before returning, so a slow body
      // holds up the calling thread.
      Thunk body = prepare(*spec, ctx, call);
      if (body) run_body(*spec, body, *call.reply);
      break;
    }
    case Mode::A:
      // The raw spec pointer outlives the task because rows live in static vectors that stay
      // unchanged after start-up.
      runtime::instance().spawn([spec, ctx, call = std::move(call)]() mutable {
        Thunk body = prepare(*spec, ctx, call);
        if (body) run_body(*spec, body, *call.reply);
      });
      break;
    case Mode::B:
      runtime::instance().spawn([spec, ctx, call = std::move(call)]() mutable {
        Thunk body = prepare(*spec, ctx, call);
        // Arguments are read on the worker, so a bad one is rejected without taking up a blocking
        // thread. The thunk carries its own arguments and context, which is why only the reply
        // goes along with it.
        if (!body) return;
        // The worker is free again while the blocking pool runs the body.
        runtime::instance().spawn_blocking([spec, body = std::move(body), reply = call.reply]() mutable {
          run_body(*spec, body, *reply);
        });
      });
      break;
  }
}

// A plugin operation: checked against the grants, then found in its own table. Every
// "plugin:" name goes to the gate, so an ungranted operation is refused whether or not this
// build has it; a granted one that this build lacks is not supported here.
bool invoke_plugin(Call& call) {
  // True means the call has been dealt with, even when it was refused; false leaves the name to
  // the command table.
  constexpr std::string_view prefix = "plugin:";
  if (!std::string_view(call.name).starts_with(prefix)) return false;
  const auto& idx = index();
  auto it = idx.plugins.find(call.name);
  // The gate is copied under the lock and called outside it, so a slow gate does not hold up
  // set_plugin_gate, and one that calls it does not deadlock.
  PluginGate g;
  {
    std::lock_guard lk(gate_mutex());
    g = gate();
  }
  static const json no_args = json::object();
  // A bytes payload is shown to the gate as an empty object. The static keeps the reference valid
  // and saves copying the arguments.
  const json& args = std::holds_alternative<json>(call.payload) ? std::get<json>(call.payload) : no_args;
  std::optional<std::string> refusal =
      g ? g(call.name, args) : std::optional<std::string>(fmt::format("{} not allowed", call.name));
  if (refusal) {
    call.reply->reject(*refusal);
    return true;
  }
  if (it == idx.plugins.end()) {
    call.reply->reject(fmt::format("{} is not supported on this platform", call.name));
    return true;
  }
  run_call(it->second, call);
  return true;
}

}  // namespace

bool invoke_handler(Call& call) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) return false;
  run_call(spec, call);
  return true;
}

namespace {

// Copying or writing a value recurses once per level: a value nested without end would end the
// process on its next read. Such arguments are refused before any body sees them.
std::optional<std::string> nesting_refusal(const Call& call) {
  const json* args = std::get_if<json>(&call.payload);
  // The object holding the arguments takes one level itself, so the whole may go one deeper than a
  // single argument. A bytes payload has no nesting to check.
  if (!args || !nests_deeper_than(*args, kMaxNesting + 1)) return std::nullopt;
  std::string key;
  if (args->is_object())
    for (auto it = args->begin(); it != args->end(); ++it)
      if (nests_deeper_than(it.value(), kMaxNesting)) {
        // The first argument found too deep is named in the message; the key stays empty when the
        // arguments are not an object.
        key = it.key();
        break;
      }
  return fmt::format("invalid args `{}` for command `{}`: 嵌套层级超过 {} 层", key, call.name, kMaxNesting);
}

}  // namespace

bool is_path_argument(std::string_view command, std::string_view key) {
  static constexpr std::string_view kPathKeys[] = {"path",    "projectPath", "source",   "destination",
                                                    "sourcePath", "destDir",  "relTo",    "sourceName", "zipPath"};
  for (auto k : kPathKeys)
    if (key == k) return true;
  // A project's name becomes its folder's name.
  return key == "name" && (command == "create_project" || command == "rename_project");
}

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  // The size test comes first because the subtraction would wrap for a string shorter than the
  // tail, and substr would throw.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool is_nested_path_key(std::string_view key) {
  // The empty command keeps a nested "name" from counting as a path, since that key is one only
  // for the two project commands. The suffixes are case-sensitive: "savePath" matches, "savepath"
  // does not.
  if (is_path_argument("", key)) return true;
  return ends_with(key, "Path") || ends_with(key, "Dir") || ends_with(key, "Folder");
}

bool has_nul(const json& v) {
  // The type test must come first, as get_ref throws on a value that is not a string.
  return v.is_string() && v.get_ref<const std::string&>().find('\0') != std::string::npos;
}

}  // namespace

// Recurses once per level, relying on dispatch having refused endless nesting. For
// {"items":[{"destDir":"a\0b"}]}, items is no path key but is an array, so its first record is
// walked, and destDir matches with a NUL inside.
bool holds_nul_path(const json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (is_nested_path_key(it.key()) && has_nul(*it)) return true;
      if ((it->is_object() || it->is_array()) && holds_nul_path(*it)) return true;
    }
    return false;
  }
  if (v.is_array()) {
    // A list of numbers (a vector, bytes) holds no path: it is passed over without a walk.
    if (v.empty() || !(v.front().is_object() || v.front().is_array())) return false;
    for (const auto& e : v)
      if ((e.is_object() || e.is_array()) && holds_nul_path(e)) return true;
  }
  return false;
}

void dispatch(Call call) {
  // This must run before the gate and the argument readers, since both are handed the nested
  // values.
  if (auto refusal = nesting_refusal(call)) {
    call.reply->reject(*refusal);
    return;
  }
  if (invoke_plugin(call)) return;
  if (!invoke_handler(call)) call.reply->reject(fmt::format("Command {} not found", call.name));
}

}  // namespace kavi
