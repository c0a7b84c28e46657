// The texts written into a new or accepted project folder, byte for byte (UTF-8, LF line ends).
#pragma once

#include <string_view>

namespace kavi::project::seeds {

// schema.md of a new project.
extern const std::string_view kSchemaFull;
// schema.md added to an accepted folder that has none.
extern const std::string_view kSchemaShort;
// purpose.md.
extern const std::string_view kPurpose;
// KZ/index.md.
extern const std::string_view kIndex;
// KZ/log.md; "{}" takes the local date of creation.
extern const std::string_view kLogTemplate;
// KZ/overview.md.
extern const std::string_view kOverview;
// .obsidian/app.json.
extern const std::string_view kObsidianApp;
// .obsidian/appearance.json.
extern const std::string_view kObsidianAppearance;
// .obsidian/core-plugins.json.
extern const std::string_view kObsidianCorePlugins;

}  // namespace kavi::project::seeds
