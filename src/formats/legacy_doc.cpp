#include "formats/legacy_doc.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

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

// The buffers an extraction reads into, kept by its thread for the next file: a fresh buffer's
// pages fault in one at a time, which cost a novel-sized file more than its decoding did. One
// grown past kKeptScratchBytes is let go once used.
constexpr std::size_t kKeptScratchBytes = 8u << 20;

struct Scratch {
  std::string file, streams;
};

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

struct ScratchReleased {
  Scratch& scratch;
  ~ScratchReleased() {
    for (std::string* s : {&scratch.file, &scratch.streams}) {
      if (s->capacity() > kKeptScratchBytes) std::string().swap(*s);
      else s->clear();
    }
  }
};

// The three streams of a compound file into `out`, each followed by 0x0A; empty when the bytes
// are not a compound file or hold none of them. `path` only fills messages.
Done compound_streams(const std::string& path, std::string_view file_bytes, std::string& out) {
  out.clear();
  gsf_once();
  GsfInput* input = gsf_input_memory_new(reinterpret_cast<const guint8*>(file_bytes.data()),
                                         static_cast<gsf_off_t>(file_bytes.size()), FALSE);
  if (!input) return done();
  GError* err = nullptr;
  GsfInfile* ole = gsf_infile_msole_new(input, &err);
  g_object_unref(input);
  if (!ole) {
    if (err) g_error_free(err);
    return done();
  }
  for (const char* name : kStreams) {
    GsfInput* stream = gsf_infile_child_by_name(ole, name);
    if (!stream) continue;
    gsf_off_t size = gsf_input_size(stream);
    if (size < 0 || static_cast<std::uint64_t>(size) + out.size() > kMaxLegacyDocBytes) {
      g_object_unref(stream);
      g_object_unref(ole);
      if (size >= 0) return fail(too_large_message(path, kMaxLegacyDocBytes));
      return fail(fmt::format("Failed to read .doc stream '{}': {}", name, "invalid stream size"));
    }
    std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(size));
    if (size > 0 && !gsf_input_read(stream, static_cast<size_t>(size), reinterpret_cast<guint8*>(&out[at]))) {
      g_object_unref(stream);
      g_object_unref(ole);
      return fail(fmt::format("Failed to read .doc stream '{}': {}", name, "short read"));
    }
    out += '\n';
    g_object_unref(stream);
  }
  g_object_unref(ole);
  return done();
}


// What cleaning and scoring need to know of a character of the Basic Multilingual Plane, one
// byte each; characters above it are text that is not readable.
enum : std::uint8_t {
  kReadable = 1,     // TAB, LF, digits, ASCII letters, CJK U+4E00..U+9FFF, the listed marks, space
  kReplaced = 2,     // U+FFFD
  kBonusChar = 4,    // 第, 章, 卷, or the second character of 主角, 正文, 目录
  kLineBreak = 8,    // LF, CR
  kBlank = 16,       // white space, and the controls that cleaning turns into spaces
};

