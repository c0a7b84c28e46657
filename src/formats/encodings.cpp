#include "formats/encodings.hpp"

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "formats/decode_each.hpp"

namespace kavi::formats {

std::uint32_t detail::gb18030_ranges_code_point(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return 0xE7C7;
  const auto* begin = kGb18030Ranges;
  const auto* end = kGb18030Ranges + kGb18030RangeCount;
  // Last entry whose pointer is not above the one asked for.
  const auto* it = std::upper_bound(begin, end, pointer,
                                    [](std::uint32_t p, const std::uint32_t(&entry)[2]) { return p < entry[0]; });
  if (it == begin) return 0;
  --it;
  return (*it)[1] + pointer - (*it)[0];
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  detail::utf8_each(bytes, [&](char32_t c) { append_utf8(out, c); });
  return out;
}

std::string decode_utf16le(std::string_view bytes, bool odd_byte_is_error) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  detail::utf16_each(bytes, true, odd_byte_is_error, [&](char32_t c) { append_utf8(out, c); });
  return out;
}

std::string decode_utf16be(std::string_view bytes, bool odd_byte_is_error) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  detail::utf16_each(bytes, false, odd_byte_is_error, [&](char32_t c) { append_utf8(out, c); });
  return out;
}

namespace {

// Gathers UTF-8 in a small buffer and appends it a block at a time: appending each character to
// the string checked its room at every byte and took most of a whole novel's decoding time.
class Utf8Writer {
 public:
  explicit Utf8Writer(std::string& out) : out_(out) {}
  ~Utf8Writer() { flush(); }
  void put(char32_t cp) {
    if (used_ + 4 > sizeof buf_) flush();
    char* p = buf_ + used_;
    if (cp < 0x80) {
      p[0] = static_cast<char>(cp);
      used_ += 1;
    } else if (cp < 0x800) {
      p[0] = static_cast<char>(0xC0 | (cp >> 6));
      p[1] = static_cast<char>(0x80 | (cp & 0x3F));
      used_ += 2;
    } else if (cp < 0x10000) {
      p[0] = static_cast<char>(0xE0 | (cp >> 12));
      p[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      p[2] = static_cast<char>(0x80 | (cp & 0x3F));
      used_ += 3;
    } else {
      p[0] = static_cast<char>(0xF0 | (cp >> 18));
      p[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      p[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      p[3] = static_cast<char>(0x80 | (cp & 0x3F));
      used_ += 4;
    }
  }
  void flush() {
    out_.append(buf_, used_);
    used_ = 0;
  }

 private:
  std::string& out_;
  char buf_[16384];
  std::size_t used_ = 0;
};

std::string decode_gbk_part(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  {
    Utf8Writer w(out);
    detail::gbk_each(bytes, [&](char32_t c) { w.put(c); });
  }
  return out;
}

// Just past the first byte below 0x30 at or after `from`, or the end. No GBK or GB18030 sequence
// holds such a byte, not even a malformed one the decoder gives bytes back from, so text cut
// there decodes part by part exactly as it does whole.
std::size_t gbk_cut(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) < 0x30) return i + 1;
  return s.size();
}

}  // namespace

std::vector<std::string_view> gbk_parts(std::string_view bytes, std::size_t parts) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t k = 1; k < parts && start < bytes.size(); ++k) {
    std::size_t cut = gbk_cut(bytes, std::max(start, bytes.size() / parts * k));
    if (cut >= bytes.size()) break;
    out.push_back(bytes.substr(start, cut - start));
    start = cut;
  }
  out.push_back(bytes.substr(start));
  return out;
}

std::string decode_gbk(std::string_view bytes) {
  // A whole novel (ten megabytes and more) is decoded in parts on a few threads.
  constexpr std::size_t kPartBytes = 1u << 20;
  std::size_t parts = std::min<std::size_t>({8, std::max(1u, std::thread::hardware_concurrency()), bytes.size() / kPartBytes});
  if (parts < 2) return decode_gbk_part(bytes);
  auto pieces = gbk_parts(bytes, parts);
  std::vector<std::future<std::string>> rest;
  for (std::size_t k = 1; k < pieces.size(); ++k)
    rest.push_back(std::async(std::launch::async, [piece = pieces[k]] { return decode_gbk_part(piece); }));
  std::string out = decode_gbk_part(pieces[0]);
  std::vector<std::string> done;
  std::size_t total = out.size();
  for (auto& f : rest) {
    done.push_back(f.get());
    total += done.back().size();
  }
  out.reserve(total);
  for (auto& d : done) out += d;
  return out;
}

}  // namespace kavi::formats
