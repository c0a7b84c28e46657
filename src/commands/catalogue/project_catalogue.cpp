/*
 * Keeps a project's Markdown entries in a map ordered by relative path and answers with JSON text:
 * every row, or those changed since a given version. rescan, refresh and remove_below compare the
 * disk with the map, collect the differences as changes and hand them to apply, where the version
 * rises. They hold refresh_mu_ for that work and take mu_ inside it, always in this order. mu_ is
 * left free while files are listed and read, so the answers need not wait for the disk. apply
 * locks mu_ itself and must be called without it.
 */
#include "commands/catalogue/project_catalogue.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>

#include <sys/stat.h>

#include <fmt/format.h>

#include "files/legacy_path.hpp"
#include "lib/json_write.hpp"
#include "platform/utf8.hpp"

namespace kavi::catalogue {

namespace stdfs = std::filesystem;

// append_row writes its values by position in this order. A field added or moved here needs the
// same change in both of its branches, the fixed text for unreadable entries included.
const char* const kFields[20] = {"path",    "size",       "mtimeMs",  "chars",      "title",     "chapterNumber", "chapterStatus",
                                 "type",    "tags",       "aliases",  "sources",    "links",     "relations",     "unreadable",
                                 "origin",  "related",    "outlineType", "snapshot", "historical", "tooLarge"};

namespace {

// Strictly below: "a/b" is under "a", but "a" itself and "ab/c" are not, which is why the
// character after the prefix must be a slash.
bool under(const std::string& rel, const std::string& sub) {
  if (sub.empty()) return true;
  return rel.size() > sub.size() && rel.compare(0, sub.size(), sub) == 0 && rel[sub.size()] == '/';
}

// What a row shows of an entry: a change of anything else (the inode, the change time) is kept
// quietly without a new version.
bool same_row(const Entry& a, const Entry& b) {
  // Times are compared in the milliseconds a row shows. version and page_path are left out because
  // a freshly read entry does not have them until apply fills them in.
  return a.readable == b.readable && a.too_large == b.too_large && a.stat_ok == b.stat_ok &&
         a.stamp.size == b.stamp.size && mtime_ms_of(a.stamp) == mtime_ms_of(b.stamp) && a.facts == b.facts;
}

Entry entry_of(const ReadResult& r) {
  Entry e;
  e.stamp = r.stamp;
  e.stat_ok = r.stat_ok;
  e.readable = r.readable;
  e.too_large = r.too_large;
  if (r.readable) e.facts = r.facts;
  return e;
}

// For a file whose stat failed in the listing: readable stays false and the facts stay empty, so
// the file still has a row.
Entry unreadable_entry(const ListedFile& f) {
  Entry e;
  e.stamp = f.stamp;
  e.stat_ok = f.stat_ok;
  return e;
}

// Facts and row paths are valid UTF-8 by construction (cut from decoded text at character
// boundaries; paths made valid by page_path_of): only the escapes are needed.
void append_text(std::string& out, std::string_view s) { append_json_string(out, s); }

// The largest 64-bit value has 20 digits, so the buffer always suffices and the result needs no
// error check.
void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_string_list(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    append_text(out, list[i]);
  }
  out.push_back(']');
}

void append_optional(std::string& out, const std::optional<std::string>& v) {
  if (v)
    append_text(out, *v);
  else
    out += "null";
}

// Whole values below 2^53 go through the integer writer, where the cast is exact: 12.0 gives 12,
// while 12.5 goes to fmt and gives 12.5.
void append_number(std::string& out, double v) {
  if (std::floor(v) == v && std::fabs(v) < 9007199254740992.0)
    append_int(out, static_cast<std::int64_t>(v));
  else
    out += fmt::format("{}", v);
}

void append_row(std::string& out, const std::string& rel, const Entry& e) {
  out.push_back('[');
  // seed and apply set page_path on the entries they keep; working it out here covers an entry
  // without one.
  append_text(out, e.page_path.empty() ? page_path_of(rel) : e.page_path);
  out.push_back(',');
  append_uint(out, e.stamp.size);
  out.push_back(',');
  append_int(out, mtime_ms_of(e.stamp));
  out.push_back(',');
  if (!e.readable) {
    // Stands for the 16 fields from chars to historical: five nulls, five empty lists, the
    // unreadable flag as true, then origin, related and the last three. tooLarge follows on the
    // next line.
    out += "null,null,null,null,null,[],[],[],[],[],true,null,[],null,null,null,";
    out += e.too_large ? "true]" : "false]";
    return;
  }
  const FileFacts& f = e.facts;
  append_uint(out, f.chars);
  out.push_back(',');
  append_text(out, f.title);
  out.push_back(',');
  if (f.chapter_number)
    append_number(out, *f.chapter_number);
  else
    out += "null";
  out.push_back(',');
  append_optional(out, f.chapter_status);
  out.push_back(',');
  append_optional(out, f.type);
  out.push_back(',');
  append_string_list(out, f.tags);
  out.push_back(',');
  append_string_list(out, f.aliases);
  out.push_back(',');
  append_string_list(out, f.sources);
  out.push_back(',');
  append_string_list(out, f.links);
  out += ",[";
  for (std::size_t i = 0; i < f.relations.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    append_text(out, f.relations[i].first);
    out.push_back(',');
    append_text(out, f.relations[i].second);
    out.push_back(']');
  }
  out += "],false,";
  append_optional(out, f.origin);
  out.push_back(',');
  append_string_list(out, f.related);
  out.push_back(',');
  append_optional(out, f.outline_type);
  out.push_back(',');
  append_optional(out, f.snapshot);
  out.push_back(',');
  append_optional(out, f.historical);
  out += ",false]";
}

void append_fields(std::string& out) {
  out += "\"fields\":[";
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    if (i) out.push_back(',');
    out += fmt::format("\"{}\"", kFields[i]);
  }
  out.push_back(']');
}

