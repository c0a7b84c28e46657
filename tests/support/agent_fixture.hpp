// Shared pieces of the agent tests: temporary folders, a PATH holding the fake agents, scoped
// environment changes and an event recorder.
#pragma once

#include <chrono>
#include <csignal>
#include <thread>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_resolver/cli_resolver.hpp"
#include "lib/events.hpp"

namespace kavi::testing {

namespace fs = std::filesystem;

// The fixture folder may not exist, so the path is made lexically rather than through "..".
inline std::string fakes_dir() {
  return (fs::path(KAVI_FIXTURES).parent_path().parent_path() / "e2e" / "fakes").string();
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kavi-agents-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    path_ = ::mkdtemp(buf.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_text(const std::string& path, const std::string& text, bool executable = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Sets environment variables for a scope and puts the old values back.
class EnvGuard {
 public:
  void set(const std::string& key, const std::optional<std::string>& value) {
    if (!saved_.count(key)) {
      const char* old = std::getenv(key.c_str());
      saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(key.c_str(), value->c_str(), 1);
    else
      ::unsetenv(key.c_str());
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
    cli_resolver::cli_path_cache().clear();
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary HOME and a PATH whose first folder holds the fake agents (node stays reachable
// through the rest of the original PATH).
class FakeAgents {
 public:
  FakeAgents() {
    fs::create_directories(bin());
    fs::create_directories(home());
    fs::create_symlink(fakes_dir() + "/fake-claude.cjs", bin() + "/claude");
    fs::create_symlink(fakes_dir() + "/fake-codex.cjs", bin() + "/codex");
    const char* path = std::getenv("PATH");
    env.set("PATH", bin() + ":" + (path ? path : "/usr/bin:/bin"));
    env.set("HOME", home());
    cli_resolver::cli_path_cache().clear();
  }
  std::string bin() const { return dir.sub("bin"); }
  std::string home() const { return dir.sub("home"); }

  TempDir dir;
  EnvGuard env;
};

// Records every event; waits for conditions on what arrived.
class EventLog {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  EventLog() {
    id_ = events().add_listener([this](const std::string& n, const nlohmann::json& p) {
      std::lock_guard lk(mu_);
      got_.push_back({n, p});
      cv_.notify_all();
    });
  }
  ~EventLog() { events().remove_listener(id_); }

  std::vector<Event> named(const std::string& name) {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (auto& e : got_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<Event> all() {
    std::lock_guard lk(mu_);
    return got_;
  }
  // True once an event of that name arrived (within the limit).
  bool wait_for(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::function<bool(const nlohmann::json&)> pred = nullptr) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (auto& e : got_)
        if (e.name == name && (!pred || pred(e.payload))) return true;
      return false;
    });
  }

 private:
  int id_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> got_;
};

inline bool process_alive(int pid) { return ::kill(pid, 0) == 0; }

inline std::vector<int> read_pids(const std::string& file) {
  std::vector<int> pids;
  std::ifstream f(file);
  int p;
  while (f >> p) pids.push_back(p);
  return pids;
}

// Waits until the file lists `n` process ids.
inline std::vector<int> wait_pids(const std::string& file, std::size_t n,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  auto pids = read_pids(file);
  while (pids.size() < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pids = read_pids(file);
  }
  return pids;
}

}  // namespace kavi::testing
