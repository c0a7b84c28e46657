#include "shell/loopback/text_answer.hpp"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <future>
#include <thread>
#include <vector>
#include <optional>

#include "lib/ipc.hpp"

namespace kavi::loopback {

namespace {

bool all_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) & 0x80) return false;
  return true;
}

// Writes UTF-8 as UTF-16LE at `out` (room for two bytes per input byte), checking it as it goes;
// the bytes written, or nothing when the text is not valid UTF-8.
std::optional<std::size_t> write_utf16le(std::string_view s, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  char* const start = out;
  auto put = [&out](std::uint32_t u) {
    out[0] = static_cast<char>(u & 0xFF);
    out[1] = static_cast<char>(u >> 8);
    out += 2;
  };
  auto cont = [&](std::size_t k) { return (p[k] & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    const std::size_t left = n - i;
    if (c < 0x80) {
      put(c);
      i += 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (left < 2 || !cont(i + 1)) return std::nullopt;
      put(((c & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu));
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3 || !cont(i + 1) || !cont(i + 2)) return std::nullopt;
      if ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] > 0x9F)) return std::nullopt;
      put(((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu));
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return std::nullopt;
      if ((c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] > 0x8F)) return std::nullopt;
      std::uint32_t cp =
          ((c & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
      cp -= 0x10000;
      put(0xD800 | (cp >> 10));
      put(0xDC00 | (cp & 0x3FF));
      i += 4;
    } else {
      return std::nullopt;
    }
  }
  return static_cast<std::size_t>(out - start);
}

// UTF-16 units of valid UTF-8: one per sequence, two for a sequence of four bytes.
std::size_t utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (unsigned char c : s) units += ((c & 0xC0) != 0x80) + (c >= 0xF0);
  return units;
}

// `s` in at most `parts` pieces, each cut before a byte that starts a character: valid UTF-8 stays
// valid piece by piece, and a fault stays inside its piece.
std::vector<std::string_view> utf8_parts(std::string_view s, std::size_t parts) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t k = 1; k < parts; ++k) {
    std::size_t cut = std::max(start, s.size() / parts * k);
    while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) ++cut;
    if (cut >= s.size()) break;
    out.push_back(s.substr(start, cut - start));
    start = cut;
  }
  out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::string utf16le_of(std::string_view utf8) {
  // A long text is counted and written in parts on a few threads, straight into the answer.
  constexpr std::size_t kPartBytes = 1u << 20;
  std::size_t parts =
      std::min<std::size_t>({8, std::max(1u, std::thread::hardware_concurrency()), utf8.size() / kPartBytes + 1});
  auto pieces = utf8_parts(utf8, parts);
  std::vector<std::size_t> offsets(pieces.size() + 1, 0);
  {
    std::vector<std::future<std::size_t>> counts;
    for (std::size_t k = 1; k < pieces.size(); ++k)
      counts.push_back(std::async(std::launch::async, [piece = pieces[k]] { return utf16_units(piece); }));
    offsets[1] = utf16_units(pieces[0]) * 2;
    for (std::size_t k = 1; k < pieces.size(); ++k) offsets[k + 1] = offsets[k] + counts[k - 1].get() * 2;
  }
  std::string out(offsets.back(), '\0');
  // Counting never exceeds what valid text needs, and a piece stops at its first fault, so no
  // piece writes past its room.
  auto write = [&](std::size_t k) { return write_utf16le(pieces[k], out.data() + offsets[k]).has_value(); };
  std::vector<std::future<bool>> rest;
  for (std::size_t k = 1; k < pieces.size(); ++k) rest.push_back(std::async(std::launch::async, write, k));
  bool valid = write(0);
  for (auto& f : rest) valid = f.get() && valid;
  if (valid) return out;
  std::string fixed = plain_text_of(utf8);
  out.assign(utf16_units(fixed) * 2, '\0');
  write_utf16le(fixed, out.data());
  return out;
}

TextAnswer text_answer(std::string&& utf8) {
  if (all_ascii(utf8)) return {std::move(utf8), "text/plain; charset=utf-8"};
  std::string body = utf16le_of(utf8);
  // The UTF-8 copy is let go of before the answer is sent.
  std::string().swap(utf8);
  return {std::move(body), "text/plain; charset=utf-16le"};
}

}  // namespace kavi::loopback
