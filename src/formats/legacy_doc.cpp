#include "formats/legacy_doc.hpp"

#include <array>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input.h>
#include <gsf/gsf-utils.h>

#include "formats/encodings.hpp"
#include "formats/file_bytes.hpp"
#include "formats/text_util.hpp"

namespace kavi::formats {

namespace {

constexpr std::array<const char*, 3> kStreams = {"WordDocument", "0Table", "1Table"};

const std::u32string& readable_punctuation() {
  static const std::u32string set = U"，。！？；：、“”‘’（）《》【】—…,.!?;:-_()[] ";
  return set;
}

bool is_readable(char32_t c) {
  if (c == U'\t' || c == U'\n') return true;
  if (c >= 0x4E00 && c <= 0x9FFF) return true;
  if ((c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) return true;
  if (c < 0x80) return std::u32string_view(U",.!?;:-_()[] ").find(c) != std::u32string_view::npos;
  return readable_punctuation().find(c) != std::u32string::npos;
}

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

std::string legacy_chinese(std::string_view raw) {
  if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") return decode_utf8(raw.substr(3));
  if (raw.size() >= 2 && raw.substr(0, 2) == "\xFF\xFE") return decode_utf16le(raw.substr(2));
  if (raw.size() >= 2 && raw.substr(0, 2) == "\xFE\xFF") return decode_utf16be(raw.substr(2));
  return decode_gbk(raw);
}

}  // namespace

namespace {

// Cleaning on code points: control characters to spaces, CR to LF, each line's white-space runs
// folded to one space and trimmed, empty lines dropped.
std::u32string clean_code_points(const std::u32string& cps) {
  std::u32string out;
  out.reserve(cps.size());
  bool line_has_text = false, pending_space = false;
  for (char32_t c : cps) {
    if (c == U'\r') c = U'\n';
    if (c == U'\n') {
      if (line_has_text) out += U'\n';
      line_has_text = pending_space = false;
      continue;
    }
    if (c != U'\t' && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) c = U' ';
    if (is_white_space(c)) {
      pending_space = line_has_text;
      continue;
    }
    if (pending_space) out += U' ';
    pending_space = false;
    out += c;
    line_has_text = true;
  }
  if (!out.empty() && out.back() == U'\n') out.pop_back();
  return out;
}

bool contains(const std::u32string& s, const char32_t* word) { return s.find(word) != std::u32string::npos; }

std::uint64_t score_code_points(const std::u32string& cps) {
  std::uint64_t n = cps.size();
  if (n == 0) return 0;
  std::uint64_t readable = 0, replacements = 0;
  for (char32_t c : cps) {
    if (is_readable(c)) ++readable;
    if (c == 0xFFFD) ++replacements;
  }
  std::uint64_t bonus = 0;
  for (const char32_t* word : {U"第", U"章", U"主角", U"正文", U"目录", U"卷"})
    if (contains(cps, word)) ++bonus;
  std::uint64_t score = sat_mul(readable, 1000) / n;
  score = sat_add(score, sat_mul(4, readable));
  score = sat_add(score, sat_mul(50, bonus));
  std::uint64_t penalty = sat_mul(100, replacements);
  return score > penalty ? score - penalty : 0;
}

std::string to_utf8(const std::u32string& cps) {
  std::string out;
  out.reserve(cps.size() * 3);
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

}  // namespace

std::string clean_legacy_candidate(std::string_view utf8) { return to_utf8(clean_code_points(to_code_points(utf8))); }

std::uint64_t score_legacy_candidate(std::string_view cleaned) { return score_code_points(to_code_points(cleaned)); }

TextResult legacy_doc_text_from_bytes(const std::string& path, std::string_view file_bytes) {
  StreamBytes streams = compound_streams(file_bytes);
  if (streams.too_large) return TextResult::failure(too_large_message(path, kMaxLegacyDocBytes));
  if (streams.failed) return TextResult::failure(streams.message);
  std::string_view raw = streams.bytes.empty() ? file_bytes : std::string_view(streams.bytes);
  if (raw.empty())
    return TextResult::failure(fmt::format("旧版 .doc 文本提取失败 '{}': {}", path, "文件内容为空"));

  std::u32string best;
  std::uint64_t best_score = 0;
  auto consider = [&](const std::string& decoded) {
    std::u32string cleaned = clean_code_points(to_code_points(decoded));
    if (cleaned.empty()) return;
    std::uint64_t score = score_code_points(cleaned);
    if (score > best_score) {
      best_score = score;
      best = std::move(cleaned);
    }
  };
  consider(decode_utf16le(raw, false));
  consider(decode_utf16be(raw, false));
  consider(legacy_chinese(raw));
  consider(decode_utf8(raw));
  if (best_score > 0 && !best.empty()) return TextResult::success(to_utf8(best));
  return TextResult::failure(fmt::format("旧版 .doc 文本提取失败 '{}': {}", path, "无法从旧版 .doc 中提取可读文本"));
}

TextResult extract_legacy_doc_text(const std::string& path) {
  FileBytes file = read_file_bytes(path, kMaxLegacyDocBytes);
  if (file.too_large) return TextResult::failure(too_large_message(path, kMaxLegacyDocBytes));
  if (!file.ok) return TextResult::failure(fmt::format("Failed to read legacy .doc '{}': {}", path, file.error));
  return legacy_doc_text_from_bytes(path, file.bytes);
}

}  // namespace kavi::formats
