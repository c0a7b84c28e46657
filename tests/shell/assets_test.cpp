/*
 * Follows front-end files from a folder into the pack and out of the embedded table. One test
 * packs a small made-up folder, one cuts a compressed stream short, and the last compares the
 * embedded table with the built front end on disk, byte for byte. That last test needs the front
 * end built at KAVI_UI_DIST, and fails at once when index.html is not there.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/asset_pack.hpp"
#include "shell/assets.hpp"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are on disk, which the hash and content comparisons rely on.
// A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AssetPack, ScriptsAndOnlyScriptsCarryTheirHash) {
  fs::path dir = fs::temp_directory_path() / ("kavi-pack-" + std::to_string(::getpid()));
  fs::create_directories(dir / "assets");
  std::ofstream(dir / "index.html") << "<!doctype html><script type=module src=/assets/a.js></script>";
  std::ofstream(dir / "assets" / "a.js") << "console.log('甲')";
  std::ofstream(dir / "assets" / "b.css") << "body{}";
  std::ofstream(dir / "assets" / "c.js.map") << "{}";
  auto files = kavi::shell::pack_folder(dir.string());
  // The folder goes before the checks, so a failed ASSERT leaves nothing behind and the packed
  // entries must hold their own bytes.
  fs::remove_all(dir);

  ASSERT_EQ(files.size(), 4u);
  // Entries come sorted by path: a.js, b.css, c.js.map, then index.html. The indexes below count
  // on that order.
  EXPECT_EQ(files[0].path, "/assets/a.js");
  EXPECT_EQ(files[3].path, "/index.html");
  for (const auto& f : files) {
    // "c.js.map" contains ".js" but does not end with it, so it must carry no hash.
    bool script = f.path.ends_with(".js");
    EXPECT_EQ(!f.script_hash.empty(), script) << f.path;
  }
  // SHA-256 of "console.log('甲')" in base64, as a browser computes it for the policy.
  EXPECT_EQ(files[0].script_hash, kavi::shell::csp_hash("console.log('甲')"));
  // 8 characters of "'sha256-", 44 of base64 for 32 bytes, and the closing quote.
  EXPECT_EQ(files[0].script_hash.size(), 53u);
  EXPECT_EQ(kavi::shell::csp_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(kavi::shell::brotli_decompress(files[1].compressed), "body{}");
  EXPECT_EQ(files[3].mime, "text/html; charset=utf-8");
}

TEST(AssetPack, DamagedStreamIsAnErrorNotGarbage) {
  std::string c = kavi::shell::brotli_compress(std::string(10000, 'x'), 5);
  c.resize(c.size() / 2);
  EXPECT_THROW(kavi::shell::brotli_decompress(c), std::runtime_error);
}

TEST(EmbeddedAssets, TableMatchesTheBuiltFrontEnd) {
  fs::path dist(KAVI_UI_DIST);
  ASSERT_TRUE(fs::exists(dist / "index.html")) << "front end not built";
  std::size_t on_disk = 0, scripts = 0;
  for (auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    ++on_disk;
    std::string path = "/" + fs::relative(e.path(), dist).generic_string();
    const auto* a = kavi::shell::find(path);
    // ASSERT, since the entry is dereferenced just below.
    ASSERT_NE(a, nullptr) << path;
    std::string bytes = slurp(e.path());
    EXPECT_EQ(kavi::shell::contents(*a), bytes) << path;
    if (path.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(a->script_hash, kavi::shell::csp_hash(bytes)) << path;
    } else {
      EXPECT_TRUE(a->script_hash.empty()) << path;
    }
  }
  // Every disk file was found above, so equal counts mean the table holds no leftovers from an
  // earlier build.
  EXPECT_EQ(kavi::shell::all().size(), on_disk);
  EXPECT_EQ(kavi::shell::script_hashes().size(), scripts);
  EXPECT_GE(scripts, 1u);
  EXPECT_EQ(kavi::shell::find("/index.htm"), nullptr);
  EXPECT_EQ(kavi::shell::find("/INDEX.HTML"), nullptr);
  auto pages = kavi::shell::page_hashes();
  ASSERT_EQ(pages.size(), 1u);
  // The page is listed, but with no hashes of its own.
  EXPECT_TRUE(pages.at("/index.html").empty());
}

}  // namespace
