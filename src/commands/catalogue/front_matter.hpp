// The three ways the page finds a page's front-matter block, each kept as the page has it:
// the loose block of `parseFrontmatter` (ui/lib/frontmatter.ts: "---" lines with trailing blanks,
// a block within the first lines or inside a yaml fence), the tree's own block (`frontLines` in
// ui/sidebar/knowledge-tree-model.ts) and the strict block of the knowledge readers (`frontBlock`
// in ui/project/wiki-page/frontmatter.ts).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kavi::catalogue {

// Where parseFrontmatter's body starts (0 when the text has no block).
std::size_t loose_body_start(std::string_view text);

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The payload of /^---\r?\n([\s\S]*?)\r?\n---(?:\r?\n|$)/.
std::optional<Span> tree_block(std::string_view text);

// frontBlock: `text` is the block's text, `end` the offset of the "\n" before the closing "---".
struct StrictBlock {
  std::string_view text;
  std::size_t end = 0;
};
std::optional<StrictBlock> strict_block(std::string_view text);

}  // namespace kavi::catalogue
