/*
 * Reads the compiled-in asset table: find locates an entry by binary search, and contents unpacks
 * it afresh on each call, keeping no cache.
 */
#include "shell/assets.hpp"

#include <algorithm>

#include "shell/asset_pack.hpp"

namespace kavi::shell {

std::span<const Asset> all() { return {kTable, kTableSize}; }

const Asset* find(std::string_view path) {
  auto table = all();
  // The table is sorted by path at build time.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  // lower_bound gives the first path not less than the wanted one, so a missing path lands on its
  // neighbour or the end.
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

std::string contents(const Asset& a) { return brotli_decompress(a.compressed, a.size); }

std::vector<std::string> script_hashes() {
  std::vector<std::string> out;
  for (const auto& a : all())
    if (!a.script_hash.empty()) out.emplace_back(a.script_hash);
  return out;
}

std::map<std::string, std::vector<std::string>> page_hashes() { return {{"/index.html", {}}}; }

}  // namespace kavi::shell
