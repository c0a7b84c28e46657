#include "formats/documents.hpp"

namespace kavi::formats {
TextResult docx_to_markdown(const std::string& path) {
  return TextResult::failure("DOCX text extraction is not built yet: " + path);
}
}  // namespace kavi::formats
