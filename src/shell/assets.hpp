// FrontendAssets: the built front end, compiled into the program compressed and looked up by
// exact path; nothing is unpacked at start-up.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavi::shell {

struct Asset {
  std::string_view path;
  std::string_view compressed;  // one brotli stream
  std::size_t size;             // uncompressed
  std::string_view mime;
  std::string_view script_hash;  // empty unless a script
};

extern const Asset kTable[];
extern const std::size_t kTableSize;

std::span<const Asset> all();
const Asset* find(std::string_view path);
std::string contents(const Asset& a);
// Every script's "'sha256-…'" hash, for the content security policy.
std::vector<std::string> script_hashes();
// Extra hashes per page: "/index.html" has no inline script or style.
std::map<std::string, std::vector<std::string>> page_hashes();

}  // namespace kavi::shell