// Shared by all catalogues of the process and changed without a lock, hence atomic.
std::atomic<std::uint64_t> g_high_water{0};

std::size_t depth_of(const std::string& rel) { return static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')); }

}  // namespace

std::uint64_t highest_version() { return g_high_water.load(); }

void note_version(std::uint64_t v) {
  // Raises the mark to `v` and never lowers it. A failed exchange reloads `cur`, so the loop also
  // ends once another thread has stored a value at least as high.
  std::uint64_t cur = g_high_water.load();
  while (cur < v && !g_high_water.compare_exchange_weak(cur, v)) {
  }
}

std::string page_path_of(const std::string& rel) {
  // Most paths hold neither "KZ" nor a broken name: they are their own page path.
  if (rel.find("KZ") == std::string::npos && is_valid_utf8(rel)) return rel;
  // The slash is put in front for the call and cut off again, so the result is relative like
  // `rel`.
  return files::entry_path_text_of("/" + rel).substr(1);
}

// "/a/b/" is first cut to "a/b". A folder of nothing but slashes becomes empty, which
// snapshot_json takes as the whole project.
std::string page_folder_of(const std::string& folder) {
  std::string f = folder;
  while (!f.empty() && f.front() == '/') f.erase(f.begin());
  while (!f.empty() && f.back() == '/') f.pop_back();
  if (f.empty()) return f;
  return files::entry_path_text_of("/" + f).substr(1);
}

// The floor starts at the first version because no removal before it is known: a `since` below it
// is answered with reset.
ProjectCatalogue::ProjectCatalogue(std::string project_path, stdfs::path root, std::uint64_t first_version)
    : project_path_(std::move(project_path)), root_(std::move(root)), version_(first_version), floor_(first_version) {
  note_version(first_version);
}

void ProjectCatalogue::seed(std::map<std::string, Entry> entries) {
  std::lock_guard lk(mu_);
  entries_ = std::move(entries);
  // Every seeded entry gets the current version, whatever version it was saved with. A page
  // already at that version is sent none of them as changes.
  for (auto& [rel, e] : entries_) {
    e.version = version_;
    e.page_path = page_path_of(rel);
  }
}

std::uint64_t ProjectCatalogue::version() const {
  std::lock_guard lk(mu_);
  return version_;
}

std::size_t ProjectCatalogue::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

// Both are copied under one lock, so the version belongs to exactly these entries.
std::pair<std::map<std::string, Entry>, std::uint64_t> ProjectCatalogue::copy_entries() const {
  std::lock_guard lk(mu_);
  return {entries_, version_};
}

bool ProjectCatalogue::apply(std::vector<Change> changes) {
  std::lock_guard lk(mu_);
  // All changes of one call share this version, and it is published only when a row really
  // changed: at 41, three altered files all become 42, while three files with the same rows leave
  // it at 41.
  const std::uint64_t next = version_ + 1;
  bool any = false;
  for (auto& c : changes) {
    if (c.entry) {
      auto it = entries_.find(c.rel);
      if (it != entries_.end() && same_row(it->second, *c.entry)) {
        // Same row: keep the newer stamp without a new version.
        std::uint64_t v = it->second.version;
        // The new entry arrives without a page path, so the old one is taken out before the
        // assignment overwrites it.
        std::string page = std::move(it->second.page_path);
        it->second = std::move(*c.entry);
        it->second.version = v;
        it->second.page_path = std::move(page);
        continue;
      }
      c.entry->version = next;
      c.entry->page_path = page_path_of(c.rel);
      entries_[c.rel] = std::move(*c.entry);
      // A file that comes back loses its removal record; otherwise changes_json could name the
      // same path both as a row and as removed.
      removed_.erase(c.rel);
      any = true;
    } else if (entries_.erase(c.rel)) {
      // Recorded only when an entry was really erased, so removing an unknown path makes no new
      // version.
      removed_[c.rel] = next;
      any = true;
    }
  }
  if (!any) return false;
  version_ = next;
  note_version(next);
  if (removed_.size() > kMaxTombstones) {
    std::vector<std::pair<std::uint64_t, std::string>> by_version;
    by_version.reserve(removed_.size());
    for (const auto& [rel, v] : removed_) by_version.emplace_back(v, rel);
    std::sort(by_version.begin(), by_version.end());
    // Drops down to three quarters of the limit, so that the sort does not run at each further
    // removal: with 20001 records the 5001 oldest go and 15000 stay.
    std::size_t drop = removed_.size() - kMaxTombstones * 3 / 4;
    for (std::size_t i = 0; i < drop; ++i) {
      // The floor rises to the newest dropped version. A `since` equal to it can still be
      // answered, because changes_json sends only removals with a higher version.
      floor_ = std::max(floor_, by_version[i].first);
      removed_.erase(by_version[i].second);
    }
  }
  return true;
}