const std::array<std::uint8_t, 0x10000>& char_classes() {
  static const auto table = [] {
    std::array<std::uint8_t, 0x10000> t{};
    for (unsigned char c : std::string_view("\t\n,.!?;:-_()[] ")) t[c] |= kReadable;
    for (char32_t c = '0'; c <= '9'; ++c) t[c] |= kReadable;
    for (char32_t c = 'a'; c <= 'z'; ++c) t[c] |= kReadable;
    for (char32_t c = 'A'; c <= 'Z'; ++c) t[c] |= kReadable;
    for (char32_t c = 0x4E00; c <= 0x9FFF; ++c) t[c] |= kReadable;
    // ，。！？；：、“”‘’（）《》【】—…
    for (char32_t c : {0xFF0C, 0x3002, 0xFF01, 0xFF1F, 0xFF1B, 0xFF1A, 0x3001, 0x201C, 0x201D, 0x2018, 0x2019, 0xFF08,
                       0xFF09, 0x300A, 0x300B, 0x3010, 0x3011, 0x2014, 0x2026})
      t[c] |= kReadable;
    t[0xFFFD] |= kReplaced;
    for (char32_t c : {0x7B2C, 0x7AE0, 0x5377, 0x89D2, 0x6587, 0x5F55}) t[c] |= kBonusChar;
    // Controls other than TAB, LF and CR become spaces, so they are blanks like TAB and white space.
    for (char32_t c = 0; c < 0x20; ++c) t[c] |= kBlank;
    for (char32_t c = 0x7F; c <= 0x9F; ++c) t[c] |= kBlank;
    for (char32_t c : {0x20, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) t[c] |= kBlank;
    for (char32_t c = 0x2000; c <= 0x200A; ++c) t[c] |= kBlank;
    for (char32_t c : {U'\n', U'\r'}) t[c] = (t[c] & ~kBlank) | kLineBreak;
    return t;
  }();
  return table;
}

// Which bonus word, if any, the character `c` completes after `prev`: bit 0 "第", 1 "章", 2 "卷",
// 3 "主角", 4 "正文", 5 "目录".
unsigned bonus_bits(char32_t prev, char32_t c) {
  switch (c) {
    case 0x7B2C: return 1;
    case 0x7AE0: return 2;
    case 0x5377: return 4;
    case 0x89D2: return prev == 0x4E3B ? 8 : 0;
    case 0x6587: return prev == 0x6B63 ? 16 : 0;
    case 0x5F55: return prev == 0x76EE ? 32 : 0;
    default: return 0;
  }
}

// What the score needs of a text: its length, readable characters, replacement characters, and
// which bonus words occur.
struct Tally {
  std::uint64_t chars = 0, readable = 0, replacements = 0;
  unsigned words = 0;
  char32_t prev = 0;

  [[gnu::always_inline]] void add(char32_t c, unsigned cls) {
    ++chars;
    readable += cls & kReadable;
    replacements += (cls & kReplaced) >> 1;
    if (cls & kBonusChar) words |= bonus_bits(prev, c);
    prev = c;
  }

  // R×1000/N + 4R + 50K − 100B, saturating, floored at 0.
  std::uint64_t score() const {
    if (chars == 0) return 0;
    std::uint64_t score = sat_mul(readable, 1000) / chars;
    score = sat_add(score, sat_mul(4, readable));
    score = sat_add(score, sat_mul(50, static_cast<std::uint64_t>(__builtin_popcount(words))));
    std::uint64_t penalty = sat_mul(100, replacements);
    return score > penalty ? score - penalty : 0;
  }
};

constexpr std::size_t utf8_length(char32_t c) { return 1 + (c >= 0x80) + (c >= 0x800) + (c >= 0x10000); }

// UTF-8 output into a region whose size was counted beforehand.
class RegionWriter {
 public:
  RegionWriter(char* begin, char* end) : p_(begin), end_(end) {}

  [[gnu::always_inline]] void put(char32_t c) {
    // All four encodings are computed and one is picked without branching: binary parts of a
    // file decode to characters of every length in no order a predictor could learn.
    std::uint32_t one = c;
    std::uint32_t two = (0xC0 | (c >> 6)) | (0x80 | (c & 0x3F)) << 8;
    std::uint32_t three = (0xE0 | (c >> 12)) | (0x80 | ((c >> 6) & 0x3F)) << 8 | (0x80 | (c & 0x3F)) << 16;
    std::uint32_t four = (0xF0 | (c >> 18)) | (0x80 | ((c >> 12) & 0x3F)) << 8 | (0x80 | ((c >> 6) & 0x3F)) << 16 |
                         (0x80 | (c & 0x3F)) << 24;
    std::uint32_t bytes = c < 0x80 ? one : c < 0x800 ? two : c < 0x10000 ? three : four;
    std::size_t length = utf8_length(c);
    if (end_ - p_ >= 4) {
      p_[0] = static_cast<char>(bytes);
      p_[1] = static_cast<char>(bytes >> 8);
      p_[2] = static_cast<char>(bytes >> 16);
      p_[3] = static_cast<char>(bytes >> 24);
    } else {  // the region's last bytes: the next region may be another thread's
      for (std::size_t k = 0; k < length && p_ + k < end_; ++k) p_[k] = static_cast<char>(bytes >> (8 * k));
    }
    p_ += length;
  }

  bool filled() const { return p_ == end_; }

 private:
  char* p_;
  char* end_;
};

// Where a cleaned stretch of text stands at its end: a line with text open, and whether a line
// feed or a space waits for the next text.
struct LineState {
  bool line_has_text = false, pending_line_feed = false, pending_space = false;
};

// What cleaning one stretch of a candidate gives, the stretch cleaned as if it began a text.
// What came before it can only decide the separator in front of its first character, so it
// keeps what its leading breaks and blanks were; joining stretches then gives the cleaning of
// the whole.
struct Piece {
  Tally tally;
  std::size_t bytes = 0;    // UTF-8 length of the cleaned stretch
  bool lead_break = false;  // a line break before the first text
  bool lead_blank = false;  // a blank before the first text and after the last such break
  char32_t first = 0;       // first character written, 0 when none
  LineState end;
};

// Cleans one stretch while it is decoded: control characters become spaces, CR ends a line like
// LF, each line's white-space runs fold to one space and are trimmed, empty lines are dropped. A
// line feed or space is only written once text follows it, so nothing trails. Counting
// (`Writing` false) fills a Piece; writing puts the same text into a region of that size.
template <bool Writing>
class Cleaner {
 public:
  Cleaner() : classes_(char_classes().data()) {}
  Cleaner(char* begin, char* end) : classes_(char_classes().data()), writer_(begin, end) {}

  [[gnu::always_inline]] void put(char32_t c) {
    unsigned cls = c < 0x10000 ? classes_[c] : 0;
    if (cls & (kLineBreak | kBlank)) {
      if (cls & kLineBreak) {
        if (state_.line_has_text) state_.pending_line_feed = true;
        else if (!seen_text_) piece_.lead_break = true, piece_.lead_blank = false;
        state_.line_has_text = state_.pending_space = false;
      } else {
        state_.pending_space = state_.line_has_text;
        if (!seen_text_) piece_.lead_blank = true;
      }
      return;
    }
    if (state_.pending_line_feed) emit(U'\n', kReadable);
    else if (state_.pending_space) emit(U' ', kReadable);
    state_.pending_line_feed = state_.pending_space = false;
    if (!seen_text_) piece_.first = c, seen_text_ = true;
    emit(c, cls);
    state_.line_has_text = true;
  }

  Piece piece() const {
    Piece out = piece_;
    out.end = state_;
    return out;
  }
  bool filled() const { return writer_.filled(); }

 private:
  [[gnu::always_inline]] void emit(char32_t c, unsigned cls) {
    if constexpr (Writing) {
      writer_.put(c);
    } else {
      piece_.tally.add(c, cls);
      piece_.bytes += utf8_length(c);
    }
  }

  const std::uint8_t* classes_;
  Piece piece_;
  RegionWriter writer_{nullptr, nullptr};
  LineState state_;
  bool seen_text_ = false;
};

// The decoders a candidate is made with.
enum class Decoder { Utf16Le, Utf16Be, Gbk, Utf8 };

struct Plan {
  Decoder decoder;
  std::string_view bytes;
  bool odd_byte_is_error = false;
};

// The four candidates, in the order that settles ties.
Plan candidate_plan(int which, std::string_view raw) {
  switch (which) {
    case 0: return {Decoder::Utf16Le, raw};
    case 1: return {Decoder::Utf16Be, raw};
    case 2:  // legacy Chinese: a byte-order mark decides, else GBK
      if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") return {Decoder::Utf8, raw.substr(3)};
      if (raw.size() >= 2 && raw.substr(0, 2) == "\xFF\xFE") return {Decoder::Utf16Le, raw.substr(2), true};
      if (raw.size() >= 2 && raw.substr(0, 2) == "\xFE\xFF") return {Decoder::Utf16Be, raw.substr(2), true};
      return {Decoder::Gbk, raw};
    default: return {Decoder::Utf8, raw};
  }
}


// Where a stretch that should end near `at` may end: after a whole UTF-16 unit that is not a high
// surrogate; after an ASCII byte for UTF-8 (never part of a sequence, and read as a start even
// after a broken one); after a byte up to 0x2F for GBK (no lead, second, third or fourth byte
// lies there). The decoder has then emitted everything before the cut and holds nothing.
std::size_t cut_after(const Plan& plan, std::size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(plan.bytes.data());
  const std::size_t n = plan.bytes.size();
  switch (plan.decoder) {
    case Decoder::Utf16Le:
    case Decoder::Utf16Be: {
      std::size_t j = at & ~std::size_t{1};
      for (; j + 1 < n; j += 2) {
        unsigned high = plan.decoder == Decoder::Utf16Le ? b[j - 1] : b[j - 2];
        if (high < 0xD8 || high > 0xDB) return j;
      }
      return n;
    }
    case Decoder::Utf8:
      for (std::size_t j = at; j < n; ++j)
        if (b[j - 1] < 0x80) return j;
      return n;
    case Decoder::Gbk:
      for (std::size_t j = at; j < n; ++j)
        if (b[j - 1] <= 0x2F) return j;
      return n;
  }
  return n;
}

template <bool Writing>
[[gnu::flatten]] void decode_into(const Plan& plan, Cleaner<Writing>& cleaner) {
  using namespace detail;
  auto put = [&](char32_t c) { cleaner.put(c); };
  switch (plan.decoder) {
    case Decoder::Utf16Le: utf16_each(plan.bytes, true, plan.odd_byte_is_error, put); break;
    case Decoder::Utf16Be: utf16_each(plan.bytes, false, plan.odd_byte_is_error, put); break;
    case Decoder::Gbk: gbk_each(plan.bytes, put); break;
    case Decoder::Utf8: utf8_each(plan.bytes, put); break;
  }
}

// The most characters a stretch can decode to: one per UTF-16 unit (an odd last byte is one
// more), at most one per byte otherwise.
std::uint64_t units_in(const Plan& plan) {
  bool utf16 = plan.decoder == Decoder::Utf16Le || plan.decoder == Decoder::Utf16Be;
  return utf16 ? (plan.bytes.size() + 1) / 2 : plan.bytes.size();
}

// Whether a candidate's score is 0 however the text not yet counted turns out, given what the
// counted part holds and at most `chars_left` characters more (the joints' separators among
// them): the ratio term is at most 1000, the bonus words at most 300, and every character left
// at most one more readable one, against 100 for each replacement already counted.
bool score_cannot_be_positive(std::uint64_t chars_left, std::uint64_t readable, std::uint64_t replacements) {
  std::uint64_t most = sat_add(1300, sat_mul(4, sat_add(readable, chars_left)));
  return sat_mul(100, replacements) >= most;
}

Piece count_stretch(const Plan& plan) {
  Cleaner<false> cleaner;
  decode_into(plan, cleaner);
  return cleaner.piece();
}

// Writes a counted stretch into its region; a different length would be a fault of ours.
void write_stretch(const Plan& plan, char* begin, std::size_t size) {
  Cleaner<true> cleaner(begin, begin + size);
  decode_into(plan, cleaner);
  if (!cleaner.filled()) throw std::logic_error("legacy .doc text: cleaned length changed between passes");
}

// The stretches of one candidate joined: the separator each needs in front, a bonus word that
// spans a joint, the sums; and where each stretch's text and separator go in the whole text.
struct Joined {
  Tally tally;
  std::size_t bytes = 0;
  std::vector<std::size_t> text_at;       // per stretch
  std::vector<std::size_t> separator_at;  // per stretch; npos when none
  std::vector<char> separator;
};

Joined join_pieces(const Piece* pieces, std::size_t count) {
  Joined out;
  out.text_at.resize(count);
  out.separator_at.assign(count, std::string::npos);
  out.separator.assign(count, 0);
  LineState state;
  for (std::size_t i = 0; i < count; ++i) {
    const Piece& piece = pieces[i];
    if (piece.lead_break) {
      state.pending_line_feed = state.pending_line_feed || state.line_has_text;
      state.line_has_text = state.pending_space = false;
    }
    if (piece.lead_blank) state.pending_space = state.line_has_text;
    if (piece.tally.chars == 0) {
      out.text_at[i] = out.bytes;
      continue;
    }
    char separator = state.pending_line_feed ? '\n' : state.pending_space ? ' ' : 0;
    if (separator) {
      ++out.tally.chars;
      ++out.tally.readable;
      out.separator_at[i] = out.bytes;
      out.separator[i] = separator;
      ++out.bytes;
    } else {
      out.tally.words |= bonus_bits(out.tally.prev, piece.first);
    }
    out.tally.chars += piece.tally.chars;
    out.tally.readable += piece.tally.readable;
    out.tally.replacements += piece.tally.replacements;
    out.tally.words |= piece.tally.words;
    out.tally.prev = piece.tally.prev;
    out.text_at[i] = out.bytes;
    out.bytes += piece.bytes;
    state = piece.end;
  }
  return out;
}

// A few threads kept for the stretches of large files; the caller works along, so the work ends
// even when every helper is busy with another caller's.
class StretchWorkers {
 public:
  static StretchWorkers& get() {
    // Leaked on purpose: helpers may be waiting while static destructors run at exit.
    static StretchWorkers* workers = new StretchWorkers;
    return *workers;
  }

  // fn(0) … fn(count − 1), each once; the first failure is thrown again here.
  void run(std::size_t count, const std::function<void(std::size_t)>& fn) {
    auto job = std::make_shared<Job>(fn, count);
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(job);
      ++queued_;
    }
    cv_.notify_all();
    work(*job);
    {
      std::unique_lock lock(job->mu);
      job->cv.wait(lock, [&] { return job->done == count; });
    }
    {
      std::lock_guard lock(mu_);
      queued_ -= std::erase(jobs_, job);
    }
    if (job->error) std::rethrow_exception(job->error);
  }

 private:
  struct Job {
    Job(const std::function<void(std::size_t)>& f, std::size_t n) : fn(f), count(n) {}
    const std::function<void(std::size_t)>& fn;
    const std::size_t count;
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::condition_variable cv;
    std::size_t done = 0;
    std::exception_ptr error;
  };

  StretchWorkers() {
    unsigned n = std::min(7u, std::max(1u, std::thread::hardware_concurrency()) - 1);
    for (unsigned i = 0; i < n; ++i) std::thread([this] { loop(); }).detach();
  }

  static void work(Job& job) {
    for (;;) {
      std::size_t i = job.next.fetch_add(1);
      if (i >= job.count) return;
      std::exception_ptr error;
      try {
        job.fn(i);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(job.mu);
      if (error && !job.error) job.error = error;
      if (++job.done == job.count) job.cv.notify_all();
    }
  }

  void loop() {
    for (;;) {
      // A caller's second round follows its first closely: watch for it a moment before sleeping.
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
      while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] {
          while (!jobs_.empty() && jobs_.front()->next.load() >= jobs_.front()->count) {
            jobs_.pop_front();
            --queued_;
          }
          return !jobs_.empty();
        });
        job = jobs_.front();
      }
      work(*job);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<std::size_t> queued_{0};
  std::deque<std::shared_ptr<Job>> jobs_;
};

