#include "commands/catalogue/front_matter.hpp"

#include "commands/catalogue/js_text.hpp"

namespace kavi::catalogue {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool blank(char c) { return c == ' ' || c == '\t'; }

// "---" [ \t]* \r?\n at `i`; the offset after it, or npos. `blanks`: whether [ \t]* is allowed.
std::size_t opening_at(std::string_view t, std::size_t i, bool blanks) {
  if (t.compare(i, 3, "---") != 0) return npos;
  std::size_t k = i + 3;
  if (blanks)
    while (k < t.size() && blank(t[k])) ++k;
  if (k < t.size() && t[k] == '\n') return k + 1;
  if (k + 1 < t.size() && t[k] == '\r' && t[k + 1] == '\n') return k + 2;
  return npos;
}

struct Closing {
  std::size_t payload_end;
  std::size_t match_end;
};

// The lazy payload's first possible end: \r?\n "---" [ \t]* (\r?\n | end of text).
std::optional<Closing> closing_from(std::string_view t, std::size_t payload, bool blanks) {
  for (std::size_t n = t.find('\n', payload); n != npos; n = t.find('\n', n + 1)) {
    std::size_t k = n + 1;
    if (t.compare(k, 3, "---") != 0) continue;
    k += 3;
    if (blanks)
      while (k < t.size() && blank(t[k])) ++k;
    std::size_t end = npos;
    if (k == t.size())
      end = k;
    else if (t[k] == '\n')
      end = k + 1;
    else if (k + 1 < t.size() && t[k] == '\r' && t[k + 1] == '\n')
      end = k + 2;
    if (end == npos) continue;
    std::size_t payload_end = (n > payload && t[n - 1] == '\r') ? n - 1 : n;
    return Closing{payload_end, end};
  }
  return std::nullopt;
}

// /^\s*```(?:ya?ml)?[ \t]*\r?\n\s*$/i over the text before the block.
bool fence_before(std::string_view prefix) {
  std::size_t j = skip_js_space(prefix, 0);
  if (prefix.compare(j, 3, "```") != 0) return false;
  j += 3;
  auto lower = [&](std::size_t k) { return k < prefix.size() ? static_cast<char>(prefix[k] | 0x20) : '\0'; };
  if (lower(j) == 'y') {
    std::size_t k = j + 1;
    if (lower(k) == 'a') ++k;
    if (lower(k) == 'm' && lower(k + 1) == 'l') j = k + 2;
  }
  while (j < prefix.size() && blank(prefix[j])) ++j;
  if (j < prefix.size() && prefix[j] == '\r') ++j;
  if (j >= prefix.size() || prefix[j] != '\n') return false;
  return skip_js_space(prefix, j + 1) == prefix.size();
}

// /^[ \t]*```[ \t]*(?:\r?\n|$)/ at the body's start: the offset after it, or `b`.
std::size_t after_fence_close(std::string_view t, std::size_t b) {
  std::size_t k = b;
  while (k < t.size() && blank(t[k])) ++k;
  if (t.compare(k, 3, "```") != 0) return b;
  k += 3;
  while (k < t.size() && blank(t[k])) ++k;
  if (k == t.size()) return k;
  if (t[k] == '\n') return k + 1;
  if (k + 1 < t.size() && t[k] == '\r' && t[k + 1] == '\n') return k + 2;
  return b;
}

constexpr std::size_t kMaxStartLine = 6;

}  // namespace

std::size_t loose_body_start(std::string_view t) {
  if (std::size_t p = opening_at(t, 0, true); p != npos) {
    if (auto c = closing_from(t, p, true)) return c->match_end;
  }
  // The leftmost "\n---" opening decides: when it has no closing, no later one has. A block may
  // begin on line 6 at the latest, so only the first five line feeds can start one.
  std::size_t line = 1;
  for (std::size_t i = t.find('\n'); i != npos; i = t.find('\n', i + 1)) {
    ++line;
    if (line > kMaxStartLine) return 0;
    std::size_t p = opening_at(t, i + 1, true);
    if (p == npos) continue;
    auto c = closing_from(t, p, true);
    if (!c) return 0;
    std::size_t body = c->match_end;
    if (fence_before(t.substr(0, i + 1))) body = after_fence_close(t, body);
    return body;
  }
  return 0;
}

std::optional<Span> tree_block(std::string_view t) {
  std::size_t p = opening_at(t, 0, false);
  if (p == npos) return std::nullopt;
  auto c = closing_from(t, p, false);
  if (!c) return std::nullopt;
  return Span{p, c->payload_end};
}

std::optional<StrictBlock> strict_block(std::string_view t) {
  if (t.substr(0, 4) != "---\n") return std::nullopt;
  std::size_t end = t.find("\n---", 3);
  if (end == npos) return std::nullopt;
  return StrictBlock{end > 3 ? t.substr(4, end - 4) : std::string_view{}, end};
}

}  // namespace kavi::catalogue
