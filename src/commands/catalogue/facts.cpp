// Each rule below follows one page function step by step (named beside it); where a regular
// expression of the page backtracks, the comment says which of its matches the code takes.
#include "commands/catalogue/facts.hpp"

#include <cmath>

#include "commands/catalogue/front_matter.hpp"
#include "commands/catalogue/js_text.hpp"

namespace kavi::catalogue {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool blank(char c) { return c == ' ' || c == '\t'; }

// The result may equal s.size(), so it has to be checked before it indexes s.
std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && blank(s[i])) ++i;
  return i;
}

// js-yaml's one-line quoted scalar: the value, or nothing when js-yaml would throw or read
// something other than a string (a mapping such as `"a": b`).
std::optional<std::string> yaml_quoted(std::string_view v) {
  // Characters js-yaml refuses anywhere in its input (or inside a quoted scalar).
  for (std::size_t i = 0; i < v.size();) {
    std::size_t len;
    char32_t c = code_point_at(v, i, len);
    // The whole value is checked before the scalar is read, so a control character in a comment
    // after the closing quote refuses it too. Tab and U+0085 pass.
    if ((c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x84) || (c >= 0x86 && c <= 0x9F) || c == 0xFFFE || c == 0xFFFF)
      return std::nullopt;
    i += len;
  }
  std::string out;
  // Starts past the opening quote: v must be non-empty and begin with a quote, which
  // read_title_value checks before the call.
  std::size_t i = 1;
  if (v[0] == '\'') {
    while (true) {
      if (i >= v.size()) return std::nullopt;
      if (v[i] == '\'') {
        // A doubled quote stands for one quote and the scalar goes on: 'it''s' gives it's. A
        // single one closes it, and i then rests just after it.
        if (i + 1 < v.size() && v[i + 1] == '\'') {
          out.push_back('\'');
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      out.push_back(v[i++]);
    }
  } else {
    char32_t high = 0;  // a \u high surrogate waiting for its low half
    auto put = [&](char32_t c) {
      if (high) {
        if (c >= 0xDC00 && c <= 0xDFFF) {
          append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (c - 0xDC00));
          high = 0;
          return;
        }
        append_utf8(out, 0xFFFD);
        high = 0;
      }
      if (c >= 0xD800 && c <= 0xDBFF)
        high = c;
      else if ((c >= 0xDC00 && c <= 0xDFFF) || c > 0x10FFFF)
        append_utf8(out, 0xFFFD);
      else
        append_utf8(out, c);
    };
    while (true) {
      if (i >= v.size()) return std::nullopt;
      char ch = v[i];
      if (ch == '"') {
        ++i;
        break;
      }
      if (ch != '\\') {
        std::size_t len;
        char32_t c = code_point_at(v, i, len);
        put(c);
        i += len;
        continue;
      }
      if (i + 1 >= v.size()) return std::nullopt;
      char e = v[i + 1];
      i += 2;
      // An out-of-range marker for "no simple escape"; zero can't serve, because \0 yields it.
      char32_t simple = 0xFFFFFFFF;
      switch (e) {
        case '0': simple = 0x00; break;
        case 'a': simple = 0x07; break;
        case 'b': simple = 0x08; break;
        case 't':
        case '\t': simple = 0x09; break;
        case 'n': simple = 0x0A; break;
        case 'v': simple = 0x0B; break;
        case 'f': simple = 0x0C; break;
        case 'r': simple = 0x0D; break;
        case 'e': simple = 0x1B; break;
        case ' ': simple = ' '; break;
        case '"': simple = '"'; break;
        case '/': simple = '/'; break;
        case '\\': simple = '\\'; break;
        case 'N': simple = 0x85; break;
        case '_': simple = 0xA0; break;
        case 'L': simple = 0x2028; break;
        case 'P': simple = 0x2029; break;
        default: break;
      }
      if (simple != 0xFFFFFFFF) {
        put(simple);
        continue;
      }
      // The count is exact: \x41 gives A, while \x4 followed by the closing quote fails on that
      // quote. A letter known neither here nor above refuses the whole scalar.
      int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (!digits) return std::nullopt;
      char32_t c = 0;
      for (int k = 0; k < digits; ++k, ++i) {
        if (i >= v.size()) return std::nullopt;
        char h = v[i];
        int d = h >= '0' && h <= '9' ? h - '0' : (h | 0x20) >= 'a' && (h | 0x20) <= 'f' ? (h | 0x20) - 'a' + 10 : -1;
        if (d < 0) return std::nullopt;
        c = c * 16 + static_cast<char32_t>(d);
      }
      put(c);
    }
    // A high half at the very end has no later call of put to flush it.
    if (high) append_utf8(out, 0xFFFD);
  }
  // After the scalar: nothing, or blanks and then nothing or a comment.
  if (i == v.size()) return out;
  // A comment needs a blank before it: "a" # b gives a, but "a"#b is refused, as is "a": b.
  if (!blank(v[i])) return std::nullopt;
  i = skip_blanks(v, i);
  if (i == v.size() || v[i] == '#') return out;
  return std::nullopt;
}

// stripQuotes (wiki-page/frontmatter.ts).
std::string_view strip_quotes(std::string_view value) {
  std::string_view v = js_trim(value);
  // Both ends must carry the same quote, so "a' stays whole; the size test keeps a lone quote from
  // counting as both ends. Blanks just inside the quotes go too.
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) return js_trim(v.substr(1, v.size() - 2));
  return v;
}

