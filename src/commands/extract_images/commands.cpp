// The two picture commands. The saving one maps its three paths as the file commands do; the
// inline one takes its path as given.
#include "commands/extract_images/office_images.hpp"
#include "files/legacy_path.hpp"
#include "lib/command_table.hpp"

namespace kavi::extract_images {

namespace {
template <class T>
nlohmann::ordered_json as_array(const std::vector<T>& items) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& i : items) arr.push_back(to_json(i));
  return arr;
}
}  // namespace

KAVI_COMMANDS(extract_image_commands) {
  return {
      command("extract_office_images_cmd", Mode::B, guarded("extract_office_images"), {"path"},
              [](const Ctx&, std::string path) {
                return as_array(extract_office_images(path, OfficeImageLimits{}));
              }),
      command("extract_and_save_office_images_cmd", Mode::B, guarded("extract_and_save_office_images"),
              {"sourcePath", "destDir", "relTo"},
              [](const Ctx&, std::string source, std::string dest, std::string rel_to) {
                auto saved = extract_and_save_office_images(files::map_legacy_project_path(source),
                                                            files::map_legacy_project_path(dest),
                                                            files::map_legacy_project_path(rel_to), OfficeImageLimits{});
                return as_array(saved);
              }),
  };
}

}  // namespace kavi::extract_images
