#include "formats/documents.hpp"

namespace kavi::formats {
TextResult extract_spreadsheet_text(const std::string& path, const std::string&) {
  return TextResult::failure("Spreadsheet text extraction is not built yet: " + path);
}
}  // namespace kavi::formats