// The first offset `p` in `scope` where a multi-line `^` matches and `prefix` follows.
std::size_t find_at_line_start(std::string_view scope, std::string_view prefix, std::size_t from = 0) {
  // Moves on by one byte after a hit in mid-line, so `type:` is passed over within `outline_type:`
  // and found at the start of its own line.
  for (std::size_t p = scope.find(prefix, from); p != npos; p = scope.find(prefix, p + 1))
    if (at_line_start(scope, p)) return p;
  return npos;
}

// Trims on both sides of the quote removal, so " a " gives a. What ends up empty, such as "" or a
// blank piece between commas, adds no item.
void push_list_item(std::vector<std::string>& out, std::string_view raw) {
  std::string_view item = js_trim(strip_loose_quotes(js_trim(raw)));
  if (!item.empty()) out.emplace_back(item);
}

// blockSpan: /^key:[ \t\r]*\n((?:[ \t]+-[ \t]+.*(?:\n|$))+)/m, the leftmost line that matches.
std::optional<std::vector<std::string>> block_list(std::string_view scope, std::string_view key) {
  std::string head = std::string(key) + ":";
  for (std::size_t p = find_at_line_start(scope, head); p != npos; p = find_at_line_start(scope, head, p + 1)) {
    std::size_t k = p + head.size();
    while (k < scope.size() && (blank(scope[k]) || scope[k] == '\r')) ++k;
    if (k >= scope.size() || scope[k] != '\n') continue;
    ++k;
    std::vector<std::string> items;
    // Records that an item line matched even if its text was empty. A list of blank items thus
    // returns an empty vector, not nullopt, and read_frontmatter_list doesn't go on to the inline
    // form.
    bool any = false;
    while (true) {
      std::size_t q = k;
      std::size_t a = skip_blanks(scope, q);
      // An item needs indentation before its dash and, as tested below, a blank after it; the
      // first line without them ends the list.
      if (a == q || a >= scope.size() || scope[a] != '-') break;
      std::size_t b = skip_blanks(scope, a + 1);
      if (b == a + 1) break;
      std::size_t end = next_line_terminator(scope, b);
      any = true;
      // The item line without its leading "  - ", as `replace(/^[ \t]+-[ \t]+/, '')` leaves it.
      push_list_item(items, scope.substr(b, end - b));
      if (end < scope.size() && scope[end] == '\n') {
        k = end + 1;
        continue;
      }
      break;
    }
    if (any) return items;
  }
  return std::nullopt;
}

std::vector<std::string> split_inline(std::string_view inside) {
  std::vector<std::string> out;
  if (js_trim(inside).empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = inside.find(',', start);
    push_list_item(out, inside.substr(start, comma == npos ? npos : comma - start));
    if (comma == npos) break;
    start = comma + 1;
  }
  return out;
}

