// Text of a legacy Word file without reading the Word binary format: the bytes of its text-bearing
// streams are decoded four ways, each cleaned into lines and scored, and the most readable wins.
#pragma once

#include <string>
#include <string_view>

#include "formats/text_routines.hpp"

namespace kavi::formats {

// The same for bytes already in memory; `path` only fills messages.
Result<std::string> legacy_doc_text_from_bytes(const std::string& path, std::string_view file_bytes);

// The cleaning and scoring steps, exposed for their tests.
std::string clean_legacy_candidate(std::string_view utf8);
std::uint64_t score_legacy_candidate(std::string_view cleaned_utf8);

}  // namespace kavi::formats
