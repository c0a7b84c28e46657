// Shared by the fuzz targets: the bytes as an archive, and a path that only fills messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "formats/documents.hpp"

inline const std::string kFuzzPath = "/fuzz/input";

inline std::string fuzz_bytes(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

inline std::unique_ptr<kavi::formats::ZipArchive> fuzz_archive(const std::uint8_t* data, std::size_t size) {
  auto archive = kavi::formats::ZipArchive::from_bytes(fuzz_bytes(data, size));
  return archive ? std::move(archive.value()) : nullptr;
}
