// The one table of commands. Each area adds its rows with KAVI_COMMANDS; a row names the
// command, its mode, its guard label, its argument keys in reading order and its body. The
// argument and answer types of the contract come from the body's own parameter and result types
// (ts_type below); the page's typed command map is printed from these rows (command_map.hpp).
//
//   KAVI_COMMANDS(fs_file_commands) {
//     return {
//       kavi::command("read_file", kavi::Mode::B, kavi::guarded(), {"path"},
//                     [](const kavi::Ctx&, std::string path) { return read_file(path); }),
//     };
//   }
//
// The body's parameters after the context are read from the arguments by their Reader<T>
// (std::optional<T> for an optional argument: a missing key and null are alike). A body
// rejects by throwing kavi::CommandError; any other escaping exception is a crash.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "lib/ipc.hpp"
#include "lib/json_read.hpp"

namespace kavi {

enum class Mode {
  I,  // inline on the user-interface thread; the dispatcher reads the arguments
  S,  // inline on the user-interface thread; the command reads its own arguments
  A,  // a task on the worker pool
  B,  // a task that hands its body to the blocking pool
};

struct Guard {
  bool on = false;
  std::string label;  // empty: the command's name
};
inline Guard guarded(std::string label = {}) { return Guard{true, std::move(label)}; }
inline Guard unguarded() { return Guard{false, {}}; }

// What a body gets besides its arguments.
struct Ctx {
  std::string command;
  std::optional<CallerWindow> window;
};

// An argument could not be read; what() is the full "invalid args ..." text.
class ArgsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bytes a command takes: the page writes them as base64 text under the argument's key, or, where
// its bridge carries a binary body, sends them raw beside the other arguments and leaves the key
// out. Exactly one of the two is set; the body decodes the text itself, with its own messages.
struct BinaryArg {
  std::shared_ptr<const std::string> raw;
  std::string base64;
};

// What a body answers: a value, or JSON text it wrote itself.
using Answer = std::variant<json, RawJson>;
using Thunk = std::function<Answer()>;

// One argument of the contract: its type as the page writes it, and whether it may be left out.
struct ArgType {
  std::string ts;
  bool optional = false;
};

struct CommandSpec {
  std::string name;
  Mode mode = Mode::A;
  bool guarded = false;
  std::string label;  // for the guard and join-failure texts
  std::vector<std::string> arg_keys;
  std::vector<ArgType> arg_types;  // one per key
  bool takes_binary = false;       // one argument is a BinaryArg: the call may carry a binary body
  std::string answer_ts;           // what the body answers, as the page writes it
  // Reads the arguments (throws ArgsError) and gives the body ready to run.
  std::function<Thunk(const Ctx&, const Call&)> prepare;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Bytes a command may go without (a request with no body): std::optional<BinaryArg>.
template <class T>
struct is_binary_arg : std::is_same<T, BinaryArg> {};
template <>
struct is_binary_arg<std::optional<BinaryArg>> : std::true_type {};

// Arguments that name a file or folder. The system reads a path only up to its first NUL, so a
// path holding one would name another file than the page meant: such a path is refused.
bool is_path_argument(std::string_view command, std::string_view key);
// Whether a nested value (an options object, a list of records) holds a path with a NUL: a string
// under a path's key ("path", "savePath", "targetPath", "destDir", …) at any depth.
bool holds_nul_path(const json& v);

// Reads one argument by key from a call.
template <class T>
T read_arg(const Call& call, std::string_view command, std::string_view key) {
  auto fail = [&](const std::string& reason) -> ArgsError {
    return ArgsError(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
  };
  if (std::holds_alternative<std::vector<std::uint8_t>>(call.payload))
    throw fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                           key));
  if constexpr (is_binary_arg<T>::value) {
    if (call.binary) return BinaryArg{call.binary, {}};
  }
  const json& args = std::get<json>(call.payload);
  const json* v = nullptr;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) v = &*it;
  }
  if (!v) {
    if constexpr (is_optional<T>::value)
      return std::nullopt;
    else
      throw fail(fmt::format("command {} missing required key {}", command, key));
  }
  if (v->is_string() && v->get_ref<const std::string&>().find('\0') != std::string::npos &&
      is_path_argument(command, key))
    throw fail("路径中含有空字符 (NUL)");
  if ((v->is_object() || v->is_array()) && holds_nul_path(*v)) throw fail("路径中含有空字符 (NUL)");
  try {
    if constexpr (std::is_same_v<T, std::optional<BinaryArg>>) {
      if (v->is_null()) return std::nullopt;
      return BinaryArg{nullptr, Reader<std::string>::read(*v)};
    } else if constexpr (std::is_same_v<T, BinaryArg>)
      return BinaryArg{nullptr, Reader<std::string>::read(*v)};
    else
      return Reader<T>::read(*v);
  } catch (const ReadError& e) {
    throw fail(e.what());
  }
}

