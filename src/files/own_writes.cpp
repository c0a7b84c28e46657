#include "files/own_writes.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "platform/clock.hpp"
#include "platform/utf8.hpp"

namespace kavi::files {

namespace {

constexpr std::int64_t kKeepMs = 4000;

std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::int64_t>& recorded() {
  static std::map<std::string, std::int64_t> m;
  return m;
}

std::int64_t ms_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string canonical_text(const std::string& path) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  stdfs::path p(path);
  auto c = stdfs::canonical(p, ec);
  if (!ec) return c.string();
  // Walk up to the deepest ancestor that exists, then put the missing tail back in order.
  std::vector<stdfs::path> tail;
  stdfs::path cur = p;
  while (cur.has_relative_path() || cur.has_root_path()) {
    tail.push_back(cur.filename());
    stdfs::path parent = cur.parent_path();
    if (parent == cur || parent.empty()) break;
    cur = parent;
    auto base = stdfs::canonical(cur, ec);
    if (!ec) {
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) base /= *it;
      return base.string();
    }
  }
  return path;
}

}  // namespace

std::string own_write_key(const std::string& path) {
  std::string key = utf8_lossy(canonical_text(path));
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

void record_own_write(const std::string& path) {
  std::string key = own_write_key(path);
  std::int64_t now = ms_of(platform::clock()->now());
  std::lock_guard lk(mu());
  auto& m = recorded();
  // Expired entries are swept once per keeping time, not at every write: a copy of thousands of
  // files records each one, and a sweep per record made the copy quadratic. A look-up checks the
  // time itself, so an expired entry still standing is never taken for a recent write.
  static std::int64_t next_sweep = 0;
  if (now >= next_sweep) {
    std::erase_if(m, [&](const auto& kv) { return kv.second <= now; });
    next_sweep = now + kKeepMs;
  }
  m[key] = now + kKeepMs;
}

bool is_own_write(const std::string& path, std::chrono::system_clock::time_point now) {
  std::string key = own_write_key(path);
  std::lock_guard lk(mu());
  auto it = recorded().find(key);
  return it != recorded().end() && it->second > ms_of(now);
}

}  // namespace kavi::files
