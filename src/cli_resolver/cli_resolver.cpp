#include "cli_resolver/cli_resolver.hpp"

#include <future>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/utf8.hpp"
#include "proxy/proxy_value.hpp"
#include "runtime/runtime.hpp"

namespace kavi::cli_resolver {

namespace {

// Decodes one UTF-8 sequence at `i`; -1 when invalid.
long decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  int n = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 0;
  if (n == 0 || i + static_cast<std::size_t>(n) > s.size()) return -1;
  long cp = c & (0x3F >> (n - 1));
  for (int k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((d & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (d & 0x3F);
  }
  len = static_cast<std::size_t>(n);
  return cp;
}

bool is_white(long cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;  // follows links
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> current_dir() {
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::string trim_ws(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 1;
    long cp = decode_at(s, start, len);
    if (cp < 0 || !is_white(cp)) break;
    start += len;
  }
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    std::size_t len = 1;
    long cp = decode_at(s, i, len);
    if (cp < 0) len = 1;
    i += len;
    if (cp < 0 || !is_white(cp)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

bool is_blank(std::string_view s) { return trim_ws(s).empty(); }

std::optional<std::string> CliPathCache::lookup(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = paths_.find(name);
  if (it == paths_.end()) return std::nullopt;
  struct stat st {};
  if (::stat(it->second.c_str(), &st) != 0) {
    paths_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void CliPathCache::store(const std::string& name, const std::string& path) {
  std::lock_guard lk(mu_);
  paths_[name] = path;
}

void CliPathCache::clear() {
  std::lock_guard lk(mu_);
  paths_.clear();
}

CliPathCache& cli_path_cache() {
  static CliPathCache* c = new CliPathCache();
  return *c;
}

Result<std::string> find_cli_on_path(const std::string& name, const std::vector<std::string>& candidates) {
  auto env = runtime::Environment::from_entries(proxy::environment_snapshot());
  std::vector<std::string> tries = candidates;
  tries.push_back(name);
  for (const auto& cand : tries) {
    if (cand.empty()) continue;
    if (cand.find('/') != std::string::npos) {
      std::string p = cand;
      if (cand[0] != '/') {
        auto cwd = current_dir();
        if (!cwd) continue;
        p = *cwd + "/" + cand;
      }
      if (executable_file(p)) return p;
      continue;
    }
    auto path = env.get("PATH");
    if (!path || path->empty()) continue;
    std::size_t start = 0;
    while (start <= path->size()) {
      auto colon = path->find(':', start);
      std::string dir = path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      start = colon == std::string::npos ? path->size() + 1 : colon + 1;
      // An empty or relative entry would mean the working folder: a program planted in a
      // project folder must never be run in place of the agent.
      if (dir.empty() || dir[0] != '/') continue;
      std::string p = dir.back() == '/' ? dir + cand : dir + "/" + cand;
      if (executable_file(p)) return p;
    }
  }
  return fail(fmt::format("`{}` not found on PATH", name));
}

Result<std::string> resolve_cli_command(const std::string& name, const std::vector<std::string>& candidates) {
  if (auto hit = cli_path_cache().lookup(name)) return *hit;
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto fut = promise->get_future();
  runtime::instance().spawn_blocking([promise, name, candidates] {
    try {
      promise->set_value(find_cli_on_path(name, candidates));
    } catch (const std::exception& e) {
      promise->set_value(fail(fmt::format("Failed to resolve CLI command: {}", e.what())));
    }
  });
  auto r = fut.get();
  if (r) cli_path_cache().store(name, r.value());
  return r;
}

Result<std::string> resolve_claude_program() { return resolve_cli_command("claude", {"claude.cmd", "claude.exe"}); }
Result<std::string> resolve_codex_program() { return resolve_cli_command("codex", {"codex.cmd", "codex.exe"}); }
Result<std::string> resolve_agent_program() { return resolve_cli_command("agent", {"agent.cmd", "agent.exe"}); }

std::optional<std::string> home_dir(const runtime::Environment& env) {
  if (auto h = env.get("HOME"); h && !h->empty()) return h;
  if (auto h = env.get("USERPROFILE"); h && !h->empty()) return h;
  return std::nullopt;
}

std::optional<std::string> home_dir() {
  return home_dir(runtime::Environment::from_entries(proxy::environment_snapshot()));
}

namespace {
std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace

void set_env_both_cases(runtime::Environment& env, const std::string& key, const std::optional<std::string>& value) {
  std::string lower = ascii_lower(key);
  if (value && !value->empty()) {
    env.set(key, *value);
    env.set(lower, *value);
  } else {
    env.remove(key);
    env.remove(lower);
  }
}

namespace {
// A value that is not valid UTF-8 counts as unset.
std::optional<std::string> usable(std::optional<std::string> v) {
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}
}  // namespace

void apply_proxy_vars(runtime::Environment& env, const EnvLookup& source) {
  for (std::string key : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
    std::string lower = ascii_lower(key);
    auto v = usable(source(key));
    if (!v) v = usable(source(lower));
    if (v && !is_blank(*v))
      set_env_both_cases(env, key, *v);
    else
      set_env_both_cases(env, key, std::nullopt);
  }
}

void cli_child_env(runtime::Environment& env) {
  auto keep = [&](const char* key) {
    auto v = usable(env.get(key));
    if (v && !is_blank(*v)) env.set(key, *v);
  };
  keep("PATH");
  if (auto h = home_dir(env)) {
    auto text = utf8_lossy(*h);
    if (!is_blank(text)) env.set("HOME", text);
  }
  keep("USERPROFILE");
  keep("APPDATA");
  // The proxy comes from the program's proxy setting, never from whatever the environment held
  // when the program started.
  auto proxy = proxy::current_proxy();
  apply_proxy_vars(env, [&](const std::string& key) -> std::optional<std::string> {
    if (!proxy) return std::nullopt;
    if (key == "NO_PROXY" || key == "no_proxy") {
      if (proxy->no_proxy.empty()) return std::nullopt;
      return proxy->no_proxy;
    }
    return proxy->url;
  });
}

runtime::Environment agent_environment() {
  auto env = runtime::Environment::from_entries(proxy::environment_snapshot());
  cli_child_env(env);
  return env;
}

std::string exit_status_text(int code) {
  if (code < 0) return fmt::format("exit code: 0x{:x}", static_cast<unsigned>(code));
  return fmt::format("exit code: {}", code);
}

}  // namespace kavi::cli_resolver