// The caller holds refresh_mu_, so no other refresh can change the entries between the comparison
// under mu_ and the final apply. Files with an unchanged stamp add no change, and entries missing
// from the listing are removed only when `whole_subtree` is set.
bool ProjectCatalogue::read_and_apply(const std::vector<ListedFile>& listed, const std::string& sub, bool whole_subtree) {
  // The listing and the entries below `sub` are both in path order: one walk along both finds
  // what is new, what changed and what is gone.
  std::vector<const ListedFile*> files;
  files.reserve(listed.size());
  for (const auto& f : listed) files.push_back(&f);
  // The walk needs the same order as the map's keys. Sorting is required because the listing
  // threads deliver files in no fixed order.
  std::sort(files.begin(), files.end(), [](const ListedFile* a, const ListedFile* b) { return a->rel < b->rel; });
  std::vector<std::string> to_read;
  std::vector<Change> changes;
  {
    std::lock_guard lk(mu_);
    // Keys that begin with `sub` and a slash lie next to each other in the map, so the walk can
    // start at the first and stop at the first key not under `sub`.
    auto it = sub.empty() ? entries_.begin() : entries_.lower_bound(sub + "/");
    auto gone_before = [&](const std::string* rel) {
      // Entries before `rel` (or all that remain below `sub` when null) are not on disk.
      while (it != entries_.end() && under(it->first, sub) && (!rel || it->first < *rel)) {
        if (whole_subtree) changes.push_back(Change{it->first, std::nullopt});
        ++it;
      }
    };
    for (const ListedFile* f : files) {
      gone_before(&f->rel);
      const Entry* known = nullptr;
      if (it != entries_.end() && it->first == f->rel) {
        known = &it->second;
        ++it;
      } else if (!under(f->rel, sub)) {
        // The walk covers only keys below `sub`, so a file from elsewhere is looked up directly.
        auto found = entries_.find(f->rel);
        if (found != entries_.end()) known = &found->second;
      }
      if (!f->stat_ok) {
        // There is nothing to read here, so the entry is built from the listing alone and becomes
        // a change only if its row differs.
        Entry e = unreadable_entry(*f);
        if (!known || !same_row(*known, e)) changes.push_back(Change{f->rel, std::move(e)});
        continue;
      }
      // The cache's key: size and modification time. An entry that could not be read is tried
      // again; one too large to read stays so while its stamp does.
      bool same = known && (known->readable || known->too_large) && known->stamp.size == f->stamp.size &&
                  known->stamp.mtime_ns == f->stamp.mtime_ns;
      if (!same) to_read.push_back(f->rel);
    }
    gone_before(nullptr);
  }
  // Runs after mu_ is released, since reading may take long. Results come back in the order of
  // `to_read`, so the index pairs each with its path.
  auto results = read_many(root_, to_read);
  for (std::size_t i = 0; i < results.size(); ++i) changes.push_back(Change{to_read[i], entry_of(results[i])});
  return apply(std::move(changes));
}

// The lock spans listing, reading and applying, so a second refresh cannot slip an outcome in
// between. A folder that is gone lists nothing, and its entries are then removed.
bool ProjectCatalogue::rescan(const std::string& sub, const std::function<void(const std::string&)>& on_dir) {
  std::lock_guard serial(refresh_mu_);
  Listing listing = list_markdown(root_, sub, on_dir);
  return read_and_apply(listing.files, sub, true);
}