// The page's (TypeScript) spelling of a value type; JSON the body reads or writes itself is
// "unknown" to the contract.
template <class T>
struct TsType {
  static std::string name() {
    if constexpr (std::is_same_v<T, void> || std::is_same_v<T, std::nullptr_t>)
      return "null";
    else if constexpr (std::is_same_v<T, std::string>)
      return "string";
    else if constexpr (std::is_same_v<T, bool>)
      return "boolean";
    else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, Usize>)
      return "number";
    else
      return "unknown";
  }
};
// On the JSON path the bytes are base64 text.
template <>
struct TsType<BinaryArg> {
  static std::string name() { return "string"; }
};
template <class T>
struct TsType<std::vector<T>> {
  static std::string name() {
    std::string e = TsType<T>::name();
    return e.find(' ') == std::string::npos ? e + "[]" : "Array<" + e + ">";
  }
};
template <class T>
struct TsType<std::optional<T>> {
  static std::string name() { return TsType<T>::name() + " | null"; }
};
template <class V>
struct TsType<std::map<std::string, V>> {
  static std::string name() { return "Record<string, " + TsType<V>::name() + ">"; }
};
template <class T>
std::string ts_type() {
  return TsType<std::decay_t<T>>::name();
}

namespace detail {
template <class F>
struct body_traits : body_traits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct body_traits<R (C::*)(const Ctx&, A...) const> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
  static constexpr std::size_t arity = sizeof...(A);
};
template <class C, class R, class... A>
struct body_traits<R (C::*)(const Ctx&, A...)> : body_traits<R (C::*)(const Ctx&, A...) const> {};

template <class Tuple, std::size_t... I>
Tuple read_all([[maybe_unused]] const Call& call, [[maybe_unused]] std::string_view command,
               [[maybe_unused]] const std::vector<std::string>& keys,
               std::index_sequence<I...>) {
  // Braced initialisation reads the arguments in order; the first failure stops the rest.
  return Tuple{read_arg<std::tuple_element_t<I, Tuple>>(call, command, keys[I])...};
}
}  // namespace detail

template <class F>
CommandSpec command(std::string name, Mode mode, Guard guard,
                    std::array<const char*, detail::body_traits<F>::arity> keys, F body) {
  using traits = detail::body_traits<F>;
  using Tuple = typename traits::args;
  CommandSpec spec;
  spec.name = name;
  spec.mode = mode;
  spec.guarded = guard.on;
  spec.label = guard.label.empty() ? name : guard.label;
  for (auto k : keys) spec.arg_keys.emplace_back(k);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (spec.arg_types.push_back(ArgType{ts_type<std::tuple_element_t<I, Tuple>>(),
                                      is_optional<std::tuple_element_t<I, Tuple>>::value}),
     ...);
    spec.takes_binary = (is_binary_arg<std::tuple_element_t<I, Tuple>>::value || ...);
  }(std::make_index_sequence<traits::arity>{});
  spec.answer_ts = ts_type<typename traits::result>();
  spec.prepare = [body, keys = spec.arg_keys](const Ctx& ctx, const Call& call) -> Thunk {
    auto args = detail::read_all<Tuple>(call, ctx.command, keys, std::make_index_sequence<traits::arity>{});
    return [body, ctx, args = std::move(args)]() mutable -> Answer {
      if constexpr (std::is_void_v<typename traits::result>) {
        std::apply([&](auto&... a) { body(ctx, std::move(a)...); }, args);
        return json(nullptr);
      } else if constexpr (std::is_same_v<std::decay_t<typename traits::result>, RawJson>) {
        return std::apply([&](auto&... a) { return body(ctx, std::move(a)...); }, args);
      } else if constexpr (std::is_same_v<std::decay_t<typename traits::result>, nlohmann::ordered_json>) {
        // Records built in their documented member order keep it on the wire.
        auto v = std::apply([&](auto&... a) { return body(ctx, std::move(a)...); }, args);
        return RawJson{v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
      } else {
        return json(std::apply([&](auto&... a) { return body(ctx, std::move(a)...); }, args));
      }
    };
  };
  return spec;
}

// No command name is shorter or longer than these.
inline constexpr std::size_t kMinCommandName = 9;
inline constexpr std::size_t kMaxCommandName = 34;

// Rows added by areas; read through command_table().
void add_commands(std::vector<CommandSpec> rows);
const std::vector<CommandSpec>& command_table();

struct CommandRegistrar {
  explicit CommandRegistrar(std::vector<CommandSpec> (*rows)()) { add_commands(rows()); }
};

// Shell plugin operations ("plugin:<name>|<command>") are rows of a second table, built with the
// same `command` helper. They run only when the permission gate grants them.
void add_plugin_ops(std::vector<CommandSpec> rows);
const std::vector<CommandSpec>& plugin_op_table();

// Gives the refusal message for an operation and its arguments, or nothing when granted.
using PluginGate = std::function<std::optional<std::string>(std::string_view op, const json& args)>;
// Until a gate is set every plugin operation is refused.
void set_plugin_gate(PluginGate gate);

struct PluginOpRegistrar {
  explicit PluginOpRegistrar(std::vector<CommandSpec> (*rows)()) { add_plugin_ops(rows()); }
};

}  // namespace kavi

#define KAVI_PLUGIN_OPS(fn)                                    \
  static std::vector<::kavi::CommandSpec> fn();                \
  static const ::kavi::PluginOpRegistrar fn##_registrar_{&fn}; \
  static std::vector<::kavi::CommandSpec> fn()

#define KAVI_COMMANDS(fn)                                     \
  static std::vector<::kavi::CommandSpec> fn();               \
  static const ::kavi::CommandRegistrar fn##_registrar_{&fn}; \
  static std::vector<::kavi::CommandSpec> fn()
