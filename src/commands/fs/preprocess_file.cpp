// `preprocess_file`: extract a document's text once and keep it in the extracted-text cache, so
// later reads of the document answer the stored text.
#include <algorithm>
#include <filesystem>

#include "files/legacy_path.hpp"
#include "commands/fs/own_writes.hpp"
#include "formats/text_routines.hpp"
#include "lib/command_table.hpp"
#include "platform/utf8.hpp"

namespace kavi::fs {

namespace {

// The text after the last "." of the file name, lower-cased; none for ".hidden" or no dot.
std::string lower_extension(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return {};
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

std::string preprocess_file(const std::string& path) {
  std::string mapped = files::map_legacy_project_path(path);
  std::string ext = lower_extension(mapped);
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
        record_own_write(target);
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
