// The routines that turn a user's file into text for the file commands and the document import:
// office and OpenDocument documents, legacy Word files, plain text of unknown encoding, and the
// extracted-text cache that `preprocess_file` fills and `read_file` consults first.
//
// Paths are the mapped paths as text ("/" separators). A result is the text, or the one message
// that the calling command rejects with, unchanged. Placeholders such as
// "[Could not extract data from spreadsheet]" are successful texts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kavi::formats {

// "docx", "pptx", "xlsx", "odt", "ods" or "odp" (lower case, no dot); any other gives
// "[Unsupported format]".
Result<std::string> extract_document_text(const std::string& path, const std::string& extension);

// A legacy Word ".doc" file; never cached.
Result<std::string> extract_legacy_doc_text(const std::string& path);

// "txt", "md", "mdx": UTF-8, then a byte-order mark, else GBK. Fails only when unreadable.
Result<std::string> read_text_file_lossy(const std::string& path);
// The decoding read_text_file_lossy applies to a file's bytes (the project catalogue reads the
// bytes itself and must see the text read_file answers).
std::string decode_text_bytes(std::string_view bytes);

// The cached text of a source when the cache record matches the source as it is now; never fails.
std::optional<std::string> read_cached_text(const std::string& path);

// Stores the text for a source; a failure's message is "Failed to write cache: {}" or the like.
// `before_write` hears the cache file's path just before it is written (the file watcher's
// record of the program's own writes).
Done write_text_cache(const std::string& path, const std::string& text,
                      const std::function<void(const std::string&)>& before_write = {});

}  // namespace kavi::formats
