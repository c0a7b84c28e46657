// Reading entries of a ZIP archive (office packages), over libzip. Every read is capped, so a
// small archive cannot make us inflate gigabytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

struct zip;

namespace kavi::formats {

struct EntryRead {
  enum Status { Ok, Missing, Unreadable, TooLarge } status = Missing;
  std::string bytes;
  std::string error;  // the archive reader's text for Unreadable
  bool ok() const { return status == Ok; }
};

class ZipArchive {
 public:
  // Opens from a file descriptor that the archive then owns (closed with it, or on failure).
  // A failure carries the archive reader's message.
  static Result<std::unique_ptr<ZipArchive>> from_fd(int fd);
  // Opens from bytes held in memory (fuzzing and tests); the archive keeps its own copy.
  static Result<std::unique_ptr<ZipArchive>> from_bytes(std::string bytes);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  std::uint64_t entry_count() const;
  // The entry's name as stored; nothing when the entry cannot be stat'ed.
  std::optional<std::string> name(std::uint64_t index) const;
  // Entry names in central-directory order, unreadable ones left out.
  std::vector<std::string> names() const;
  std::optional<std::uint64_t> index_of(const std::string& name) const;

  // What the central directory declares of an entry: its size, its compressed size and its CRC-32
  // (each only when recorded). A reader that must check what it inflated compares against these.
  struct Declared {
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> compressed_size;
    std::optional<std::uint32_t> crc;
  };
  std::optional<Declared> declared(std::uint64_t index) const;

  EntryRead read(std::uint64_t index, std::uint64_t max_bytes) const;
  EntryRead read(const std::string& name, std::uint64_t max_bytes) const;
  // Hands the entry's data to `sink` piece by piece, so an entry of any size passes in bounded
  // memory. Data beyond the entry's declared size, or beyond `max_bytes`, is refused (TooLarge);
  // a sink that answers false ends the read as Unreadable with the sink's own `error`.
  EntryRead stream(std::uint64_t index, std::uint64_t max_bytes,
                   const std::function<bool(std::string_view chunk)>& sink) const;

 private:
  explicit ZipArchive(::zip* archive, std::string held);
  ::zip* archive_;
  std::string held_;  // backing bytes of an in-memory archive
};

// The entry whole as UTF-8 text; nothing when missing, unreadable or not UTF-8. `too_large` is set
// when the entry passes the cap, which callers report as an error rather than skip.
std::optional<std::string> read_zip_entry_text(const ZipArchive& archive, const std::string& name,
                                               bool* too_large = nullptr);

}  // namespace kavi::formats
