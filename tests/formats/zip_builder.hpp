// Hand-built archives for the odd cases that no office program writes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <zip.h>

namespace kavi::formats::testing {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Writes the entries in the given order (the archive's central-directory order).
inline void write_zip(const std::string& path, const Entries& entries, bool store = false) {
  int err = 0;
  // Truncating drops the entries of an archive already at this path, so tests can reuse one file
  // name.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& [name, bytes] : entries) {
    // libzip reads the buffer as late as zip_close and, because of the final 1 below, releases it
    // with free, so it must come from malloc. An empty entry still asks for one byte, since
    // malloc(0) may return null.
    auto* copy = static_cast<char*>(malloc(bytes.size() ? bytes.size() : 1));
    memcpy(copy, bytes.data(), bytes.size());
    zip_source_t* src = zip_source_buffer(z, copy, bytes.size(), 1);
    zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error("zip_file_add failed");
    if (store) zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  // The archive is written here, so most write errors surface at this call.
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

// Declares the w and r prefixes, so the body may use both.
inline std::string docx_body(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
         R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><w:body>)" +
         body + "</w:body></w:document>";
}

}  // namespace kavi::formats::testing
