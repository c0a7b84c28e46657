// The one-file write and delete commands, callable without the dispatcher.
#pragma once

#include <filesystem>
#include <string>

namespace kavi::fs {

void write_file(const std::string& path, const std::string& contents);
bool write_file_if_absent(const std::string& path, const std::string& contents);
// With sync_folder false the rename is not yet durable: the caller flushes the folder
// (platform::sync_folder_of) before it reports the write done.
void write_file_atomic(const std::string& path, const std::string& contents, bool sync_folder = true);
void create_directory(const std::string& path);
void delete_file(const std::string& path);

// Removes a file, or a folder with everything in it, retrying while another program blocks it:
// at most 4 attempts, 250, 500 and 1,000 ms apart.
std::error_code retry_file_op(const std::filesystem::path& p, bool is_dir);

// The root, the home folder, the application data folder, and every folder holding one of them.
bool is_protected_folder(const std::filesystem::path& p);

}  // namespace kavi::fs
