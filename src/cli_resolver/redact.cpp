/*
 * Hides secrets in agent output in three ways: by known value, by the form of a key and by the
 * name in front of a value. set_known_secrets rebuilds one sorted list from its named groups under
 * a lock, and hide_secret_values takes a snapshot of that list and runs its three passes over a
 * line. redact_log_line puts a whole-line check before those passes and cuts URL queries after
 * them, and redact_text applies it to each line of a longer text. summarize_stderr_lines makes a
 * short one-line digest with the same whole-line check and passes.
 */
#include "cli_resolver/redact.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "cli_resolver/cli_resolver.hpp"

namespace kavi::cli_resolver {

namespace {

// The groups are the source and the flat list is derived from them, so a change to a group must
// rebuild the list under the same lock.
struct KnownSecrets {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>, std::less<>> groups;
  // Every group's values, longest first, so a value that holds another is hidden whole.
  std::shared_ptr<const std::vector<std::string>> flat = std::make_shared<std::vector<std::string>>();
};

KnownSecrets& known() {
  static KnownSecrets* k = new KnownSecrets();  // read by children's pumps while the program ends
  return *k;
}

// The lock is held just long enough to copy the pointer. A caller keeps reading its own snapshot
// even when set_known_secrets publishes a new list meanwhile, so a published list must not be
// changed in place.
std::shared_ptr<const std::vector<std::string>> known_values() {
  std::lock_guard lk(known().mu);
  return known().flat;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_key_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }

// Only the text is lower-cased, so the prefix must be given in lower case. The position must not
// lie beyond the end of the text, or the unsigned subtraction wraps round.
bool starts_with_nocase(std::string_view s, std::size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k)
    if (lower(s[at + k]) != prefix[k]) return false;
  return true;
}

// Every occurrence of each value replaced, longest value first.
std::string hide_known(std::string_view line, const std::vector<std::string>& values) {
  std::string out(line);
  for (const auto& v : values) {
    std::size_t at = 0;
    while ((at = out.find(v, at)) != std::string::npos) {
      out.replace(at, v.size(), kHiddenText);
      // Stepping past the inserted text keeps the search from looking inside it. An empty value
      // would match at each step and never end; the minimum length in set_known_secrets keeps such
      // values out of the list.
      at += kHiddenText.size();
    }
  }
  return out;
}

// Keys by their form: "crsr_" and at least 8 key characters, "key_" and at least 16 letters or
// digits, each starting a word.
std::string hide_key_forms(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    bool word_start = i == 0 || !is_key_char(s[i - 1]);
    if (word_start) {
      std::size_t end = 0;
      if (starts_with_nocase(s, i, "crsr_")) {
        std::size_t j = i + 5;
        while (j < s.size() && is_key_char(s[j])) ++j;
        // "crsr_abcdefgh" just qualifies: the scan stops at 13, and 13 - 5 is 8.
        if (j - (i + 5) >= 8) end = j;
      } else if (starts_with_nocase(s, i, "key_")) {
        std::size_t j = i + 4;
        while (j < s.size() && is_alnum(s[j])) ++j;
        // The run must also end the word: sixteen letters followed by "_" belong to a longer
        // identifier, which stays readable.
        if (j - (i + 4) >= 16 && (j == s.size() || !is_key_char(s[j]))) end = j;
      }
      // Zero can stand for "no key here" because a match ends at least 13 bytes after its start.
      if (end) {
        out.append(kHiddenText);
        i = end;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// The value after a name ending in "key" and "=" or ":" ("key=…", "apiKey: …", "x-api-key=…").
std::string hide_assigned_keys(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '=' && c != ':') {
      out.push_back(c);
      ++i;
      continue;
    }
    // The name before the sign, spaces allowed between.
    std::size_t n = out.size();
    while (n > 0 && out[n - 1] == ' ') --n;
    // In "x-api-key = v" the step back over spaces leaves n just behind "key", so the three
    // characters before it decide.
    bool named_key = n >= 3 && lower(out[n - 3]) == 'k' && lower(out[n - 2]) == 'e' && lower(out[n - 1]) == 'y';
    out.push_back(c);
    ++i;
    if (!named_key) continue;
    std::size_t j = i;
    while (j < s.size() && s[j] == ' ') ++j;
    std::size_t quote = j < s.size() && (s[j] == '"' || s[j] == '\'') ? 1 : 0;
    // For apiKey: "abc", the space and opening quote are copied, abc is replaced, and the loop
    // goes on at the closing quote, so the line keeps its punctuation.
    std::size_t v = j + quote, e = v;
    while (e < s.size() && s[e] != ' ' && s[e] != '\t' && s[e] != '"' && s[e] != '\'' && s[e] != ',' && s[e] != ';' &&
           s[e] != '&')
      ++e;
    // Nothing stands after the sign, as in a line ending with "key=", so there is nothing to
    // replace.
    if (e == v) continue;
    out.append(s.substr(i, v - i));
    out.append(kHiddenText);
    i = e;
  }
  return out;
}

}  // namespace

void set_known_secrets(std::string_view group, const std::vector<std::string>& values) {
  std::vector<std::string> kept;
  for (const auto& v : values) {
    auto t = trim_ws(v);
    // The length is measured after trimming, so padding cannot lift a short value over the
    // minimum.
    if (t.size() >= kMinSecretValueBytes) kept.push_back(std::move(t));
  }
  auto& k = known();
  std::lock_guard lk(k.mu);
  // Setting a group with no usable value removes it, which is how its old secrets are forgotten.
  if (kept.empty())
    k.groups.erase(std::string(group));
  else
    k.groups[std::string(group)] = std::move(kept);
  auto flat = std::make_shared<std::vector<std::string>>();
  for (const auto& [name, vs] : k.groups) flat->insert(flat->end(), vs.begin(), vs.end());
  // Equal lengths fall back to text order, which puts duplicates from different groups side by
  // side for std::unique.
  std::sort(flat->begin(), flat->end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  flat->erase(std::unique(flat->begin(), flat->end()), flat->end());
  k.flat = std::move(flat);
}

bool looks_secret(std::string_view line) {
  std::string lower_line(line);
  for (auto& c : lower_line) c = lower(c);
  for (std::string_view word : {"authorization", "bearer", "api_key", "api-key", "apikey", "token", "sk-"})
    if (lower_line.find(word) != std::string::npos) return true;
  return false;
}

std::string hide_secret_values(std::string_view line) {
  auto values = known_values();
  // Known values go first, while the line is still unaltered and they can match in full. A value
  // already replaced may be replaced again after "key=", which gives the same text.
  std::string out = values->empty() ? std::string(line) : hide_known(line, *values);
  return hide_assigned_keys(hide_key_forms(out));
}

std::string redact_log_line(std::string_view raw) {
  // Here one suspicious word costs the whole line, since the secret's place in it is unknown.
  if (looks_secret(raw)) return std::string(kHiddenText);
  const std::string hidden = hide_secret_values(raw);
  std::string_view line = hidden;
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    auto http = line.find("http://", i);
    auto https = line.find("https://", i);
    auto at = std::min(http, https);
    if (at == std::string_view::npos) break;
    // The address runs to the next white space or quote.
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '"' && line[end] != '\'')
      ++end;
    auto q = line.find('?', at);
    if (q != std::string_view::npos && q < end) {
      out.append(line.substr(i, q + 1 - i));
      out.append(kHiddenText);
    } else {
      out.append(line.substr(i, end - i));
    }
    i = end;
  }
  out.append(line.substr(std::min(i, line.size())));
  return out;
}

std::string redact_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    bool cr = !line.empty() && line.back() == '\r';
    // The carriage return is set aside and put back, so a line that is hidden whole still keeps
    // its ending.
    if (cr) line.remove_suffix(1);
    out += redact_log_line(line);
    if (cr) out += '\r';
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

namespace {
// The first `n` Unicode characters of valid UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The first byte gives the length of the character. A stray continuation byte counts as one,
    // and the final min covers a last character that is cut short.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    i += len;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}
}  // namespace

std::optional<std::string> summarize_stderr_lines(std::string_view text) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= text.size() && kept.size() < 8) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Going one past the end stops the loop after a last line without a line feed.
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string t = trim_ws(line);
    if (t.empty()) continue;
    // Hiding comes before cutting: a secret cut at the 500th character would no longer match its
    // known value.
    kept.push_back(looks_secret(t) ? std::string(kHiddenText) : first_chars(hide_secret_values(t), 500));
  }
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k) out += " | ";
    out += kept[k];
  }
  return out;
}

}  // namespace kavi::cli_resolver
