// A file past the catalogue's ceiling (a stray export of gigabytes named *.md) is listed with its
// size and as too large, never read: the open of its novel and the shelf's counts stay small.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/catalogue/catalogues.hpp"
#include "commands/catalogue/scan.hpp"
#include "commands/fs/file_writes.hpp"
#include "files/change_notices.hpp"
#include "support/temp_tree.hpp"

namespace kavi::catalogue {
namespace {

using nlohmann::json;
using testing::TempTree;

std::map<std::string, json> rows_by_path(const RawJson& raw) {
  json answer = json::parse(raw.text);
  std::map<std::string, json> out;
  const auto& fields = answer.at("fields");
  for (const auto& row : answer.at("rows")) {
    json obj;
    for (std::size_t i = 0; i < fields.size(); ++i) obj[fields[i].get<std::string>()] = row[i];
    out[obj["path"].get<std::string>()] = obj;
  }
  return out;
}

// A file of `size` bytes that takes no disk: a hole, read back as zeros.
void sparse_file(const std::string& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << path;
  ::close(fd);
}

std::uint64_t peak_rss_bytes() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<std::uint64_t>(ru.ru_maxrss) * 1024;
}

CatalogueOptions quiet_options(const std::filesystem::path& cache) {
  CatalogueOptions o;
  o.cache_dir = cache;
  o.watch = false;
  o.persist_delay = std::chrono::milliseconds(0);
  return o;
}

TEST(CatalogueCeiling, AFilePastTheCeilingIsListedWithItsSizeAndNeverRead) {
  constexpr std::uint64_t kHuge = 2ull << 30;
  TempTree t;
  t.file("KZ/chapters/第1章.md", "---\nchapter_number: 1\n---\n# 第1章\n林风醒来。\n");
  t.dir("KZ/资料");
  sparse_file(t.at("KZ/chapters/第2章.md"), kHuge);
  // The ceiling itself is read; one byte past it is not.
  sparse_file(t.at("KZ/资料/正好.md"), kMaxFactsFileBytes);
  sparse_file(t.at("KZ/资料/多一字节.md"), kMaxFactsFileBytes + 1);
  TempTree cache;

  const std::uint64_t rss_before = peak_rss_bytes();
  const std::uint64_t bytes_before = bytes_read_count();
  {
    Catalogues cats(quiet_options(cache.root()));
    // What the shelf asks of a novel: its chapters folder (which opens the whole catalogue).
    auto chapters = rows_by_path(cats.snapshot(t.at(), "wiki/chapters").value());
    ASSERT_EQ(chapters.size(), 2u);
    EXPECT_EQ(chapters["wiki/chapters/第1章.md"]["chars"], 5);
    EXPECT_EQ(chapters["wiki/chapters/第1章.md"]["tooLarge"], false);
    const json& huge = chapters["wiki/chapters/第2章.md"];
    EXPECT_EQ(huge["size"], kHuge);
    EXPECT_EQ(huge["unreadable"], true);
    EXPECT_EQ(huge["tooLarge"], true);
    EXPECT_TRUE(huge["chars"].is_null());
    EXPECT_TRUE(huge["title"].is_null());

    auto all = rows_by_path(cats.snapshot(t.at(), "").value());
    EXPECT_EQ(all["wiki/资料/正好.md"]["unreadable"], false);
    EXPECT_EQ(all["wiki/资料/正好.md"]["tooLarge"], false);
    EXPECT_EQ(all["wiki/资料/正好.md"]["chars"], kMaxFactsFileBytes);
    EXPECT_EQ(all["wiki/资料/多一字节.md"]["unreadable"], true);
    EXPECT_EQ(all["wiki/资料/多一字节.md"]["tooLarge"], true);
    EXPECT_EQ(all["wiki/资料/多一字节.md"]["size"], kMaxFactsFileBytes + 1);
    cats.settle();
  }
  // Only the file at the ceiling and the small chapter were read, and memory stayed far below
  // the gigabytes the large file would have taken.
  EXPECT_LT(bytes_read_count() - bytes_before, kMaxFactsFileBytes + 4096);
  EXPECT_LT(peak_rss_bytes() - rss_before, std::uint64_t{1} << 30);

  // A second open trusts the persisted verdict while the stamp holds: the large files are not
  // even opened.
  {
    Catalogues cats(quiet_options(cache.root()));
    const std::uint64_t files_before = files_read_count();
    auto rows = rows_by_path(cats.snapshot(t.at(), "").value());
    EXPECT_EQ(files_read_count() - files_before, 0u);
    EXPECT_EQ(rows["wiki/chapters/第2章.md"]["tooLarge"], true);
    EXPECT_EQ(rows["wiki/chapters/第2章.md"]["size"], kHuge);

    // Written small again by the program, the chapter is read and counted as any other.
    files::set_change_listener([&cats](const std::string& p) { cats.notice(p); });
    fs::write_file_atomic(t.at("wiki/chapters/第2章.md"), "# 第2章\n雪停了。\n");
    files::set_change_listener({});
    auto after = rows_by_path(cats.snapshot(t.at(), "wiki/chapters").value());
    EXPECT_EQ(after["wiki/chapters/第2章.md"]["tooLarge"], false);
    EXPECT_EQ(after["wiki/chapters/第2章.md"]["unreadable"], false);
    EXPECT_EQ(after["wiki/chapters/第2章.md"]["chars"], 4);
  }
}

}  // namespace
}  // namespace kavi::catalogue
