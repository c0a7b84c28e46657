// The extracted-text cache and the command that fills it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "formats/text_cache.hpp"
#include "formats/text_routines.hpp"
#include "support/ipc_harness.hpp"
#include "test_support.hpp"

namespace kavi::formats {
namespace {

using namespace kavi::formats::testing;
namespace fs = std::filesystem;

// Each test gets its own private cache home.
class TextCache : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_CACHE_HOME", (home.path() / "xdg").c_str(), 1); }
  void TearDown() override { unsetenv("XDG_CACHE_HOME"); }
  TempDir home;
  TempDir dir;
};

TEST_F(TextCache, FreshThenStaleWhenTheSourceChanges) {
  auto src = dir.file("book.docx", "original bytes");
  ASSERT_TRUE(write_text_cache(src, "第一章\n正文").ok());
  EXPECT_EQ(text_cache_path(src), dir.path() / ".cache" / "book.docx.txt");
  EXPECT_EQ(read_cached_text(src), std::optional<std::string>("第一章\n正文"));
  EXPECT_FALSE(fs::exists(fallback_cache_dir())) << "the private folder is made only when needed";

  // Same size, older time (a restored copy): stale although the cache file is newer.
  auto mtime = fs::last_write_time(src);
  dir.file("book.docx", "ORIGINAL BYTES");
  fs::last_write_time(src, mtime - std::chrono::hours(24));
  EXPECT_EQ(read_cached_text(src), std::nullopt);

  // Written again: fresh again.
  ASSERT_TRUE(write_text_cache(src, "new").ok());
  EXPECT_EQ(read_cached_text(src), std::optional<std::string>("new"));
  dir.file("book.docx", "grown bytes, a different size");
  EXPECT_EQ(read_cached_text(src), std::nullopt);
}

TEST_F(TextCache, UnwritableFolderFallsBackToThePrivateFolder) {
  auto src = dir.file("notes.txt", "x");
  dir.file(".cache", "a file where the cache folder would go");
  ASSERT_TRUE(write_text_cache(src, "cached").ok());
  auto fallback = fallback_cache_path(src);
  EXPECT_EQ(fallback, home.path() / "xdg" / "com.tarnwick.writer" / "kavi-cache" / "notes.txt.txt");
  ASSERT_TRUE(fs::exists(fallback));
  struct stat st {};
  ASSERT_EQ(::stat(fallback.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_cached_text(src), std::optional<std::string>("cached"));

  // Another source of the same name in another folder is not answered this text.
  TempDir other;
  auto twin = other.file("notes.txt", "x");
  other.file(".cache", "blocked too");
  EXPECT_EQ(read_cached_text(twin), std::nullopt);
  // Nor is the folder trusted once others may write into it.
  ::chmod(fallback.parent_path().c_str(), 0777);
  EXPECT_EQ(read_cached_text(src), std::nullopt);
  ::chmod(fallback.parent_path().c_str(), 0700);

  // Neither location usable: the fallback folder's path is blocked by a file.
  fs::remove_all(home.path() / "xdg");
  home.file("xdg/com.tarnwick.writer", "not a folder");
  auto written = write_text_cache(src, "again");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().rfind("Failed to create fallback cache directory: ", 0), 0u) << written.error();
}

TEST_F(TextCache, ForeignOwnedOrDamagedCacheFilesAreIgnored) {
  auto src = dir.file("a.md", "source");
  ASSERT_TRUE(write_text_cache(src, "text").ok());
  auto cache = text_cache_path(src);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(cache.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read_cached_text(src), std::nullopt);
    ASSERT_EQ(::chown(cache.c_str(), 0, 0), 0);
    EXPECT_EQ(read_cached_text(src), std::optional<std::string>("text"));
  }
  // A cache without our record line (an older or hand-made file), or one that is not UTF-8.
  auto record = slurp(cache).substr(0, slurp(cache).find('\n') + 1);
  dir.file(".cache/a.md.txt", "text without a record");
  EXPECT_EQ(read_cached_text(src), std::nullopt);
  dir.file(".cache/a.md.txt", record + "\xFF\xFE");
  EXPECT_EQ(read_cached_text(src), std::nullopt);
  EXPECT_EQ(read_cached_text((dir.path() / "missing.md").string()), std::nullopt);
}

TEST_F(TextCache, PreprocessFileCommand) {
  auto md = dir.file("CHAPTER.MD", "\xEF\xBB\xBF# 第一章\n");
  auto ans = kavi::testing::call("preprocess_file", {{"path", md}});
  ASSERT_TRUE(ans.ok) << ans.message();
  EXPECT_EQ(ans.value, "# 第一章\n");
  EXPECT_EQ(read_cached_text(md), std::optional<std::string>("# 第一章\n"));

  TempDir clean;
  auto png2 = clean.file("cover.png", "\x89PNG");
  ans = kavi::testing::call("preprocess_file", {{"path", png2}});
  ASSERT_TRUE(ans.ok);
  EXPECT_EQ(ans.value, "no preprocessing needed");
  EXPECT_FALSE(fs::exists(clean.path() / ".cache"));

  auto missing = (clean.path() / "gone.txt").string();
  ans = kavi::testing::call("preprocess_file", {{"path", missing}});
  ASSERT_FALSE(ans.ok);
  EXPECT_EQ(ans.message(), "Failed to read text file '" + missing + "': No such file or directory");
  EXPECT_FALSE(fs::exists(clean.path() / ".cache"));

  // Extracted, but neither cache location can be written: rejected.
  auto txt = clean.file("story.txt", "正文");
  clean.file(".cache", "blocked");
  home.file("xdg/com.tarnwick.writer", "blocked");
  ans = kavi::testing::call("preprocess_file", {{"path", txt}});
  ASSERT_FALSE(ans.ok);
  EXPECT_EQ(ans.message().rfind("Failed to create fallback cache directory: ", 0), 0u) << ans.message();

  ans = kavi::testing::call("preprocess_file", {{"path", 7}});
  ASSERT_FALSE(ans.ok);
  EXPECT_NE(ans.message().find("invalid args `path` for command `preprocess_file`"), std::string::npos);
}

}  // namespace
}  // namespace kavi::formats
