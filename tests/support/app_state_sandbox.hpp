// A fresh application data folder per test, handed to the path resolver, and file helpers.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/app_data_dir.hpp"

namespace kavi::testing {

namespace fs = std::filesystem;

// The resolver is set through a free function, so sandboxes must not overlap: a second one
// redirects the first, and whichever ends first clears the resolver.
class AppDataSandbox {
 public:
  AppDataSandbox() {
    static std::atomic<int> n{0};
    // Process id plus counter keeps parallel test processes and successive sandboxes apart: the
    // second one in process 812 gets kavi-appdata-812-1.
    root_ = fs::temp_directory_path() / ("kavi-appdata-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Only root_ exists at this point; the data folder itself is left for the code under test or
    // put_file to create.
    dir_ = root_ / "data" / platform::kAppIdentifier;
    auto dir = dir_;
    platform::set_app_data_dir_resolver([dir]() -> Result<fs::path> { return dir; });
  }
  ~AppDataSandbox() {
    platform::set_app_data_dir_resolver(nullptr);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& dir() const { return dir_; }
  fs::path file(const std::string& name) const { return dir_ / name; }

 private:
  fs::path root_;
  fs::path dir_;
};

inline void put_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string.
inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string fixture(const std::string& name) {
  return slurp(fs::path(KAVI_FIXTURES) / "app_state" / name);
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Drops the file type bits: 0100600 becomes 0600.
  return st.st_mode & 07777;
}

// Names in the folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // With an error code, a missing folder gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kavi::testing
