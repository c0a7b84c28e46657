/*
 * Builds a throwaway home directory for a Codex process, with a copy of the user's login and a
 * reduced configuration. All such homes lie below one private base directory, made on first use
 * and removed when the program exits. The user's TOML is parsed, a short list of its keys is
 * carried over, fixed restrictions are added, and the result is written out by a small serializer
 * with sorted keys. Failures come back as results with a message, except that an unreadable user
 * configuration simply counts as none.
 */
#include "commands/codex_cli/isolated_home.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cli_resolver/cli_resolver.hpp"
#include "formats/file_bytes.hpp"
#include "lib/json_write.hpp"
#include "platform/utf8.hpp"
#include "runtime/child_process.hpp"

namespace kavi::codex_cli {

namespace fs = std::filesystem;

namespace {

// Both are set once, inside isolated_base; an empty path there means that creation failed and
// base_error says why. They are globals because an exit handler takes no arguments.
std::string base_path;
std::string base_error;

void remove_base_at_exit() {
  if (!base_path.empty()) remove_tree(base_path);
}

// Tells whether TOML accepts the key without quotes: ASCII letters, digits, '_' and '-'. An empty
// key is legal only in quotes, hence the first test.
bool bare_key(const std::string& k) {
  if (k.empty()) return false;
  for (unsigned char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// JSON escapes are also valid in a TOML basic string, with one difference: TOML forbids a raw DEL
// character, which JSON allows.
std::string quote(const std::string& s) {
  std::string out;
  append_json_string(out, s, /*escape_delete=*/true);
  return out;
}

// Quoting matters for keys with dots: a bare a.b would mean key b inside table a, while "a.b"
// stays one key.
std::string key_text(const std::string& k) { return bare_key(k) ? k : quote(k); }

// Sorting makes the output the same for equal tables, whatever order the table type iterates in.
template <class Table>
std::vector<std::string> sorted_keys(const Table& t) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : t) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Writes a value on one line, calling itself for nested arrays and tables; a table inside an array
// thus comes out as { a = 1 } and not under a header.
std::string inline_value(const toml::value& v) {
  switch (v.type()) {
    case toml::value_t::string: return quote(v.as_string().str);
    case toml::value_t::boolean: return v.as_boolean() ? "true" : "false";
    case toml::value_t::integer: return std::to_string(v.as_integer());
    case toml::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ", ";
        out += inline_value(e);
        first = false;
      }
      return out + "]";
    }
    case toml::value_t::table: {
      const auto& t = v.as_table();
      if (t.empty()) return "{}";
      std::string out = "{ ";
      bool first = true;
      for (const auto& k : sorted_keys(t)) {
        if (!first) out += ", ";
        out += key_text(k) + " = " + inline_value(t.at(k));
        first = false;
      }
      return out + " }";
    }
    default: {
      // Floats and dates: toml11's own spelling of a single value.
      std::string s = toml::format(v);
      while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
      return s;
    }
  }
}

// Writes plain values first and subtables second, since in TOML every key after a [header] belongs
// to that header. The table {b = {x = 1}, a = 2} gives "a = 2", a blank line, "[b]" and "x = 1";
// in plain key order with b first, a would land inside b.
void emit_table(std::string& out, const toml::table& t, const std::string& path) {
  auto keys = sorted_keys(t);
  for (const auto& k : keys) {
    const auto& v = t.at(k);
    if (!v.is_table()) out += key_text(k) + " = " + inline_value(v) + "\n";
  }
  for (const auto& k : keys) {
    const auto& v = t.at(k);
    if (!v.is_table()) continue;
    // `path` already holds keys in their written form, so only the new part is quoted when needed.
    std::string sub = path.empty() ? key_text(k) : path + "." + key_text(k);
    if (!out.empty()) out += "\n";
    out += "[" + sub + "]\n";
    emit_table(out, v.as_table(), sub);
  }
}

// Copies a regular file without ever following a link; the copy is new and private (0600).
Done copy_private(const std::string& from, const std::string& to) {
  runtime::Fd src(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!src) return fail(runtime::os_error_text(errno));
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the file tested is the very file that is
  // read.
  if (::fstat(src.get(), &st) != 0) return fail(runtime::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(runtime::os_error_text(EINVAL));
  // O_EXCL makes an existing target an error instead of overwriting it.
  runtime::Fd dst(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst) return fail(runtime::os_error_text(errno));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(src.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(runtime::os_error_text(errno));
    if (n == 0) break;
    ssize_t off = 0;
    // write may take fewer bytes than offered, so the rest is sent again from `off`.
    while (off < n) {
      ssize_t w = ::write(dst.get(), buf + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(runtime::os_error_text(errno));
      off += w;
    }
  }
  return done();
}

// Unlike the copy above, this replaces the content of an existing file; the 0600 mode applies only
// when the file is created here.
Done write_private(const std::string& path, const std::string& text) {
  runtime::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(runtime::os_error_text(errno));
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(fd.get(), text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(runtime::os_error_text(errno));
    off += static_cast<std::size_t>(w);
  }
  return done();
}

// An existing directory is an error too, so the caller has to clear leftovers first.
Done make_private_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return fail(runtime::os_error_text(errno));
  return done();
}

}  // namespace

// Errors are dropped on purpose: this runs during cleanup and in exit handlers, where nobody could
// act on them. A path that does not exist is fine.
void remove_tree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // removes links themselves, never what they point to
}

