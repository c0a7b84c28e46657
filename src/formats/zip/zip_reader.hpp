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

// Why an entry gave no data. Callers word each kind their own way (a missing part is a broken
// package, one past the cap is refused, an unreadable one is reported with the reader's text).
struct EntryFailure {
  enum Kind { Missing, Unreadable, TooLarge } kind = Missing;
  std::string message;  // the archive reader's text for Unreadable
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

  // The entry's bytes, at most `max_bytes` of them.
  Result<std::string, EntryFailure> read(std::uint64_t index, std::uint64_t max_bytes) const;
  Result<std::string, EntryFailure> read(const std::string& name, std::uint64_t max_bytes) const;
  // Hands the entry's data to `sink` piece by piece, so an entry of any size passes in bounded
  // memory. Data beyond the entry's declared size, or beyond `max_bytes`, is refused (TooLarge);
  // a sink that answers false ends the read as Unreadable with no text: the sink knows why.
  Result<Unit, EntryFailure> stream(std::uint64_t index, std::uint64_t max_bytes,
                                    const std::function<bool(std::string_view chunk)>& sink) const;

 private:
  explicit ZipArchive(::zip* archive, std::string held);
  ::zip* archive_;
  std::string held_;  // backing bytes of an in-memory archive
};

// The entry whole as UTF-8 text, within kMaxEntryBytes. Text that is not UTF-8 fails as
// Unreadable; callers that skip a missing or broken part still refuse one past the cap (TooLarge).
Result<std::string, EntryFailure> read_zip_entry_text(const ZipArchive& archive, const std::string& name);

}  // namespace kavi::formats