// inlineSpan: `whole` (/^key:[ \t]*\[([^\n]*)\][ \t\r]*$/m, closing at the last bracket that
// ends its line) anywhere, else `inline` (/^key:[ \t]*\[([^\]\n]*)\].*$/m).
std::optional<std::vector<std::string>> inline_list(std::string_view scope, std::string_view key) {
  std::string head = std::string(key) + ":";
  // This pass covers all lines before the looser one below starts, so a later line that ends in
  // its bracket wins over an earlier one with text after the bracket.
  for (std::size_t p = find_at_line_start(scope, head); p != npos; p = find_at_line_start(scope, head, p + 1)) {
    std::size_t k = skip_blanks(scope, p + head.size());
    if (k >= scope.size() || scope[k] != '[') continue;
    std::size_t lf = scope.find('\n', k + 1);
    if (lf == npos) lf = scope.size();
    // Walks back from the line's end to get the last fitting bracket: [a, [b]] yields the inside
    // a, [b]. In [a] # note the bracket is followed by text, so that line is left to the second
    // pass.
    for (std::size_t r = lf; r > k + 1;) {
      --r;
      if (scope[r] != ']') continue;
      std::size_t t = skip_blanks(scope, r + 1);
      std::size_t len;
      if (t == scope.size() || is_line_terminator(code_point_at(scope, t, len)))
        return split_inline(scope.substr(k + 1, r - k - 1));
    }
  }
  for (std::size_t p = find_at_line_start(scope, head); p != npos; p = find_at_line_start(scope, head, p + 1)) {
    std::size_t k = skip_blanks(scope, p + head.size());
    if (k >= scope.size() || scope[k] != '[') continue;
    // Stops at the first closing bracket, whatever follows it: [a] # note yields a. A line feed
    // found first means the list isn't closed on its line.
    std::size_t stop = scope.find_first_of("]\n", k + 1);
    if (stop == npos || scope[stop] != ']') continue;
    return split_inline(scope.substr(k + 1, stop - k - 1));
  }
  return std::nullopt;
}

// One "[[target|label]]" at `p` (which holds "[["): the target's span and the match's end.
// `stop` and `close` memoise the first "]"/"|" and the first "]" after it, which are the same
// for every "[[" before them (a run of brackets would otherwise be searched again and again).
struct LinkScanner {
  std::string_view s;
  std::size_t stop_from = npos, stop = npos;
  std::size_t close_from = npos, close = npos;

  std::size_t first_stop(std::size_t g) {
    // A remembered stop serves any g from stop_from up to stop; past it a new search runs. If a
    // search found nothing, later offsets can't find anything either, so npos is kept.
    if (stop_from == npos || g < stop_from || (stop != npos && g > stop)) {
      stop_from = g;
      stop = s.find_first_of("]|", g);
    }
    return stop;
  }
  std::size_t first_close(std::size_t g) {
    if (close_from == npos || g < close_from || (close != npos && g > close)) {
      close_from = g;
      close = s.find(']', g);
    }
    return close;
  }
  // Gives false when no link starts at p; `none_after` when none can start at or after p.
  bool match(std::size_t p, std::size_t& target_begin, std::size_t& target_end, std::size_t& end, bool& none_after) {
    std::size_t g = p + 2;
    std::size_t f = first_stop(g);
    if (f == npos) {
      none_after = true;
      return false;
    }
    // An empty target is no link: [[]] and [[|x]] fail here.
    if (f == g) return false;
    if (s[f] == '|') {
      // The label runs to the first ] and may hold another |, so [[a|b|c]] has target a. It must
      // not be empty, and two brackets must close it: [[a|]] and [[a|b] fail.
      std::size_t c = first_close(f + 1);
      if (c == npos || c == f + 1 || c + 1 >= s.size() || s[c + 1] != ']') return false;
      end = c + 2;
    } else {
      if (f + 1 >= s.size() || s[f + 1] != ']') return false;
      end = f + 2;
    }
    target_begin = g;
    target_end = f;
    return true;
  }
};

}  // namespace

// countChapterWords (ui/project/chapter-naming.ts).
std::uint64_t count_chapter_words(std::string_view text) {
  // What is counted is code points that aren't space, so "ab c" gives 3. Counting begins after the
  // front matter and, if the body opens with a "# " heading, after that line too.
  std::size_t b = loose_body_start(text);
  std::size_t j = skip_js_space(text, b);
  if (text.compare(j, 2, "# ") == 0) {
    std::size_t lf = text.find('\n', j + 2);
    b = lf == npos ? text.size() : lf + 1;
  }
  std::uint64_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t i = b; i < size;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (!(c == 0x20 || (c >= 0x09 && c <= 0x0D))) ++n;
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp = code_point_at(text, i, len);
    if (!is_js_space(cp)) ++n;
    i += len;
  }
  return n;
}

// Falls back in steps: YAML first, then bare removal of a matching quote pair, then trimming
// alone. "a\q" has an unknown escape, so the second step gives a\q; "a": b doesn't end in a quote
// and stays as written.
std::string read_title_value(std::string_view value) {
  if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
    if (auto parsed = yaml_quoted(value)) return std::string(js_trim(*parsed));
  }
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
    return std::string(js_trim(value.substr(1, value.size() - 2)));
  return std::string(js_trim(value));
}