// The first call decides for the whole run: a failure is remembered, and later calls return the
// empty path without trying again.
const std::string& isolated_base() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* tmp = std::getenv("TMPDIR");
    // A relative TMPDIR is passed over, as its meaning would depend on the current directory.
    std::string dir = (tmp && *tmp == '/') ? tmp : "/tmp";
    std::string tmpl = dir + "/kavi-agents-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {  // mode 0700, a name nobody can predict
      base_error = runtime::os_error_text(errno);
      return;
    }
    base_path = buf.data();
    // exit and quick_exit run separate handler lists, so the cleanup is registered with both.
    std::atexit(remove_base_at_exit);
    std::at_quick_exit(remove_base_at_exit);  // how the programs end (see app::end_process)
  });
  return base_path;
}

// A missing, unreadable, non-UTF-8 or malformed file gives nullopt; the isolated configuration is
// then built from the fixed settings alone.
std::optional<toml::value> read_user_codex_config(const std::string& home) {
  auto bytes = formats::read_file_bytes(home + "/.codex/config.toml", kMaxUserConfigBytes, "Codex configuration");
  if (!bytes || !is_valid_utf8(bytes.value())) return std::nullopt;
  try {
    std::istringstream in(bytes.value());
    return toml::parse(in, "config.toml");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Works as an allow-list: only the named provider and login keys are copied from the user's table,
// so any other setting stays behind unless it is added here. The fixed entries that follow are
// written whether or not a user configuration exists.
std::string restricted_config_toml(const std::optional<toml::value>& user) {
  toml::table t;
  if (user && user->is_table()) {
    const auto& u = user->as_table();
    for (const char* key : {"model_provider", "model_providers", "openai_base_url", "chatgpt_base_url",
                            "cli_auth_credentials_store", "forced_login_method", "forced_chatgpt_workspace_id"}) {
      auto it = u.find(key);
      if (it != u.end()) t[key] = it->second;
    }
  }
  toml::table features;
  for (const char* f : {"apps", "browser_use", "browser_use_external", "browser_use_full_cdp_access", "computer_use",
                        "goals", "hooks", "image_generation", "in_app_browser", "memories", "multi_agent",
                        "multi_agent_v2", "plugins", "remote_plugin", "shell_snapshot", "shell_tool",
                        "skill_mcp_dependency_install", "skill_search"})
    features[f] = false;
  t["features"] = features;
  t["web_search"] = "disabled";
  t["project_doc_max_bytes"] = 0;
  t["project_doc_fallback_filenames"] = toml::array{};
  t["project_root_markers"] = toml::array{};
  t["tools"] = toml::table{{"view_image", false}, {"web_search", false}};
  std::string out;
  emit_table(out, t, "");
  return out;
}

// Kind, process id and number make up the directory name, so kind "runtime" with number 3 in
// process 500 gives "kavi-codex-runtime-500-3" below the base. The caller removes `root` when the
// process using it has ended.
Result<IsolatedHome> codex_isolated_home(const std::string& kind, std::uint64_t number) {
  const std::string& base = isolated_base();
  if (base.empty()) return fail(fmt::format("无法创建 Codex 隔离目录：{}", base_error));
  std::string root = fmt::format("{}/kavi-codex-{}-{}-{}", base, kind, ::getpid(), number);
  struct stat st {};
  // lstat sees a link itself, so even a dangling one counts as a leftover. It has to go, because
  // creating the directory below fails on an existing name.
  if (::lstat(root.c_str(), &st) == 0) {
    std::error_code ec;
    fs::remove_all(root, ec);
    if (ec) return fail(fmt::format("无法清理 Codex 隔离目录：{}", runtime::os_error_text(ec.value())));
  }
  IsolatedHome h{root, root + "/workspace", root + "/codex-home"};
  // The root comes first, since the other two lie inside it and mkdir makes no parents.
  for (const auto* dir : {&h.root, &h.workspace, &h.codex_home}) {
    if (auto made = make_private_dir(*dir); !made) return fail(fmt::format("无法创建 Codex 隔离目录：{}", made.error()));
  }
  std::optional<toml::value> user;
  if (auto home = cli_resolver::home_dir()) {
    std::string auth = *home + "/.codex/auth.json";
    struct stat ast {};
    // No login file, or something other than a regular file, is skipped without an error; a
    // regular file that cannot be copied fails the whole preparation.
    if (::lstat(auth.c_str(), &ast) == 0 && S_ISREG(ast.st_mode)) {
      if (auto copied = copy_private(auth, h.codex_home + "/auth.json"); !copied)
        return fail(fmt::format("无法复制 Codex 登录凭据：{}", copied.error()));
    }
    user = read_user_codex_config(*home);
  }
  std::string text;
  // Serializing can throw, while callers expect failures as a Result, so the exception is
  // converted here.
  try {
    text = restricted_config_toml(user);
  } catch (const std::exception& e) {
    return fail(fmt::format("无法序列化 Codex 隔离配置：{}", e.what()));
  }
  if (auto written = write_private(h.codex_home + "/config.toml", text); !written)
    return fail(fmt::format("无法写入 Codex 隔离配置：{}", written.error()));
  return h;
}

}  // namespace kavi::codex_cli
