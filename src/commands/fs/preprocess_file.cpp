// `preprocess_file`: extract a document's text once and keep it in the extracted-text cache, so
// later reads of the document answer the stored text.
#include <algorithm>
#include <filesystem>

#include "files/fs_util.hpp"
#include "files/legacy_path.hpp"
#include "files/own_writes.hpp"
#include "formats/text_routines.hpp"
#include "lib/command_table.hpp"
#include "platform/utf8.hpp"

namespace kavi::fs {

namespace {

// Answers the text it has just stored. A failed extraction or a failed cache write throws, so a
// returned text is also in the cache.
std::string preprocess_file(const std::string& path) {
  std::string mapped = files::map_legacy_project_path(path);
  std::string ext = files::lower_extension(std::filesystem::path(mapped)).value_or("");
  bool plain = ext == "md" || ext == "txt" || ext == "mdx";
  // Any other kind, .doc and .pdf included, gets this fixed sentence as a normal answer, and
  // nothing is cached.
  if (!plain && !(ext == "docx" || ext == "pptx" || ext == "xlsx" || ext == "odt" || ext == "ods" || ext == "odp"))
    return "no preprocessing needed";
  auto result = plain ? formats::read_text_file_lossy(mapped) : formats::extract_document_text(mapped, ext);
  if (!result) throw CommandError(result.error());
  // The cache writer passes the path it is about to use to this callback, so the cache file is
  // recorded as the program's own write.
  auto cached = formats::write_text_cache(mapped, result.value(), [](const std::string& target) {
    files::record_own_write(target);
  });
  if (!cached) throw CommandError(cached.error());
  // Moved out only now, because the cache write above still needed the text.
  return std::move(result.value());
}

}  // namespace

KAVI_COMMANDS(preprocess_file_commands) {
  return {
      command("preprocess_file", Mode::B, guarded(), {"path"},
              [](const Ctx&, std::string path) { return preprocess_file(path); }),
  };
}

}  // namespace kavi::fs