namespace {

struct TreeFields {
  std::optional<std::string> title;
  std::optional<double> chapter_number;
  std::optional<std::string> chapter_status;
  std::optional<std::string> origin;
};

// frontLines (ui/sidebar/knowledge-tree-model.ts): every line of the block matching
// /^([A-Za-z_]+):\s*(.*)$/, later lines winning.
TreeFields tree_fields(std::string_view text) {
  TreeFields out;
  auto span = tree_block(text);
  if (!span) return out;
  std::string_view block = text.substr(span->begin, span->end - span->begin);
  std::size_t start = 0;
  while (true) {
    std::size_t lf = block.find('\n', start);
    std::string_view line = block.substr(start, lf == npos ? npos : lf - start);
    // Takes off the carriage return of a \r\n ending, which would otherwise count as a line
    // terminator below and void a line that has a value.
    if (lf != npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t k = 0;
    while (k < line.size() && (((line[k] | 0x20) >= 'a' && (line[k] | 0x20) <= 'z') || line[k] == '_')) ++k;
    if (k > 0 && k < line.size() && line[k] == ':') {
      std::string_view key = line.substr(0, k);
      std::size_t s = skip_js_space(line, k + 1);
      // A terminator left inside the value, such as U+2028, makes the line no match, and its key
      // is ignored.
      if (!has_line_terminator(line, s, line.size())) {
        std::string_view value = js_trim(line.substr(s));
        if (key == "title") {
          out.title = read_title_value(value);
        } else if (key == "chapter_number") {
          double n = js_number(strip_loose_quotes(value));
          // Accepts whole numbers above zero, so "3" and 3.0 both give 3. An empty value reads as
          // 0 and is refused, like 1.5; a refused line leaves an earlier number in place. Infinity
          // needs its own test because it equals its floor.
          if (std::isfinite(n) && std::floor(n) == n && n > 0) out.chapter_number = n;
        } else if (key == "chapter_status") {
          out.chapter_status = std::string(value);
        } else if (key == "origin") {
          out.origin = std::string(value);
        }
      }
    }
    if (lf == npos) break;
    start = lf + 1;
  }
  return out;
}

// parsePage's title from what frontLines read.
std::string title_from(std::string_view text, std::string_view path, const TreeFields& fm) {
  if (fm.title && !fm.title->empty()) return *fm.title;
  // /^# (.+)$/m: the first line start followed by "# " and at least one more character of the line.
  for (std::size_t p = text.find("# "); p != npos; p = text.find("# ", p + 1)) {
    if (!at_line_start(text, p)) continue;
    std::size_t s = p + 2;
    std::size_t e = next_line_terminator(text, s);
    // Nothing follows the marker on this line, so a later heading may still match. A heading of
    // blanks alone does match: it ends the search and the path decides.
    if (e == s) continue;
    std::string_view heading = js_trim(text.substr(s, e - s));
    if (!heading.empty()) return std::string(heading);
    break;
  }
  // nameTitle: the last segment ("\" counts as "/"), ".md" dropped, "-" read as a space.
  std::size_t slash = path.find_last_of("/\\");
  // notes/my-page.MD gives "my page"; or-ing with 0x20 makes the suffix test ignore case.
  std::string_view name = slash == npos ? path : path.substr(slash + 1);
  if (name.size() >= 3 && name[name.size() - 3] == '.' && (name[name.size() - 2] | 0x20) == 'm' &&
      (name[name.size() - 1] | 0x20) == 'd')
    name.remove_suffix(3);
  std::string out(name);
  for (auto& c : out)
    if (c == '-') c = ' ';
  return out;
}

}  // namespace

std::string page_title(std::string_view text, std::string_view path) { return title_from(text, path, tree_fields(text)); }

// readLineField(text, key, true) (ui/project/wiki-page/frontmatter.ts).
std::optional<std::string> read_line_field_in_block(std::string_view text, std::string_view key) {
  auto b = strict_block(text);
  if (!b) return std::nullopt;
  std::string head = std::string(key) + ":";
  // The first line with the key decides, whereas in tree_fields a later one can replace it. A key
  // without a value gives an empty string; nullopt means that the block or the key is missing.
  std::size_t p = find_at_line_start(b->text, head);
  if (p == npos) return std::nullopt;
  std::size_t s = skip_blanks(b->text, p + head.size());
  std::size_t e = next_line_terminator(b->text, s);
  while (e > s && blank(b->text[e - 1])) --e;
  return std::string(strip_quotes(b->text.substr(s, e - s)));
}

// readFrontmatterList (ui/project/wiki-page/lists.ts): the block form first, then the inline one.
std::vector<std::string> read_frontmatter_list(std::string_view text, std::string_view key) {
  auto b = strict_block(text);
  if (!b) return {};
  if (auto items = block_list(b->text, key)) return std::move(*items);
  if (auto items = inline_list(b->text, key)) return std::move(*items);
  return {};
}

// wikiLinkTargets (ui/project/wiki-page/links.ts).
std::vector<std::string> wiki_link_targets(std::string_view text) {
  std::vector<std::string> out;
  // One scanner serves the whole pass: p moves only forward, so what it remembers stays usable.
  LinkScanner scan{text};
  for (std::size_t p = text.find("[["); p != npos;) {
    std::size_t tb, te, end;
    bool none_after = false;
    if (scan.match(p, tb, te, end, none_after)) {
      std::string_view target = js_trim(text.substr(tb, te - tb));
      if (!target.empty()) out.emplace_back(target);
      // Resumes after the closing brackets, so links don't overlap. After a failure the search
      // goes on one byte later instead, since the second bracket may itself open a link.
      p = text.find("[[", end);
    } else {
      if (none_after) break;
      p = text.find("[[", p + 1);
    }
  }
  return out;
}

namespace {

// parseRelationLine (ui/project/wiki-page/links.ts) on one line.
std::optional<std::pair<std::string, std::string>> relation_line(std::string_view line) {
  // Reads "- [[Ann]] — friend of" as the pair (friend of, Ann): relation first, although the
  // target comes first in the line. Blanks around the parts are optional, the separator is not.
  std::size_t i = skip_blanks(line, 0);
  if (i >= line.size() || line[i] != '-') return std::nullopt;
  i = skip_blanks(line, i + 1);
  if (line.compare(i, 2, "[[") != 0) return std::nullopt;
  LinkScanner scan{line};
  std::size_t tb, te, end;
  bool none_after = false;
  if (!scan.match(i, tb, te, end, none_after)) return std::nullopt;
  std::size_t k = skip_blanks(line, end);
  // The em dash and the full-width colon take three bytes each in UTF-8, so k moves by three; the
  // ASCII dash and colon take one.
  if (line.compare(k, 3, "\xE2\x80\x94") == 0 || line.compare(k, 3, "\xEF\xBC\x9A") == 0)
    k += 3;
  else if (k < line.size() && (line[k] == '-' || line[k] == ':'))
    k += 1;
  else
    return std::nullopt;
  k = skip_blanks(line, k);
  std::size_t e = line.size();
  while (e > k && (blank(line[e - 1]) || line[e - 1] == '\r')) --e;
  if (e == k || has_line_terminator(line, k, e)) return std::nullopt;
  std::string_view relation = js_trim(line.substr(k, e - k));
  std::string_view target = js_trim(line.substr(tb, te - tb));
  if (relation.empty() || target.empty()) return std::nullopt;
  return std::make_pair(std::string(relation), std::string(target));
}

}  // namespace

// The body's lines, as the knowledge graph reads relation lines (graph-model.ts parseGraphPage).
std::vector<std::pair<std::string, std::string>> relation_lines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view body = text;
  // The four bytes skipped are the line feed and the three closing dashes. Whatever is left of the
  // closing line becomes the first body line.
  if (auto b = strict_block(text)) body = text.substr(std::min(text.size(), b->end + 4));
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t lf = body.find('\n', start);
    std::string_view line = body.substr(start, lf == npos ? npos : lf - start);
    if (line.find("[[") != npos) {
      if (auto r = relation_line(line)) out.push_back(std::move(*r));
    }
    if (lf == npos) break;
    start = lf + 1;
  }
  return out;
}

