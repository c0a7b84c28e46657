/*
 * Turns a JSON value into a SourceWatchConfig, taking absent members from a document compiled into
 * the program. read_source_watch_config first decides whether the defaults are needed, then
 * read_with does the reading and filling for both the caller's value and the defaults document.
 * The order of kMembers ties the steps together, since a member is known by its index throughout.
 */
#include "commands/file_sync/source_watch_config.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace kavi::file_sync {

namespace {

constexpr std::string_view kDefaults =
#include "commands/file_sync/source_watch_defaults.inc"
    ;

// A name's index must match its case in set_member and in the fill switch of read_with. It is also
// its position in the array form, so reordering the names changes what an array argument means.
constexpr std::array<const char*, 7> kMembers = {"enabled",     "autoIngest",   "includeExtensions", "excludeExtensions",
                                                 "excludeDirs", "excludeGlobs", "maxFileSizeMb"};

// Sets member `i` of `c` from `v` with strict types.
void set_member(SourceWatchConfig& c, std::size_t i, const json& v) {
  switch (i) {
    case 0: c.enabled = Reader<bool>::read(v); break;
    case 1: c.autoIngest = Reader<bool>::read(v); break;
    case 2: c.includeExtensions = Reader<std::vector<std::string>>::read(v); break;
    case 3: c.excludeExtensions = Reader<std::vector<std::string>>::read(v); break;
    case 4: c.excludeDirs = Reader<std::vector<std::string>>::read(v); break;
    case 5: c.excludeGlobs = Reader<std::vector<std::string>>::read(v); break;
    case 6: c.maxFileSizeMb = Reader<std::uint64_t>::read(v); break;
  }
}

// Reads `v` into a configuration; `defaults` completes missing members (nothing: all required).
SourceWatchConfig read_with(const json& v, const SourceWatchConfig* defaults) {
  std::array<bool, kMembers.size()> seen{};
  SourceWatchConfig c;
  if (v.is_object()) {
    // Looping over the known names means extra keys in the object are ignored. A key holding null
    // counts as present and goes to the strict reader, not to the defaults.
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      auto it = v.find(kMembers[i]);
      if (it == v.end()) continue;
      set_member(c, i, *it);
      seen[i] = true;
    }
  } else if (v.is_array()) {
    // Checked before the loop because i also indexes seen. A shorter array is fine: [false, true]
    // sets enabled and autoIngest, leaving indexes 2 to 6 to the defaults.
    if (v.size() > kMembers.size()) fail_invalid_length(v.size(), "fewer elements in array");
    for (std::size_t i = 0; i < v.size(); ++i) {
      set_member(c, i, v[i]);
      seen[i] = true;
    }
  } else {
    fail_invalid_type(v, "struct SourceWatchConfig");
  }
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    if (seen[i]) continue;
    if (!defaults) fail_missing_field(kMembers[i]);
    switch (i) {
      case 0: c.enabled = defaults->enabled; break;
      case 1: c.autoIngest = defaults->autoIngest; break;
      case 2: c.includeExtensions = defaults->includeExtensions; break;
      case 3: c.excludeExtensions = defaults->excludeExtensions; break;
      case 4: c.excludeDirs = defaults->excludeDirs; break;
      case 5: c.excludeGlobs = defaults->excludeGlobs; break;
      case 6: c.maxFileSizeMb = defaults->maxFileSizeMb; break;
    }
  }
  return c;
}

}  // namespace

std::string_view source_watch_defaults_json() { return kDefaults; }

SourceWatchConfig default_source_watch_config() {
  try {
    // With no defaults to fall back on, a member absent from the document is an error here and
    // ends in the abort below.
    return read_with(json::parse(kDefaults), nullptr);
  } catch (const std::exception&) {
    // The document is fixed at build time; a build where it does not read is broken.
    std::fputs("source-watch-defaults.json must match SourceWatchConfig\n", stderr);
    std::abort();
  }
}

SourceWatchConfig read_source_watch_config(const json& v) {
  // Only a configuration with a missing member needs the defaults.
  bool complete = (v.is_object() && [&] {
    for (auto m : kMembers)
      if (!v.contains(m)) return false;
    return true;
  }()) || (v.is_array() && v.size() >= kMembers.size());
  // An array of eight elements also counts as complete, and read_with then rejects its length.
  if (complete) return read_with(v, nullptr);
  if (!v.is_object() && !v.is_array()) fail_invalid_type(v, "struct SourceWatchConfig");
  SourceWatchConfig d = default_source_watch_config();
  return read_with(v, &d);
}

}  // namespace kavi::file_sync
