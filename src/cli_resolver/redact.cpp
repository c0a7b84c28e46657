#include "cli_resolver/redact.hpp"

#include <vector>

#include "cli_resolver/cli_resolver.hpp"

namespace kavi::cli_resolver {

bool looks_secret(std::string_view line) {
  std::string lower(line);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view word : {"authorization", "bearer", "api_key", "api-key", "apikey", "token", "sk-"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::string redact_log_line(std::string_view line) {
  if (looks_secret(line)) return std::string(kHiddenText);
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

namespace {
// The first `n` Unicode characters of valid UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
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
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string t = trim_ws(line);
    if (t.empty()) continue;
    kept.push_back(looks_secret(t) ? std::string(kHiddenText) : first_chars(t, 500));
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
