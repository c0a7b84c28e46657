// read_file, callable without the dispatcher.
#pragma once

#include <optional>
#include <string>

namespace kavi::fs {

enum class ReadKind { Office, LegacyDoc, Image, Media, NoExtraction, PlainText, Other };

// The kind a lower-cased extension (or none) is read as.
ReadKind read_kind_of(const std::optional<std::string>& ext);

std::string read_file(const std::string& path);

}  // namespace kavi::fs
