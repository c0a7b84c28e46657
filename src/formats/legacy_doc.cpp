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

namespace kavi::formats {

namespace {

constexpr std::array<const char*, 3> kStreams = {"WordDocument", "0Table", "1Table"};

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

const std::u32string& readable_punctuation() {
  static const std::u32string set = U"，。！？；：、“”‘’（）《》【】—…,.!?;:-_()[] ";
  return set;
}

bool is_readable(char32_t c) {
  if (c == U'\t' || c == U'\n') return true;
  if (c >= 0x4E00 && c <= 0x9FFF) return true;
  if ((c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) return true;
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

std::string clean_legacy_candidate(std::string_view utf8) {
  std::u32string cps = to_code_points(utf8);
  for (auto& c : cps) {
    if (c == U'\t' || c == U'\n') continue;
    if (c == U'\r') {
      c = U'\n';
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      c = U' ';
    }
  }
  std::string out;
  std::string line;
  std::size_t start = 0;
  auto flush_line = [&](std::size_t end) {
    line.clear();
    bool pending_space = false;
    for (std::size_t i = start; i < end; ++i) {
      if (is_white_space(cps[i])) {
        pending_space = !line.empty();
        continue;
      }
      if (pending_space) line += ' ';
      pending_space = false;
      append_utf8(line, cps[i]);
    }
    if (line.empty()) return;
    if (!out.empty()) out += '\n';
    out += line;
  };
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] == U'\n') {
      flush_line(i);
      start = i + 1;
    }
  }
  flush_line(cps.size());
  return out;
}

std::uint64_t score_legacy_candidate(std::string_view cleaned) {
  std::u32string cps = to_code_points(cleaned);
  std::uint64_t n = cps.size();
  if (n == 0) return 0;
  std::uint64_t readable = 0, replacements = 0;
  for (char32_t c : cps) {
    if (is_readable(c)) ++readable;
    if (c == 0xFFFD) ++replacements;
  }
  std::uint64_t bonus = 0;
  for (const char* word : {"第", "章", "主角", "正文", "目录", "卷"})
    if (cleaned.find(word) != std::string_view::npos) ++bonus;
  std::uint64_t score = sat_mul(readable, 1000) / n;
  score = sat_add(score, sat_mul(4, readable));
  score = sat_add(score, sat_mul(50, bonus));
  std::uint64_t penalty = sat_mul(100, replacements);
  return score > penalty ? score - penalty : 0;
}

TextResult legacy_doc_text_from_bytes(const std::string& path, std::string_view file_bytes) {
  StreamBytes streams = compound_streams(file_bytes);
  if (streams.too_large) return TextResult::failure(too_large_message(path, kMaxLegacyDocBytes));
  if (streams.failed) return TextResult::failure(streams.message);
  std::string_view raw = streams.bytes.empty() ? file_bytes : std::string_view(streams.bytes);
  if (raw.empty())
    return TextResult::failure(fmt::format("旧版 .doc 文本提取失败 '{}': {}", path, "文件内容为空"));

  std::string best;
  std::uint64_t best_score = 0;
  auto consider = [&](const std::string& decoded) {
    std::string cleaned = clean_legacy_candidate(decoded);
    if (cleaned.empty()) return;
    std::uint64_t score = score_legacy_candidate(cleaned);
    if (score > best_score) {
      best_score = score;
      best = std::move(cleaned);
    }
  };
  consider(decode_utf16le(raw, false));
  consider(decode_utf16be(raw, false));
  consider(legacy_chinese(raw));
  consider(decode_utf8(raw));
  if (best_score > 0 && !best.empty()) return TextResult::success(std::move(best));
  return TextResult::failure(fmt::format("旧版 .doc 文本提取失败 '{}': {}", path, "无法从旧版 .doc 中提取可读文本"));
}

TextResult extract_legacy_doc_text(const std::string& path) {
  FileBytes file = read_file_bytes(path, kMaxLegacyDocBytes);
  if (file.too_large) return TextResult::failure(too_large_message(path, kMaxLegacyDocBytes));
  if (!file.ok) return TextResult::failure(fmt::format("Failed to read legacy .doc '{}': {}", path, file.error));
  return legacy_doc_text_from_bytes(path, file.bytes);
}

}  // namespace kavi::formats
