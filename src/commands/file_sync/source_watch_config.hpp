// The configuration a later file watcher would run with, read strictly from a command argument
// and completed from the built-in defaults document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json_read.hpp"

namespace kavi::file_sync {

struct SourceWatchConfig {
  bool enabled = true;
  bool autoIngest = true;
  std::vector<std::string> includeExtensions;
  std::vector<std::string> excludeExtensions;
  std::vector<std::string> excludeDirs;
  std::vector<std::string> excludeGlobs;
  std::uint64_t maxFileSizeMb = 0;
};

// The built-in document, byte for byte.
std::string_view source_watch_defaults_json();

// A configuration from one JSON value (an object by member name, or an array in member order);
// missing members take the defaults. Throws ReadError.
SourceWatchConfig read_source_watch_config(const json& v);

// The complete default configuration, read afresh from the built-in document.
SourceWatchConfig default_source_watch_config();

}  // namespace kavi::file_sync

namespace kavi {
template <>
struct Reader<file_sync::SourceWatchConfig> {
  static file_sync::SourceWatchConfig read(const json& v) { return file_sync::read_source_watch_config(v); }
};
}  // namespace kavi
