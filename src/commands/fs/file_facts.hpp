// File facts, digest, base64 and reveal, callable without the dispatcher.
#pragma once

#include <cstdint>
#include <string>

namespace kavi::fs {

struct Base64File {
  std::string base64;
  std::string mime_type;
};

bool file_exists(const std::string& path);
std::uint64_t get_file_size(const std::string& path);
std::uint64_t get_file_modified_time(const std::string& path);
std::string get_file_md5(const std::string& path);
Base64File read_file_as_base64(const std::string& path);
void open_file_location(const std::string& path);
// The path with every symbolic link resolved. A tail that does not exist yet is kept as written
// below the real path of its nearest existing folder, so a file about to be made can be judged
// too; "." or ".." in that tail, or a relative path, is refused.
std::string real_path(const std::string& path);

}  // namespace kavi::fs
