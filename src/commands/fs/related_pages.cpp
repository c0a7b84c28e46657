// `find_related_wiki_pages`: the knowledge pages drawn from a source document, found by the
// source's name in a page's text, its folder, or its front-matter sources.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <glib.h>

#include "lib/command_table.hpp"
#include "platform/utf8.hpp"

namespace kavi::fs {

namespace {

namespace stdfs = std::filesystem;

// Bytes that are not valid UTF-8 go through utf8_lossy first, because g_utf8_strdown expects valid
// input. GLib hands back a buffer the caller owns, so it is copied out and freed here.
std::string unicode_lower(const std::string& s) {
  std::string valid = utf8_lossy(s);
  gchar* lower = g_utf8_strdown(valid.c_str(), static_cast<gssize>(valid.size()));
  std::string out = lower ? lower : "";
  g_free(lower);
  return out;
}

bool is_dir_following_links(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

struct Needle {
  std::string name;  // lower-cased last component
  std::string stem;  // lower-cased part before the last "."
};

// "raw/Notes.v2.PDF" gives name "notes.v2.pdf" and stem "notes.v2", cut at the last dot. A name
// without a dot, or one like ".env" whose stem would be empty, uses the whole name as its stem.
Needle prepare(const std::string& source_name) {
  std::string last = source_name;
  auto slash = source_name.rfind('/');
  if (slash != std::string::npos && slash + 1 < source_name.size()) last = source_name.substr(slash + 1);
  Needle n;
  n.name = unicode_lower(last);
  auto dot = last.rfind('.');
  std::string stem = dot == std::string::npos ? std::string() : last.substr(0, dot);
  n.stem = stem.empty() ? n.name : unicode_lower(stem);
  return n;
}

// `name` must already be lower-cased, since only the block is lowered here. Text that does not
// open with a "---" line, or never closes the block, names nothing.
bool front_matter_names(const std::string& text, const std::string& name) {
  if (text.rfind("---\n", 0) != 0) return false;
  // The search starts at 3 so that the newline of the opening line can also begin the closing one.
  // "---\n---" closes at 3, where close - 4 would wrap round, hence the test for an empty block
  // below.
  auto close = text.find("\n---", 3);
  if (close == std::string::npos) return false;
  std::string block = close > 4 ? unicode_lower(text.substr(4, close - 4)) : std::string();
  // Stays true from a "sources:" line through the blank or indented lines after it; another
  // unindented line ends the entry, so a name under a different key does not count.
  bool in_entry = false;
  std::size_t start = 0;
  while (start <= block.size()) {
    auto eol = block.find('\n', start);
    std::string line = block.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
    if (line.rfind("sources:", 0) == 0) {
      in_entry = true;
      if (line.find(name) != std::string::npos) return true;
    } else if (in_entry && (line.empty() || line[0] == ' ' || line[0] == '\t')) {
      if (line.find(name) != std::string::npos) return true;
    } else {
      in_entry = false;
    }
    if (eol == std::string::npos) break;
    start = eol + 1;
  }
  return false;
}

// The folder is KZ on disk but callers are given wiki: /p/KZ/a.md is reported as /p/wiki/a.md.
std::string result_path_text(const stdfs::path& p) {
  std::string s = utf8_lossy(p.string());
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.find("/KZ/") != std::string::npos) {
    std::string out;
    std::size_t from = 0;
    for (;;) {
      auto at = s.find("/KZ/", from);
      if (at == std::string::npos) break;
      out += s.substr(from, at - from) + "/wiki/";
      from = at + 4;
    }
    return out + s.substr(from);
  }
  if (s.size() >= 3 && s.compare(s.size() - 3, 3, "/KZ") == 0) s.replace(s.size() - 3, 3, "/wiki");
  return s;
}

// A bare mention in prose is not enough: the name must stand in quotes. Failing that, a page under
// a folder named exactly "sources" matches by how its file name starts, so stem "report" takes
// sources/Report-notes.md. The front matter is tried last.
bool page_matches(const stdfs::path& page, const std::string& text, const Needle& n) {
  std::string lower = unicode_lower(text);
  if (lower.find("\"" + n.name + "\"") != std::string::npos || lower.find("'" + n.name + "'") != std::string::npos)
    return true;
  bool in_sources = false;
  for (const auto& part : page)
    if (part == "sources") in_sources = true;
  if (in_sources && unicode_lower(page.filename().string()).rfind(n.stem, 0) == 0) return true;
  return front_matter_names(text, n.name);
}

// Depth first in listing order. A folder met again through a link is not walked twice, so a link
// back into the knowledge folder cannot make the walk endless.
void scan_wiki_pages(const stdfs::path& folder, const Needle& n, std::vector<std::string>& out,
                     std::set<stdfs::path>& visited) {
  std::error_code ec;
  auto canonical = stdfs::canonical(folder, ec);
  if (!ec && !visited.insert(canonical).second) return;
  // A folder that cannot be opened for listing fails the whole command, while a page that cannot
  // be opened or is not UTF-8 is only skipped below.
  stdfs::directory_iterator it(folder, ec);
  if (ec) throw CommandError(ec.message());
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) throw CommandError(ec.message());
    const auto& path = it->path();
    if (is_dir_following_links(path)) {
      scan_wiki_pages(path, n, out, visited);
      continue;
    }
    std::string file = path.filename().string();
    auto dot = file.rfind('.');
    // The extension is compared exactly, so "a.MD" is passed over, and so is a file called just
    // ".md".
    if (dot == std::string::npos || dot == 0 || file.substr(dot + 1) != "md") continue;
    if (file == "index.md" || file == "overview.md" || file == "log.md") continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (in.bad() || !is_valid_utf8(text)) continue;
    if (page_matches(path, text, n)) out.push_back(result_path_text(path));
  }
}

// KZ wins over wiki when both exist, and the two are not merged. With neither, the answer is an
// empty list rather than an error. Results keep the directory listing order, unsorted.
std::vector<std::string> find_related_wiki_pages(const std::string& project_path, const std::string& source_name) {
  stdfs::path folder = stdfs::path(project_path) / "KZ";
  if (!is_dir_following_links(folder)) folder = stdfs::path(project_path) / "wiki";
  if (!is_dir_following_links(folder)) return {};
  std::vector<std::string> out;
  std::set<stdfs::path> visited;
  scan_wiki_pages(folder, prepare(source_name), out, visited);
  return out;
}

}  // namespace

KAVI_COMMANDS(related_page_commands) {
  return {
      command("find_related_wiki_pages", Mode::B, guarded(), {"projectPath", "sourceName"},
              [](const Ctx&, std::string project_path, std::string source_name) {
                return find_related_wiki_pages(project_path, source_name);
              }),
  };
}

}  // namespace kavi::fs
