// A temporary folder for one test, removed with everything in it afterwards, and small helpers
// to lay files out in it and read them back.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.hpp"

namespace kavi::testing {

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavi-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    root_ = made;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The path of `rel` inside the tree, as text with "/" separators.
  std::string at(const std::string& rel = "") const { return rel.empty() ? root_.string() : (root_ / rel).string(); }

  // Writes `bytes` to `rel`, creating its folders.
  std::string file(const std::string& rel, const std::string& bytes = "") const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::string dir(const std::string& rel) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p);
    return p.string();
  }

 private:
  std::filesystem::path root_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every name in a folder tree, relative, sorted; folders end with "/".
inline std::vector<std::string> tree_names(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    auto rel = std::filesystem::relative(e.path(), root).string();
    out.push_back(e.is_directory() ? rel + "/" : rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A clock that stands still unless told, and records every sleep instead of sleeping.
class FakeClock : public platform::Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point t) : now_(t) {}
  std::chrono::system_clock::time_point now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void sleep_for(std::chrono::milliseconds d) override {
    std::lock_guard lk(mu_);
    sleeps_.push_back(d.count());
    now_ += d;
  }
  std::vector<long long> sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point now_;
  std::vector<long long> sleeps_;
};

}  // namespace kavi::testing
