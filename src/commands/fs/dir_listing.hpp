// Nested listings of a folder and copies of files and folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavi::fs {

struct DirEntryInfo {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::optional<std::uint64_t> mtime_ms;
  std::optional<std::uint64_t> size;
  std::optional<std::vector<DirEntryInfo>> children;
};

// Appends the entry as JSON text, keys in the order the page has always seen them.
void append_json(std::string& out, const DirEntryInfo& e);

// Absent or null depth means 30; 0 is raised to 1, more than 30 lowered to 30.
std::uint32_t depth_limit(std::optional<std::uint64_t> max_depth);

// markdown = false leaves every *.md file out (the page takes those from the project catalogue).
std::vector<DirEntryInfo> list_directory(const std::string& path, bool include_hidden,
                                         std::optional<std::uint64_t> max_depth, bool markdown = true);
void copy_file(const std::string& source, const std::string& destination);
std::vector<std::string> copy_directory(const std::string& source, const std::string& destination);

}  // namespace kavi::fs
