// Writing a backup archive entry by entry (minizip, zlib's own ZIP writer): file entries deflated
// at level 6 and marked 0644, folder entries stored and marked 0755, UTF-8 names flagged, UTC DOS
// times, ZIP64 records only where a size, offset or count needs them. A name is written once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kavi::backup {

// DOS date and time (high and low 16 bits) of a moment in UTC; 1980-01-01 00:00:00 when the
// moment lies outside what the fields can hold.
std::uint32_t dos_time_utc(std::chrono::system_clock::time_point t);

class ZipWriter {
 public:
  // Takes over `fd` (an empty file open for reading and writing); it is flushed to disk and closed by finish().
  static Result<std::unique_ptr<ZipWriter>> over_fd(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // `name` ends in "/".
  Done add_directory(const std::string& name, std::uint32_t dos_time);
  // A file entry whose data follows through write(); `expected_size` picks the ZIP64 form for
  // data of 4 GiB or more.
  Done begin_file(const std::string& name, std::uint32_t dos_time, std::uint64_t expected_size);
  Done write(std::string_view data);
  Done end_file();
  Done add_file(const std::string& name, std::uint32_t dos_time, std::string_view data);
  // Writes the central directory, flushes the file to disk and closes it.
  Done finish();

 private:
  ZipWriter() = default;
  Done open_entry(const std::string& name, std::uint32_t dos_time, bool directory, bool zip64);

  void* zip_ = nullptr;
  struct Sink;
  std::unique_ptr<Sink> sink_;
  std::set<std::string> names_;
  bool in_file_ = false;
  bool zip64_entry_ = false;
  std::uint64_t written_ = 0;
};

}  // namespace kavi::backup
