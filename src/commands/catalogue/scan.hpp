// Finding a project's Markdown files as the page's tree lists them (what `list_directory` lists
// without hidden entries, 30 folders deep, links followed) and reading their facts in parallel.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/catalogue/facts.hpp"

namespace kavi::catalogue {

// The stamp a file is known by. `size` and `mtime_ns` key the persisted cache; `ctime_ns` and
// `inode` also tell the watcher that a file it hears about is the one already read.
struct Stamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t inode = 0;
  bool operator==(const Stamp&) const = default;
};

struct ListedFile {
  std::string rel;  // relative to the root as on disk, "/" separators
  bool stat_ok = false;
  Stamp stamp;
};

struct Listing {
  std::vector<ListedFile> files;
  std::vector<std::string> dirs;  // every folder listed, "" for the root
};

// Folder depth below the root up to which entries are listed, as list_directory's.
inline constexpr std::size_t kMaxDepth = 30;

// A file larger than this is listed with its stamp and as too large, and never read for its facts:
// the page cannot open it as text either (read_file refuses past the same size), a novel's longest
// chapter is a few megabytes, and one stray file of gigabytes must not take the program's memory
// with it, at the open of its novel or at the shelf's counts.
inline constexpr std::uint64_t kMaxFactsFileBytes = 64ull << 20;

bool is_markdown_name(std::string_view name);
// Whether any segment of a relative path starts with "." (the page never lists it).
bool is_hidden_path(std::string_view rel);

// Lists the Markdown files below `root`/`sub` (`sub` "" for the whole project). `on_dir` hears
// each folder before its entries are read, so a watch added there misses nothing after it.
Listing list_markdown(const std::filesystem::path& root, const std::string& sub,
                      const std::function<void(const std::string& rel_dir)>& on_dir = {});

struct ReadResult {
  bool readable = false;
  bool too_large = false;  // a regular file past kMaxFactsFileBytes (then never readable)
  bool stat_ok = false;
  Stamp stamp;
  FileFacts facts;
};

// Reads one file as read_file would answer it and computes its facts. A file that is not a
// regular file, cannot be opened or read, is unreadable; its stamp is still given when known. A
// file past kMaxFactsFileBytes (by its size, or by what a read finds when it grew meanwhile) is
// too large: at most that many bytes and one more are ever read of it.
ReadResult read_markdown(const std::filesystem::path& root, const std::string& rel);

// Reads many files on up to `threads` threads; results in the order of `rels`.
std::vector<ReadResult> read_many(const std::filesystem::path& root, const std::vector<std::string>& rels,
                                  unsigned threads = 0);

// How many files this process has opened to read their facts (tests show that a warm open
// reads none), and how many bytes it has read of them.
std::uint64_t files_read_count();
std::uint64_t bytes_read_count();

std::int64_t mtime_ms_of(const Stamp& s);

}  // namespace kavi::catalogue
