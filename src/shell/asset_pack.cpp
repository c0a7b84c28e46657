/*
 * Turns a folder of files into records sorted by path, each holding one file's compressed bytes
 * with its type, size and, for a script, its policy hash. pack_folder drives the other helpers,
 * except brotli_decompress, which reverses the compression when a record's content is wanted
 * again. The functions share no state, and a file that cannot be read or a failed compression ends
 * the whole pack with an exception.
 */
#include "shell/asset_pack.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace kavi::shell {

namespace fs = std::filesystem;

std::string csp_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The 32 digest bytes become 44 base64 characters; EVP_EncodeBlock also writes a closing NUL
  // that its return value leaves out, so 45 of these 64 bytes are used.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string brotli_compress(std::string_view bytes, int quality) {
  std::size_t cap = BrotliEncoderMaxCompressedSize(bytes.size());
  if (cap == 0) cap = bytes.size() + 1024;
  std::string out(cap, '\0');
  // n goes in as the room available and comes back as the length written, which is why out is cut
  // to it afterwards.
  std::size_t n = cap;
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(n);
  return out;
}

std::string brotli_decompress(std::string_view compressed, std::size_t size_hint) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) throw std::runtime_error("brotli decoder unavailable");
  std::string out;
  // The hint only sizes the first allocation; 0 or a wrong value gives the same result.
  out.reserve(size_hint);
  const uint8_t* in = reinterpret_cast<const uint8_t*>(compressed.data());
  std::size_t avail_in = compressed.size();
  uint8_t buf[65536];
  BrotliDecoderResult r;
  // Each pass offers the whole buffer again and keeps the filled part: with 100 bytes left over,
  // 65436 are appended. All input is supplied up front, so a decoder asking for more has met a
  // truncated stream, which ends the loop and fails the check below.
  do {
    uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) throw std::runtime_error("damaged brotli stream");
  return out;
}

std::string mime_for(std::string_view path) {
  auto ext = fs::path(std::string(path)).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},           {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
      {".webp", "image/webp"},                 {".ico", "image/x-icon"},
      {".woff", "font/woff"},                  {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                    {".otf", "font/otf"},
      {".wasm", "application/wasm"},           {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"}, {".map", "application/json"},
  };
  for (auto& [e, m] : table)
    if (ext == e) return m;
  return "application/octet-stream";
}

std::vector<PackedFile> pack_folder(const std::string& dir, int quality) {
  std::vector<PackedFile> files;
  fs::path root(dir);
  for (auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + entry.path().string());
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file sets the stream's fail bit, yet str() still returns an empty string, so it is
    // packed too.
    std::string bytes = ss.str();
    PackedFile f;
    f.path = "/" + fs::relative(entry.path(), root).generic_string();
    f.mime = mime_for(f.path);
    f.size = bytes.size();
    f.compressed = brotli_compress(bytes, quality);
    // Hashed before compression, because a browser checks the script as decoded.
    if (entry.path().extension() == ".js") f.script_hash = csp_hash(bytes);
    files.push_back(std::move(f));
  }
  // The lookup in assets.cpp is a binary search with this same byte-wise order.
  std::sort(files.begin(), files.end(), [](const PackedFile& a, const PackedFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace kavi::shell
