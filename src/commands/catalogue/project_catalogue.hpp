// One project's catalogue: every Markdown file the page lists, with its stamp and facts, the
// version at which each last changed, and the removals since, so that a view asks only for what
// changed since the version it holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/catalogue/scan.hpp"
#include "lib/ipc.hpp"

namespace kavi::catalogue {

// The row fields, in order, as the answers name them.
extern const char* const kFields[20];

struct Entry {
  Stamp stamp;
  bool stat_ok = false;
  bool readable = false;
  bool too_large = false;  // past kMaxFactsFileBytes: listed with its stamp, never read
  FileFacts facts;
  std::uint64_t version = 0;  // the catalogue version at which the entry last changed
  std::string page_path;      // the path as rows write it (set when the entry is kept)
};

class ProjectCatalogue {
 public:
  // `project_path` is the path as the page gave it (echoed in answers), `root` the real folder.
  ProjectCatalogue(std::string project_path, std::filesystem::path root, std::uint64_t first_version);

  const std::string& project_path() const { return project_path_; }
  const std::filesystem::path& root() const { return root_; }

  // Entries from the persisted cache: trusted while their size and time match the file.
  void seed(std::map<std::string, Entry> entries);

  // Brings the entries below `sub` ("" for all) up to date with the disk: files whose stamp
  // differs from the entry (or every listed file when `force`) are read. Gives whether anything
  // changed. `on_dir` hears every folder listed (for the watcher).
  bool rescan(const std::string& sub, const std::function<void(const std::string&)>& on_dir = {});

  // One path (file or folder, relative, on-disk names) heard about from a write or the watcher.
  // A file is read again when `force` or when its stamp differs; a folder is rescanned; a path
  // that is gone is removed with everything below it.
  bool refresh(const std::string& rel, bool force, const std::function<void(const std::string&)>& on_dir = {});

  // Everything below `rel` is gone (a folder moved away).
  bool remove_below(const std::string& rel);

  std::uint64_t version() const;
  // The answers, as JSON text.
  // `echo_path`: the project path as this caller wrote it.
  RawJson snapshot_json(const std::string& folder, const std::string& echo_path) const;
  RawJson changes_json(std::uint64_t since) const;

  // A copy of the entries and the version they stand at, for the persisted cache.
  std::pair<std::map<std::string, Entry>, std::uint64_t> copy_entries() const;
  std::size_t size() const;

 private:
  struct Change {
    std::string rel;
    std::optional<Entry> entry;  // nothing: removed
  };
  // Applies changes under one new version; gives whether there were any.
  bool apply(std::vector<Change> changes);
  bool read_and_apply(const std::vector<ListedFile>& files, const std::string& sub, bool whole_subtree);

  const std::string project_path_;
  const std::filesystem::path root_;
  // One refresh at a time: a slow reader must never apply an older text over a newer one.
  std::mutex refresh_mu_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::uint64_t> removed_;  // tombstones: path → version of removal
  std::uint64_t version_;
  std::uint64_t floor_;  // a `since` below this cannot be answered from the kept removals
};

// The highest version any catalogue of this process has given (or announced); a catalogue opened
// again starts above it, so no version from before can be mistaken for one of the new catalogue.
std::uint64_t highest_version();
void note_version(std::uint64_t v);

// A path as the page writes it: the knowledge folder "KZ" as "wiki" (list_directory's naming).
std::string page_path_of(const std::string& rel);
// A folder argument in either naming to the page's naming, without leading or trailing "/".
std::string page_folder_of(const std::string& folder);

// How many removals are kept for `changes`; older ones make a `since` before them answer reset.
inline constexpr std::size_t kMaxTombstones = 20000;

}  // namespace kavi::catalogue
