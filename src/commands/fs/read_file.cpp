// read_file: any file of a project as text. Office documents are extracted, plain text in a
// legacy encoding is decoded, and images, audio, video and documents without extraction answer
// a short placeholder.
#include <cstdio>
#include <string_view>

#include <sys/stat.h>

#include <fmt/format.h>

#include "files/fs_util.hpp"
#include "files/legacy_path.hpp"
#include "commands/fs/read_file.hpp"
#include "formats/text_routines.hpp"
#include "lib/command_table.hpp"
#include "platform/utf8.hpp"

namespace kavi::fs {

namespace {

bool one_of(const std::string& ext, std::initializer_list<std::string_view> list) {
  for (auto e : list)
    if (ext == e) return true;
  return false;
}

// "12.5": the size in the given unit, to the nearest tenth; 0.0 when it cannot be read.
std::string size_text(const std::string& mapped, double unit) {
  struct stat st;
  double size = ::stat(mapped.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0.0;
  return fmt::format("{:.1f}", size / unit);
}

// A file opened as text is held whole, decoded and sent to the page: past this it is refused before
// a byte is read (a whole novel's text is a few tens of megabytes).
constexpr std::uint64_t kMaxTextFileBytes = 64ull << 20;

[[noreturn]] void refuse_too_large(const std::string& mapped, std::uint64_t size) {
  throw CommandError(fmt::format("文件过大，无法作为文本打开「{}」：{:.1f} MB，超过 {} MB 上限", files::file_name_text(mapped),
                                 static_cast<double>(size) / 1048576.0, kMaxTextFileBytes >> 20));
}

// Refuses a file larger than a text may be, from its size alone.
void check_text_size(const std::string& mapped) {
  struct stat st;
  if (::stat(mapped.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxTextFileBytes)
    refuse_too_large(mapped, static_cast<std::uint64_t>(st.st_size));
}

std::string answer(Result<std::string> r) {
  if (!r) throw CommandError(r.error());
  return std::move(r.value());
}

}  // namespace

ReadKind read_kind_of(const std::optional<std::string>& ext) {
  if (!ext) return ReadKind::Other;
  const std::string& e = *ext;
  if (one_of(e, {"docx", "pptx", "xlsx", "odt", "ods", "odp"})) return ReadKind::Office;
  if (e == "doc") return ReadKind::LegacyDoc;
  if (one_of(e, {"png", "jpg", "jpeg", "gif", "bmp", "ico", "tif", "tiff", "svg", "webp", "avif", "heic", "heif"}))
    return ReadKind::Image;
  if (one_of(e, {"mp4", "mov", "avi", "mkv", "flv", "wmv", "m4v", "webm", "mp3", "wav", "ogg", "aac", "m4a", "wma",
                 "flac"}))
    return ReadKind::Media;
  if (one_of(e, {"pdf", "xls", "ppt", "key", "epub", "pages", "numbers"})) return ReadKind::NoExtraction;
  if (one_of(e, {"md", "txt", "mdx"})) return ReadKind::PlainText;
  return ReadKind::Other;
}

std::string read_file(const std::string& path) {
  const std::string mapped = files::map_legacy_project_path(path);
  const auto ext = files::lower_extension(mapped);
  const ReadKind kind = read_kind_of(ext);

  // Extracted text stands in only for documents; a text file is always read as it is now, so a
  // cache entry can never replace a chapter's own words.
  if (kind == ReadKind::Office || kind == ReadKind::LegacyDoc || kind == ReadKind::NoExtraction) {
    if (auto cached = formats::read_cached_text(mapped)) return *cached;
  }

  if (kind == ReadKind::PlainText || kind == ReadKind::LegacyDoc || kind == ReadKind::Other) check_text_size(mapped);

  switch (kind) {
    case ReadKind::Office: return answer(formats::extract_document_text(mapped, *ext));
    case ReadKind::LegacyDoc: return answer(formats::extract_legacy_doc_text(mapped));
    case ReadKind::Image:
      return fmt::format("[Image: {} ({} KB)]", files::file_name_text(mapped), size_text(mapped, 1024.0));
    case ReadKind::Media:
      return fmt::format("[Media: {} ({} MB)]", files::file_name_text(mapped), size_text(mapped, 1048576.0));
    case ReadKind::NoExtraction:
      return fmt::format("[Document: {} — text extraction not supported for .{} format]", files::file_name_text(mapped),
                         *ext);
    case ReadKind::PlainText: return answer(formats::read_text_file_lossy(mapped));
    case ReadKind::Other: break;
  }

  std::string bytes;
  // The ceiling again while reading: the file may have grown since it was looked at.
  std::error_code ec = files::read_whole_file(mapped, bytes, kMaxTextFileBytes);
  if (!ec && is_valid_utf8(bytes)) return bytes;
  struct stat st;
  if (::stat(mapped.c_str(), &st) != 0) throw CommandError(fmt::format("File does not exist: '{}'", mapped));
  if (ec == std::errc::file_too_large) refuse_too_large(mapped, static_cast<std::uint64_t>(st.st_size));
  std::string why = ec ? files::error_text(ec) : "stream did not contain valid UTF-8";
  throw CommandError(
      fmt::format("Failed to read file '{}' as text: {} (likely binary, locked, or non-UTF-8)", mapped, why));
}

KAVI_COMMANDS(fs_read_commands) {
  return {
      command("read_file", Mode::B, guarded(), {"path"}, [](const Ctx&, std::string path) { return read_file(path); }),
  };
}

}  // namespace kavi::fs
