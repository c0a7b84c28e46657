// Pictures of an Office Open XML package (document, presentation, workbook): the ones in its
// media folders that an image header reader accepts and that are large enough to matter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavi::formats {
class ZipArchive;
}

namespace kavi::extract_images {

struct OfficeImageLimits {
  std::size_t max_images = 500;
  std::uint32_t min_width = 100;
  std::uint32_t min_height = 100;
};

struct OfficeImage {
  std::uint32_t index = 0;
  std::string mime_type;
  std::optional<std::uint32_t> page;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string data_base64;
  std::string sha256;
};

struct SavedOfficeImage {
  std::uint32_t index = 0;
  std::string mime_type;
  std::optional<std::uint32_t> page;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rel_path;
  std::string abs_path;
  std::string sha256;
};

nlohmann::ordered_json to_json(const OfficeImage& image);
nlohmann::ordered_json to_json(const SavedOfficeImage& image);

bool is_media_entry(const std::string& name);
std::optional<std::string> image_mime_from_extension(const std::string& name);
std::string sha256_hex(std::string_view bytes);
std::string base64_standard(std::string_view bytes);
// Entry name → slide number (absent when the rels name does not parse).
std::unordered_map<std::string, std::optional<std::uint32_t>> read_slide_image_targets(
    const formats::ZipArchive& archive);

// Both throw kavi::CommandError with the message of a fatal failure.
std::vector<OfficeImage> extract_office_images(const std::string& path, const OfficeImageLimits& limits);
std::vector<SavedOfficeImage> extract_and_save_office_images(const std::string& source_path,
                                                             const std::string& dest_dir, const std::string& rel_to,
                                                             const OfficeImageLimits& limits);

}  // namespace kavi::extract_images