FileFacts extract_facts(std::string_view text, std::string_view path) {
  FileFacts f;
  f.chars = count_chapter_words(text);
  // The tree fields and the strict-block fields find the block by different rules. With \r\n after
  // the opening dashes, the title can come from the block while type stays unset and the lists
  // stay empty.
  TreeFields fm = tree_fields(text);
  f.title = title_from(text, path, fm);
  f.chapter_number = fm.chapter_number;
  f.chapter_status = fm.chapter_status;
  f.origin = fm.origin;
  f.type = read_line_field_in_block(text, "type");
  f.tags = read_frontmatter_list(text, "tags");
  f.aliases = read_frontmatter_list(text, "aliases");
  f.sources = read_frontmatter_list(text, "sources");
  f.links = wiki_link_targets(text);
  f.relations = relation_lines(text);
  f.related = read_frontmatter_list(text, "related");
  f.outline_type = read_line_field_in_block(text, "outline_type");
  for (std::string_view key : {"snapshot", "snapshot_id", "snapshotId"}) {
    f.snapshot = read_line_field_in_block(text, key);
    // The first key present wins even if its value is empty, as the optional is set then.
    if (f.snapshot) break;
  }
  f.historical = read_line_field_in_block(text, "is_historical");
  return f;
}

}  // namespace kavi::catalogue
