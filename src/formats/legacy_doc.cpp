#include "formats/legacy_doc.hpp"

#include <array>
#include <future>
#include <limits>
#include <mutex>
#include <string_view>

#include <fmt/format.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input.h>
#include <gsf/gsf-utils.h>

#include "formats/decode_each.hpp"
#include "formats/file_bytes.hpp"

namespace kavi::formats {

namespace {

constexpr std::array<const char*, 3> kStreams = {"WordDocument", "0Table", "1Table"};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

void gsf_once() {
  static std::once_flag once;
  std::call_once(once, [] { gsf_init(); });
}

struct StreamBytes {
  bool failed = false;
  bool too_large = false;
  std::string message;
  std::string bytes;
};

// The three streams of a compound file, each followed by 0x0A; empty when the bytes are not a
// compound file or hold none of them.
StreamBytes compound_streams(std::string_view file_bytes) {
  StreamBytes out;
  gsf_once();
  GsfInput* input = gsf_input_memory_new(reinterpret_cast<const guint8*>(file_bytes.data()),
                                         static_cast<gsf_off_t>(file_bytes.size()), FALSE);
  if (!input) return out;
  GError* err = nullptr;
  GsfInfile* ole = gsf_infile_msole_new(input, &err);
  g_object_unref(input);
  if (!ole) {
    if (err) g_error_free(err);
    return out;
  }
  for (const char* name : kStreams) {
    GsfInput* stream = gsf_infile_child_by_name(ole, name);
    if (!stream) continue;
    gsf_off_t size = gsf_input_size(stream);
    if (size < 0 || static_cast<std::uint64_t>(size) + out.bytes.size() > kMaxLegacyDocBytes) {
      out.too_large = size >= 0;
      out.failed = size < 0;
      out.message = fmt::format("Failed to read .doc stream '{}': {}", name, "invalid stream size");
      g_object_unref(stream);
      break;
    }
    std::size_t at = out.bytes.size();
    out.bytes.resize(at + static_cast<std::size_t>(size));
    if (size > 0 && !gsf_input_read(stream, static_cast<size_t>(size), reinterpret_cast<guint8*>(&out.bytes[at]))) {
      out.failed = true;
      out.message = fmt::format("Failed to read .doc stream '{}': {}", name, "short read");
      g_object_unref(stream);
      break;
    }
    out.bytes += '\n';
    g_object_unref(stream);
  }
  g_object_unref(ole);
  return out;
}


// Readable ASCII: TAB, LF, digits, letters, the marks ",.!?;:-_()[]" and the space.
constexpr std::array<bool, 128> kAsciiReadable = [] {
  std::array<bool, 128> t{};
  for (char c : std::string_view("\t\n,.!?;:-_()[] ")) t[static_cast<unsigned char>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  return t;
}();

// Full-width and CJK marks counted as readable: ，。！？；：、“”‘’（）《》【】—…
inline bool is_readable_mark(char32_t c) {
  switch (c) {
    case 0xFF0C: case 0x3002: case 0xFF01: case 0xFF1F: case 0xFF1B: case 0xFF1A: case 0x3001:
    case 0x201C: case 0x201D: case 0x2018: case 0x2019: case 0xFF08: case 0xFF09: case 0x300A:
    case 0x300B: case 0x3010: case 0x3011: case 0x2014: case 0x2026:
      return true;
    default:
      return false;
  }
}

// White space above U+00A0 (those below are settled by the character map before this test).
inline bool is_wide_white_space(char32_t c) {
  return c >= 0x1680 && (c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
                         c == 0x205F || c == 0x3000);
}

// What the score needs of a text, gathered one character at a time: its length, readable
// characters, replacement characters, and which bonus words ("第", "章", "主角", "正文", "目录",
// "卷") occur.
class Tally {
 public:
  [[gnu::always_inline]] void add(char32_t c) {
    ++chars_;
    if (c < 0x80) {
      readable_ += kAsciiReadable[c];
    } else if (c - 0x4E00u < 0x5200u) {
      ++readable_;
      bonus(c);
    } else if (c == 0xFFFD) {
      ++replacements_;
    } else {
      readable_ += is_readable_mark(c);
    }
    prev_ = c;
  }

  std::uint64_t chars() const { return chars_; }

  // R×1000/N + 4R + 50K − 100B, saturating, floored at 0.
  std::uint64_t score() const {
    if (chars_ == 0) return 0;
    std::uint64_t score = sat_mul(readable_, 1000) / chars_;
    score = sat_add(score, sat_mul(4, readable_));
    score = sat_add(score, sat_mul(50, static_cast<std::uint64_t>(__builtin_popcount(words_))));
    std::uint64_t penalty = sat_mul(100, replacements_);
    return score > penalty ? score - penalty : 0;
  }

 private:
  [[gnu::always_inline]] void bonus(char32_t c) {
    switch (c) {
      case 0x7B2C: words_ |= 1; break;                          // 第
      case 0x7AE0: words_ |= 2; break;                          // 章
      case 0x5377: words_ |= 4; break;                          // 卷
      case 0x89D2: if (prev_ == 0x4E3B) words_ |= 8; break;     // 主角
      case 0x6587: if (prev_ == 0x6B63) words_ |= 16; break;    // 正文
      case 0x5F55: if (prev_ == 0x76EE) words_ |= 32; break;    // 目录
      default: break;
    }
  }

  std::uint64_t chars_ = 0, readable_ = 0, replacements_ = 0;
  unsigned words_ = 0;
  char32_t prev_ = 0;
};

// Doubles the buffer; out of line so that the writer's pointers stay in registers.
[[gnu::noinline]] char* grow_buffer(std::string& buf) {
  buf.resize(buf.size() * 2);
  return buf.data();
}

// UTF-8 output into a string grown ahead, so a character costs one capacity check. The string
// lives outside the writer: the hot loop then only touches the two pointers.
class Utf8Writer {
 public:
  explicit Utf8Writer(std::string& buf) : buf_(buf), p_(buf.data()), end_(buf.data() + buf.size()) {}

  [[gnu::always_inline]] void put(char32_t c) {
    if (end_ - p_ < 4) {
      std::size_t used = static_cast<std::size_t>(p_ - buf_.data());
      char* base = grow_buffer(buf_);
      p_ = base + used;
      end_ = base + buf_.size();
    }
    if (c < 0x80) {
      *p_++ = static_cast<char>(c);
    } else if (c < 0x800) {
      p_[0] = static_cast<char>(0xC0 | (c >> 6));
      p_[1] = static_cast<char>(0x80 | (c & 0x3F));
      p_ += 2;
    } else if (c < 0x10000) {
      p_[0] = static_cast<char>(0xE0 | (c >> 12));
      p_[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      p_[2] = static_cast<char>(0x80 | (c & 0x3F));
      p_ += 3;
    } else {
      p_[0] = static_cast<char>(0xF0 | (c >> 18));
      p_[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      p_[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      p_[3] = static_cast<char>(0x80 | (c & 0x3F));
      p_ += 4;
    }
  }

  // Cuts the string to what was written.
  void finish() { buf_.resize(static_cast<std::size_t>(p_ - buf_.data())); }

 private:
  std::string& buf_;
  char* p_;
  char* end_;
};

// One candidate, cleaned and scored while it is decoded: control characters become spaces, CR
// ends a line like LF, each line's white-space runs fold to one space and are trimmed, empty
// lines are dropped. A line feed or space is only written once text follows it, so nothing
// trails.
class Candidate {
 public:
  explicit Candidate(std::string& text) : text_(text) {}

  [[gnu::always_inline]] void put(char32_t c) {
    if (c < 0x80) {
      if (c == U'\n' || c == U'\r') {
        if (line_has_text_) pending_line_feed_ = true;
        line_has_text_ = pending_space_ = false;
      } else if (c <= 0x20 || c == 0x7F) {  // controls, TAB and the space
        pending_space_ = line_has_text_;
      } else {
        write(c);
      }
    } else if (c <= 0xA0 || is_wide_white_space(c)) {  // C1 controls, no-break space, wide spaces
      pending_space_ = line_has_text_;
    } else {
      write(c);
    }
  }

  std::uint64_t score() const { return tally_.score(); }
  bool empty() const { return tally_.chars() == 0; }
  void finish() { text_.finish(); }

 private:
  [[gnu::always_inline]] void write(char32_t c) {
    if (pending_line_feed_) emit(U'\n');
    else if (pending_space_) emit(U' ');
    pending_line_feed_ = pending_space_ = false;
    emit(c);
    line_has_text_ = true;
  }
  [[gnu::always_inline]] void emit(char32_t c) {
    tally_.add(c);
    text_.put(c);
  }

  Tally tally_;
  Utf8Writer text_;
  bool line_has_text_ = false, pending_space_ = false, pending_line_feed_ = false;
};

struct Outcome {
  std::uint64_t score = 0;
  std::string text;
};

template <class Walk>
[[gnu::flatten]] Outcome decode_candidate(std::size_t expected_bytes, Walk walk) {
  Outcome outcome;
  outcome.text.resize(expected_bytes + 8);
  Candidate candidate(outcome.text);
  walk([&](char32_t c) { candidate.put(c); });
  candidate.finish();
  if (candidate.empty()) return {};
  outcome.score = candidate.score();
  return outcome;
}

// The four decodings, in the order that settles ties.
Outcome candidate_outcome(int which, std::string_view raw) {
  using namespace detail;
  // Room for the usual case (two bytes of UTF-16 or GBK becoming three of UTF-8); more is grown.
  const std::size_t wide = raw.size() + raw.size() / 2;
  switch (which) {
    case 0:
      return decode_candidate(wide, [&](auto&& f) { utf16_each(raw, true, false, f); });
    case 1:
      return decode_candidate(wide, [&](auto&& f) { utf16_each(raw, false, false, f); });
    case 2:  // legacy Chinese: a byte-order mark decides, else GBK
      if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF")
        return decode_candidate(raw.size(), [&](auto&& f) { utf8_each(raw.substr(3), f); });
      if (raw.size() >= 2 && raw.substr(0, 2) == "\xFF\xFE")
        return decode_candidate(wide, [&](auto&& f) { utf16_each(raw.substr(2), true, true, f); });
      if (raw.size() >= 2 && raw.substr(0, 2) == "\xFE\xFF")
        return decode_candidate(wide, [&](auto&& f) { utf16_each(raw.substr(2), false, true, f); });
      return decode_candidate(wide, [&](auto&& f) { gbk_each(raw, f); });
    default:
      return decode_candidate(raw.size(), [&](auto&& f) { utf8_each(raw, f); });
  }
}

// Below this the threads would cost more than the decoding they share.
constexpr std::size_t kParallelFrom = 64 << 10;

}  // namespace

std::string clean_legacy_candidate(std::string_view utf8) {
  return decode_candidate(utf8.size(), [&](auto&& f) { detail::utf8_each(utf8, f); }).text;
}

std::uint64_t score_legacy_candidate(std::string_view cleaned) {
  Tally tally;
  detail::utf8_each(cleaned, [&](char32_t c) { tally.add(c); });
  return tally.score();
}

TextResult legacy_doc_text_from_bytes(const std::string& path, std::string_view file_bytes) {
  StreamBytes streams = compound_streams(file_bytes);
  if (streams.too_large) return TextResult::failure(too_large_message(path, kMaxLegacyDocBytes));
  if (streams.failed) return TextResult::failure(streams.message);
  std::string_view raw = streams.bytes.empty() ? file_bytes : std::string_view(streams.bytes);
  if (raw.empty())
    return TextResult::failure(fmt::format("旧版 .doc 文本提取失败 '{}': {}", path, "文件内容为空"));

  // The four decodings are independent: a large file has them on threads of their own.
  std::array<Outcome, 4> outcomes;
  if (raw.size() >= kParallelFrom) {
    std::array<std::future<Outcome>, 3> others;
    for (int i = 0; i < 3; ++i)
      others[i] = std::async(std::launch::async | std::launch::deferred, candidate_outcome, i, raw);
    outcomes[3] = candidate_outcome(3, raw);
    for (int i = 0; i < 3; ++i) outcomes[i] = others[i].get();
  } else {
    for (int i = 0; i < 4; ++i) outcomes[i] = candidate_outcome(i, raw);
  }

  Outcome* best = nullptr;
  std::uint64_t best_score = 0;
  for (Outcome& outcome : outcomes) {
    if (outcome.score > best_score) {
      best_score = outcome.score;
      best = &outcome;
    }
  }
  if (best && !best->text.empty()) return TextResult::success(std::move(best->text));
  return TextResult::failure(fmt::format("旧版 .doc 文本提取失败 '{}': {}", path, "无法从旧版 .doc 中提取可读文本"));
}

TextResult extract_legacy_doc_text(const std::string& path) {
  FileBytes file = read_file_bytes(path, kMaxLegacyDocBytes);
  if (file.too_large) return TextResult::failure(too_large_message(path, kMaxLegacyDocBytes));
  if (!file.ok) return TextResult::failure(fmt::format("Failed to read legacy .doc '{}': {}", path, file.error));
  return legacy_doc_text_from_bytes(path, file.bytes);
}

}  // namespace kavi::formats
