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

std::string preprocess_file(const std::string& path) {
  std::string mapped = files::map_legacy_project_path(path);
  std::string ext = files::lower_extension(std::filesystem::path(mapped)).value_or("");
  formats::TextResult result;
  if (ext == "md" || ext == "txt" || ext == "mdx") {
    result = formats::read_text_file_lossy(mapped);
  } else if (ext == "docx" || ext == "pptx" || ext == "xlsx" || ext == "odt" || ext == "ods" || ext == "odp") {
    result = formats::extract_document_text(mapped, ext);
  } else {
    return "no preprocessing needed";
  }
  if (!result.ok) throw CommandError(result.message);
  if (auto error = formats::write_text_cache(mapped, result.text, [](const std::string& target) {
        files::record_own_write(target);
      }))
    throw CommandError(*error);
  return std::move(result.text);
}

}  // namespace

KAVI_COMMANDS(preprocess_file_commands) {
  return {
      command("preprocess_file", Mode::B, guarded(), {"path"},
              [](const Ctx&, std::string path) { return preprocess_file(path); }),
  };
}

}  // namespace kavi::fs
