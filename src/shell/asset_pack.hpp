// Packing the built front end into the program: every file brotli-compressed, every script
// with the content-security hash the policy lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavi::shell {

struct PackedFile {
  std::string path;         // "/index.html", "/assets/index-abc.js"
  std::string mime;
  std::string compressed;   // one brotli stream
  std::size_t size = 0;     // uncompressed size
  std::string script_hash;  // "'sha256-…'" for ".js" files, empty otherwise
};

// Every file under `dir`, sorted by path. Throws std::runtime_error on read failures.
std::vector<PackedFile> pack_folder(const std::string& dir, int quality = 9);

std::string csp_hash(std::string_view bytes);  // "'sha256-" + base64(sha256) + "'"
std::string brotli_compress(std::string_view bytes, int quality);
// Throws std::runtime_error when the stream is damaged.
std::string brotli_decompress(std::string_view compressed, std::size_t size_hint = 0);
std::string mime_for(std::string_view path);

}  // namespace kavi::shell
