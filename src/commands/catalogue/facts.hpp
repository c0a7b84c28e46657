// The facts the views list a Markdown file by, each computed exactly as the page's own function
// computes it (the page's functions stay the definition; a differential test over a generated
// corpus compares the two):
//   chars          countChapterWords            ui/project/chapter-naming.ts
//   title          parsePage's title            ui/sidebar/knowledge-tree-model.ts
//   chapterNumber, chapterStatus, origin  frontLines    ui/sidebar/knowledge-tree-model.ts
//   type           readLineField(text, 'type', true)            ui/project/wiki-page
//   tags, aliases, sources  readFrontmatterList                  ui/project/wiki-page
//   links          wikiLinkTargets (whole text)                 ui/project/wiki-page
//   relations      parseRelationLine over the body's lines, as the knowledge graph reads them
//   related        readFrontmatterList(text, 'related')          ui/project/wiki-page
//   outlineType, snapshot, historical  readLineField(text, key, true) of `outline_type`, the
//                  first of `snapshot` / `snapshot_id` / `snapshotId`, and `is_historical`
//                  (what the knowledge graph and the retrieval graph take from a page)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavi::catalogue {

struct FileFacts {
  std::uint64_t chars = 0;
  std::string title;
  std::optional<double> chapter_number;
  std::optional<std::string> chapter_status;
  std::optional<std::string> type;
  std::optional<std::string> origin;  // frontLines' `origin` (a clipped page's "web-clip")
  std::vector<std::string> tags;
  std::vector<std::string> aliases;
  std::vector<std::string> sources;
  std::vector<std::string> links;
  std::vector<std::pair<std::string, std::string>> relations;  // [relation, target]
  std::vector<std::string> related;
  std::optional<std::string> outline_type;
  std::optional<std::string> snapshot;
  std::optional<std::string> historical;

  bool operator==(const FileFacts&) const = default;
};

// `text` is the file as read_file answers it (valid UTF-8, no byte-order mark); `path` is any
// path whose last segment is the file name (the title falls back to its stem).
FileFacts extract_facts(std::string_view text, std::string_view path);

// The single rules, for their own tests.
std::uint64_t count_chapter_words(std::string_view text);
std::string page_title(std::string_view text, std::string_view path);
std::optional<std::string> read_line_field_in_block(std::string_view text, std::string_view key);
std::vector<std::string> read_frontmatter_list(std::string_view text, std::string_view key);
std::vector<std::string> wiki_link_targets(std::string_view text);
std::vector<std::pair<std::string, std::string>> relation_lines(std::string_view text);
// readTitle: a quoted title read as a one-line YAML scalar, else its quotes stripped.
std::string read_title_value(std::string_view value);

}  // namespace kavi::catalogue
