// The readers behind `extract_document_text`, one per kind of package. Each works on an opened
// archive so that the fuzz targets and tests can feed bytes without a file.
#pragma once

#include <memory>
#include <string>

#include "formats/text_routines.hpp"
#include "formats/zip/zip_reader.hpp"

namespace kavi::formats {

// Opens a file as a ZIP archive with the two messages of the document routines.
Result<std::unique_ptr<ZipArchive>> open_zip_file(const std::string& path);

Result<std::string> extract_pptx_text(const ZipArchive& archive, const std::string& path);
Result<std::string> extract_opendocument_text(const ZipArchive& archive, const std::string& path);
Result<std::string> docx_to_markdown(const std::string& path);
Result<std::string> docx_to_markdown_bytes(const std::string& path, std::string bytes);
Result<std::string> extract_docx_xml_text(const ZipArchive& archive, const std::string& path);
// "xlsx" or "ods".
Result<std::string> extract_spreadsheet_text(const std::string& path, const std::string& extension);
Result<std::string> spreadsheet_text_from_archive(const ZipArchive& archive, const std::string& path,
                                                  const std::string& extension);

}  // namespace kavi::formats
