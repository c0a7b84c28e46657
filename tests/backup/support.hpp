// Shared pieces of the backup tests: the python helper that describes and builds archives, the
// event recorder and an application data folder of the test's own.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/events.hpp"
#include "platform/app_data_dir.hpp"
#include "support/temp_tree.hpp"

namespace kavi::testing {

inline std::string zip_tool() { return std::string(KAVI_FIXTURES) + "/../backup/zip_tool.py"; }

// Runs `cmd` through the shell and gathers its standard output until end of file. `status` gets
// the raw wait status from pclose, not the exit code: on Linux an exit code of 1 arrives as 256.
// If popen fails, the result is empty and `status` is left untouched.
inline std::string run_capture(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

inline nlohmann::json describe_zip(const std::string& path) {
  int status = 0;
  auto out = run_capture("python3 " + zip_tool() + " describe '" + path + "'", &status);
  // EXPECT rather than ASSERT, because gtest's fatal checks need a function returning void. Output
  // that is not JSON makes the parse below throw.
  EXPECT_EQ(status, 0) << out;
  return nlohmann::json::parse(out);
}

inline void build_zip(const std::string& path, const nlohmann::json& entries) {
  std::string cmd = "python3 " + zip_tool() + " build '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "w");
  ASSERT_TRUE(p);
  std::string text = entries.dump();
  fwrite(text.data(), 1, text.size(), p);
  // pclose ends the tool's input and waits for it to exit, so the archive step is over on return.
  // A failed ASSERT leaves only this helper; the calling test runs on.
  ASSERT_EQ(::pclose(p), 0);
}

// Records "backup-progress" payloads while alive.
class ProgressRecorder {
 public:
  ProgressRecorder() {
    // The listener holds `this`, so the destructor must remove it before the members go.
    id_ = events().add_listener([this](const std::string& name, const nlohmann::json& payload) {
      if (name != "backup-progress") return;
      std::lock_guard lk(mu_);
      seen_.push_back(payload);
    });
  }
  ~ProgressRecorder() { events().remove_listener(id_); }
  // One line per payload in arrival order, such as "export:files 3/10".
  std::vector<std::string> stages() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& p : seen_)
      out.push_back(p["operation"].get<std::string>() + ":" + p["stage"].get<std::string>() + " " +
                    std::to_string(p["current"].get<std::uint64_t>()) + "/" +
                    std::to_string(p["total"].get<std::uint64_t>()));
    return out;
  }

 private:
  int id_ = 0;
  std::mutex mu_;
  std::vector<nlohmann::json> seen_;
};

// The application data folder pointed into a temporary tree for one test.
class AppDataDir {
 public:
  explicit AppDataDir(const std::string& path) {
    std::filesystem::create_directories(path);
    // `path` is captured by value, since the resolver outlives the constructor's argument.
    platform::set_app_data_dir_resolver([path]() -> Result<std::filesystem::path> { return std::filesystem::path(path); });
  }
  ~AppDataDir() { platform::set_app_data_dir_resolver(nullptr); }
};

}  // namespace kavi::testing