// Stretches of about this size: small enough that a decoding which cannot win is found out
// after its first few, while the winner's are spread over the threads. A file no larger than
// kSharedFrom is done on the caller's thread alone.
constexpr std::size_t kStretchBytes = 32 << 10;
constexpr std::size_t kSharedFrom = 96 << 10;

}  // namespace

std::string clean_legacy_candidate(std::string_view utf8) {
  Plan plan{Decoder::Utf8, utf8};
  Piece piece = count_stretch(plan);
  std::string text(piece.bytes, '\0');
  write_stretch(plan, text.data(), text.size());
  return text;
}

std::uint64_t score_legacy_candidate(std::string_view cleaned) {
  Tally tally;
  const auto& classes = char_classes();
  detail::utf8_each(cleaned, [&](char32_t c) { tally.add(c, c < 0x10000 ? classes[c] : 0); });
  return tally.score();
}

namespace {

Result<std::string> text_from_bytes(const std::string& path, std::string_view file_bytes, std::string& streams_buffer) {
  auto streams = compound_streams(path, file_bytes, streams_buffer);
  if (!streams) return fail(streams.error());
  std::string_view raw = streams_buffer.empty() ? file_bytes : std::string_view(streams_buffer);
  if (raw.empty())
    return fail(fmt::format("旧版 .doc 文本提取失败 '{}': {}", path, "文件内容为空"));

  // Each candidate is cut into stretches that decode exactly as the whole would; all stretches
  // of all four are independent, so a large file has them on several threads. They are first
  // only counted; the winner is decoded once more straight into its place in the answer.
  std::vector<Plan> stretches;
  std::array<std::size_t, 5> first_stretch{};
  for (int which = 0; which < 4; ++which) {
    first_stretch[which] = stretches.size();
    Plan plan = candidate_plan(which, raw);
    std::size_t start = 0;
    while (plan.bytes.size() - start > kStretchBytes + kStretchBytes / 2) {
      std::size_t end = cut_after(plan, start + kStretchBytes);
      if (end >= plan.bytes.size()) break;
      stretches.push_back({plan.decoder, plan.bytes.substr(start, end - start), false});
      start = end;
    }
    stretches.push_back({plan.decoder, plan.bytes.substr(start), plan.odd_byte_is_error});
  }
  first_stretch[4] = stretches.size();
  const bool shared = raw.size() > kSharedFrom;
  auto for_each_index = [&](std::size_t count, const std::function<void(std::size_t)>& fn) {
    if (shared && count > 1) {
      StretchWorkers::get().run(count, fn);
    } else {
      for (std::size_t i = 0; i < count; ++i) fn(i);
    }
  };

  // A candidate whose counted stretches already hold more replacement characters than the most
  // its whole text could make up for scores 0 whatever the rest holds, and 0 never wins: the
  // stretches of it not yet begun are left. The stretches are taken in turns across the four, so
  // each candidate's first ones are counted early.
  struct Bound {
    std::atomic<std::uint64_t> readable{0}, replacements{0}, units{0};
    std::atomic<bool> hopeless{false};
    std::uint64_t units_total = 0, joints = 0;
  };
  std::array<Bound, 4> bounds;
  std::vector<int> candidate_of(stretches.size());
  std::vector<std::size_t> order;
  order.reserve(stretches.size());
  for (int which = 0; which < 4; ++which) {
    bounds[which].joints = first_stretch[which + 1] - first_stretch[which];
    for (std::size_t i = first_stretch[which]; i < first_stretch[which + 1]; ++i) {
      candidate_of[i] = which;
      bounds[which].units_total += units_in(stretches[i]);
    }
  }
  for (std::size_t round = 0; order.size() < stretches.size(); ++round)
    for (int which = 0; which < 4; ++which)
      if (first_stretch[which] + round < first_stretch[which + 1]) order.push_back(first_stretch[which] + round);

  std::vector<Piece> pieces(stretches.size());
  for_each_index(stretches.size(), [&](std::size_t k) {
    const std::size_t i = order[k];
    Bound& bound = bounds[candidate_of[i]];
    if (bound.hopeless.load(std::memory_order_relaxed)) return;
    pieces[i] = count_stretch(stretches[i]);
    const Tally& t = pieces[i].tally;
    std::uint64_t readable = bound.readable.fetch_add(t.readable) + t.readable;
    std::uint64_t replacements = bound.replacements.fetch_add(t.replacements) + t.replacements;
    std::uint64_t units = bound.units.fetch_add(units_in(stretches[i])) + units_in(stretches[i]);
    if (score_cannot_be_positive(bound.units_total - units + bound.joints, readable, replacements))
      bound.hopeless.store(true, std::memory_order_relaxed);
  });

  int best = -1;
  std::uint64_t best_score = 0;
  Joined best_joined;
  for (int which = 0; which < 4; ++which) {
    if (bounds[which].hopeless.load()) continue;
    Joined joined = join_pieces(pieces.data() + first_stretch[which], first_stretch[which + 1] - first_stretch[which]);
    std::uint64_t score = joined.tally.score();
    if (score > best_score) {
      best_score = score;
      best = which;
      best_joined = std::move(joined);
    }
  }
  if (best < 0 || best_joined.bytes == 0)
    return fail(fmt::format("旧版 .doc 文本提取失败 '{}': {}", path, "无法从旧版 .doc 中提取可读文本"));

  std::string text(best_joined.bytes, '\0');
  const std::size_t base = first_stretch[best];
  const std::size_t count = first_stretch[best + 1] - base;
  for (std::size_t i = 0; i < count; ++i)
    if (best_joined.separator_at[i] != std::string::npos) text[best_joined.separator_at[i]] = best_joined.separator[i];
  for_each_index(count, [&](std::size_t i) {
    if (pieces[base + i].bytes) write_stretch(stretches[base + i], text.data() + best_joined.text_at[i], pieces[base + i].bytes);
  });
  return text;
}

}  // namespace

Result<std::string> legacy_doc_text_from_bytes(const std::string& path, std::string_view file_bytes) {
  Scratch& scratch = thread_scratch();
  ScratchReleased released{scratch};
  return text_from_bytes(path, file_bytes, scratch.streams);
}

Result<std::string> extract_legacy_doc_text(const std::string& path) {
  Scratch& scratch = thread_scratch();
  ScratchReleased released{scratch};
  auto file = read_file_bytes_into(scratch.file, path, kMaxLegacyDocBytes, "legacy .doc");
  if (!file) return fail(file.error());
  return text_from_bytes(path, scratch.file, scratch.streams);
}

}  // namespace kavi::formats