bool ProjectCatalogue::remove_below(const std::string& rel) {
  std::lock_guard serial(refresh_mu_);
  std::vector<Change> changes;
  {
    std::lock_guard lk(mu_);
    // `rel` may itself be an entry, and it is not covered by the range below it, which starts
    // after the slash.
    if (entries_.count(rel)) changes.push_back(Change{rel, std::nullopt});
    auto begin = rel.empty() ? entries_.begin() : entries_.lower_bound(rel + "/");
    for (auto it = begin; it != entries_.end() && under(it->first, rel); ++it) changes.push_back(Change{it->first, std::nullopt});
  }
  return apply(std::move(changes));
}

bool ProjectCatalogue::refresh(const std::string& rel, bool force, const std::function<void(const std::string&)>& on_dir) {
  if (rel.empty()) return rescan("", on_dir);
  if (is_hidden_path(rel) || depth_of(rel) > kMaxDepth) return false;
  stdfs::path abs = root_ / rel;
  struct stat st;
  if (::stat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // A folder that lies deeper than the tree lists holds nothing the page shows.
    if (depth_of(rel) >= kMaxDepth) return false;
    return rescan(rel, on_dir);
  }
  bool exists = ::stat(abs.c_str(), &st) == 0;
  struct stat lst;
  // stat follows links and fails on a broken one; lstat still finds the link, so such a file is
  // kept and read as unreadable instead of being removed.
  bool link_exists = exists || ::lstat(abs.c_str(), &lst) == 0;
  if (!link_exists || !is_markdown_name(rel)) {
    if (link_exists) return false;  // another kind of file
    // Nothing tells whether the vanished path was a file or a folder, so the entry and everything
    // below it go.
    return remove_below(rel);
  }
  // Locked only from here on, because rescan and remove_below above lock the same mutex
  // themselves, and it is not recursive.
  std::lock_guard serial(refresh_mu_);
  if (!force && exists) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(rel);
    if (it != entries_.end() && (it->second.readable || it->second.too_large)) {
      Stamp now;
      now.size = static_cast<std::uint64_t>(st.st_size);
      now.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      now.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
      now.inode = static_cast<std::uint64_t>(st.st_ino);
      // Unlike a rescan, this compares change time and inode too: a file replaced by another of
      // equal size and modification time is read again.
      if (now == it->second.stamp) return false;
    }
  }
  ReadResult r = read_markdown(root_, rel);
  std::vector<Change> changes;
  changes.push_back(Change{rel, entry_of(r)});
  return apply(std::move(changes));
}

RawJson ProjectCatalogue::snapshot_json(const std::string& folder, const std::string& echo_path) const {
  const std::string pf = page_folder_of(folder);
  RawJson out;
  // Held until the text is complete, so that the version and the rows belong together.
  std::lock_guard lk(mu_);
  out.text.reserve(entries_.size() * 300 + 256);
  out.text += fmt::format("{{\"version\":{},\"projectPath\":", version_);
  append_json_string(out.text, echo_path);
  out.text.push_back(',');
  append_fields(out.text);
  out.text += ",\"rows\":[";
  bool first = true;
  for (const auto& [rel, e] : entries_) {
    if (!pf.empty()) {
      const std::string& pp = e.page_path;
      // The filter compares page paths, not the map's on-disk keys, so it checks each entry
      // instead of jumping to a key range.
      if (!(pp.size() > pf.size() && pp.compare(0, pf.size(), pf) == 0 && pp[pf.size()] == '/')) continue;
    }
    if (!first) out.text.push_back(',');
    first = false;
    append_row(out.text, rel, e);
  }
  out.text += "]}";
  return out;
}

RawJson ProjectCatalogue::changes_json(std::uint64_t since) const {
  RawJson out;
  std::lock_guard lk(mu_);
  // With reset both lists stay empty. It covers a `since` this catalogue has not reached and one
  // older than the kept removals.
  const bool reset = since > version_ || since < floor_;
  // No row or removal is newer than the catalogue's version: a page asking at that version (most
  // asks, once per search and turn) is answered without going over a long novel's rows.
  const bool any = !reset && since < version_;
  out.text += fmt::format("{{\"version\":{},\"reset\":{},", version_, reset ? "true" : "false");
  append_fields(out.text);
  out.text += ",\"upserts\":[";
  bool first = true;
  if (any) {
    for (const auto& [rel, e] : entries_) {
      // Strictly newer rows only: for a `since` of 40 at version 42, entries of 41 and 42 are sent
      // and those of 40 are not.
      if (e.version <= since) continue;
      if (!first) out.text.push_back(',');
      first = false;
      append_row(out.text, rel, e);
    }
  }
  out.text += "],\"removed\":[";
  first = true;
  if (any) {
    for (const auto& [rel, v] : removed_) {
      if (v <= since) continue;
      if (!first) out.text.push_back(',');
      first = false;
      // Removal records hold on-disk names, so the path is converted to match the one its row
      // carried.
      append_text(out.text, page_path_of(rel));
    }
  }
  out.text += "]}";
  return out;
}

}  // namespace kavi::catalogue
