// copy_file and copy_directory replace their targets whole: a copy that stops part-way leaves the
// old file byte for byte and no temporary file beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "files/fs_util.hpp"
#include "platform/atomic_file.hpp"
#include "support/ipc_harness.hpp"
#include "support/temp_tree.hpp"

using kavi::json;
using kavi::testing::call;
using kavi::testing::slurp;
using kavi::testing::TempTree;
using kavi::testing::tree_names;

namespace stdfs = std::filesystem;

namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Every name under `root` that is one of the program's temporary files.
std::vector<std::string> temp_files_under(const stdfs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    if (kavi::platform::is_temp_file_name(e.path().filename().string())) out.push_back(e.path().string());
  return out;
}

// Makes the step `step` fail with "no space" for the temporary file of the target named `victim`
// (any target when empty), and records every temporary file the copy used.
class StagedFault {
 public:
  StagedFault(std::string step, std::string victim) : step_(std::move(step)), victim_(std::move(victim)) {
    kavi::files::set_fault_hook_for_testing([this](std::string_view step, const stdfs::path& p) -> std::error_code {
      const std::string name = p.filename().string();
      {
        std::lock_guard lk(mu_);
        if (step == "write") temps_.push_back(p);
      }
      const bool hit = victim_.empty() || name.rfind("." + victim_ + ".", 0) == 0;
      return step == step_ && hit ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
    });
  }
  ~StagedFault() { kavi::files::set_fault_hook_for_testing(nullptr); }
  std::vector<stdfs::path> temps() {
    std::lock_guard lk(mu_);
    return temps_;
  }

 private:
  std::string step_, victim_;
  std::mutex mu_;
  std::vector<stdfs::path> temps_;
};

const std::string kNoSpace = kavi::files::error_text(std::make_error_code(std::errc::no_space_on_device));

TEST(CopyFileAtomically, ReplacesTheTargetWholeWithTheSourcesBytesAndMode) {
  TempTree t;
  const std::string big = random_bytes(3 << 20, 7);
  const std::string src = t.file("src/book.bin", big);
  ::chmod(src.c_str(), 0750);
  const std::string dst = t.file("dst/book.bin", "old");
  // A second name for the old file: a copy written into the old file itself would change it too.
  stdfs::create_hard_link(dst, t.at("old-link"));
  auto r = call("copy_file", {{"source", src}, {"destination", dst}});
  ASSERT_TRUE(r.ok) << r.message();
  EXPECT_EQ(slurp(dst), big);
  EXPECT_EQ(slurp(t.at("old-link")), "old");
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(tree_names(t.at("dst")), std::vector<std::string>{"book.bin"});

  // An empty source empties the target; a source on another file system is copied by hand.
  t.file("src/empty.md");
  ASSERT_TRUE(call("copy_file", {{"source", t.at("src/empty.md")}, {"destination", dst}}).ok);
  EXPECT_EQ(slurp(dst), "");
  if (stdfs::is_directory("/dev/shm")) {
    std::string tmpl = "/dev/shm/kavi-copy-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::string other = tmpl + "/far.bin";
    std::ofstream(other, std::ios::binary) << big;
    auto far = call("copy_file", {{"source", other}, {"destination", dst}});
    stdfs::remove_all(tmpl);
    ASSERT_TRUE(far.ok) << far.message();
    EXPECT_EQ(slurp(dst), big);
  }
  EXPECT_TRUE(temp_files_under(t.root()).empty());
}

TEST(CopyFileAtomically, AFailureAtAnyStepLeavesTheOldTargetAndNoTemporaryFile) {
  TempTree t;
  const std::string src = t.file("a.md", "新的正文");
  const std::string dst = t.file("out/b.md", "旧的正文");
  for (std::string step : {"write", "sync", "move"}) {
    SCOPED_TRACE(step);
    StagedFault fault(step, "");
    auto r = call("copy_file", {{"source", src}, {"destination", dst}});
    EXPECT_EQ(r.message(), "Failed to copy '" + src + "' to '" + dst + "': " + kNoSpace);
    EXPECT_EQ(slurp(dst), "旧的正文");
    EXPECT_EQ(tree_names(t.at("out")), std::vector<std::string>{"b.md"});
    // The copy went through the program's temporary name beside its target.
    auto temps = fault.temps();
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_EQ(temps[0].parent_path(), stdfs::path(t.at("out")));
    EXPECT_TRUE(kavi::platform::is_temp_file_name(temps[0].filename().string())) << temps[0];
  }

  // Real failures: a folder where the file would go, a source that is gone, a folder as source.
  t.file("out/dir.md/inside.md", "x");
  auto onto_dir = call("copy_file", {{"source", src}, {"destination", t.at("out/dir.md")}});
  EXPECT_EQ(onto_dir.message().rfind("Failed to copy '" + src + "' to '" + t.at("out/dir.md") + "': ", 0), 0u)
      << onto_dir.message();
  EXPECT_EQ(slurp(t.at("out/dir.md/inside.md")), "x");
  auto gone = call("copy_file", {{"source", t.at("gone.md")}, {"destination", dst}});
  EXPECT_FALSE(gone.ok);
  auto folder = call("copy_file", {{"source", t.at("out")}, {"destination", dst}});
  EXPECT_FALSE(folder.ok);
  EXPECT_EQ(slurp(dst), "旧的正文");
  EXPECT_TRUE(temp_files_under(t.root()).empty());
}

TEST(CopyFileAtomically, NamesNearTheLimitGoThroughACutTemporaryName) {
  TempTree t;
  std::string name;
  for (int i = 0; i < 83; ++i) name += "章";
  name += ".md";  // 252 bytes
  ASSERT_EQ(name.size(), 252u);
  const std::string src = t.file("src/" + name, "新");
  const std::string dst = t.file("dst/" + name, "旧");
  StagedFault watch("none", "");
  auto r = call("copy_file", {{"source", src}, {"destination", dst}});
  ASSERT_TRUE(r.ok) << r.message();
  EXPECT_EQ(slurp(dst), "新");
  auto temps = watch.temps();
  ASSERT_EQ(temps.size(), 1u);
  const std::string temp = temps[0].filename().string();
  EXPECT_LE(temp.size(), 255u);
  EXPECT_TRUE(kavi::platform::is_temp_file_name(temp)) << temp;
  EXPECT_EQ(temp.rfind(".章章章", 0), 0u) << temp;

  auto dir = call("copy_directory", {{"source", t.at("src")}, {"destination", t.at("copy")}});
  ASSERT_TRUE(dir.ok) << dir.message();
  EXPECT_EQ(slurp(t.at("copy/" + name)), "新");
  EXPECT_TRUE(temp_files_under(t.root()).empty());
}

TEST(CopyDirectoryAtomically, ATreeOfManyFilesArrivesByteForByte) {
  TempTree t;
  std::map<std::string, std::string> files;
  for (int v = 0; v < 3; ++v)
    for (int c = 0; c < 60; ++c) {
      const std::string rel = "卷" + std::to_string(v) + "/第" + std::to_string(c) + "章.md";
      files[rel] = c == 0 ? std::string() : random_bytes(static_cast<std::size_t>(c * 997 + v), c * 10 + v);
    }
  files["封面.png"] = random_bytes(300000, 99);
  for (const auto& [rel, bytes] : files) t.file("book/" + rel, bytes);
  t.file("dst/卷1/第5章.md", "old");
  t.file("dst/卷1/旁注.md", "stays");

  auto r = call("copy_directory", {{"source", t.at("book")}, {"destination", t.at("dst")}});
  ASSERT_TRUE(r.ok) << r.message();
  auto written = r.value.get<std::vector<std::string>>();
  std::sort(written.begin(), written.end());
  std::vector<std::string> expected;
  for (const auto& [rel, bytes] : files) {
    expected.push_back(t.at("dst/" + rel));
    EXPECT_EQ(slurp(t.at("dst/" + rel)), bytes) << rel;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(written, expected);
  EXPECT_EQ(slurp(t.at("dst/卷1/旁注.md")), "stays");
  EXPECT_TRUE(temp_files_under(t.root()).empty());
}

// A failure stops the copy where a one-file-at-a-time copy would have stopped, even when the
// files before it were copied in an earlier batch or beside it in the same one.
TEST(CopyDirectoryAtomically, AFailureKeepsTheFilesBeforeItAndLeavesTheRestOld) {
  struct Case {
    const char* step;
    std::size_t at;  // in the folder's enumeration order
  };
  for (const Case& c : {Case{"write", 70}, Case{"sync", 64}, Case{"move", 3}, Case{"write", 0}}) {
    SCOPED_TRACE(std::string(c.step) + " at " + std::to_string(c.at));
    TempTree t;
    for (int i = 0; i < 100; ++i) {
      const std::string name = fmt::format("f{:03}.md", i);
      t.file("src/" + name, "new " + name);
      t.file("dst/" + name, "old " + name);
    }
    std::vector<std::string> order;
    for (const auto& e : stdfs::directory_iterator(t.at("src"))) order.push_back(e.path().filename().string());
    ASSERT_EQ(order.size(), 100u);

    StagedFault fault(c.step, order[c.at]);
    auto r = call("copy_directory", {{"source", t.at("src")}, {"destination", t.at("dst")}});
    EXPECT_EQ(r.message(), "Failed to copy '" + t.at("src/" + order[c.at]) + "': " + kNoSpace);
    for (std::size_t i = 0; i < order.size(); ++i)
      EXPECT_EQ(slurp(t.at("dst/" + order[i])), (i < c.at ? "new " : "old ") + order[i]) << i;
    EXPECT_TRUE(temp_files_under(t.root()).empty());
  }
}

TEST(CopyDirectoryAtomically, AFolderWhereAFileWouldGoStopsTheCopyAndKeepsTheFolder) {
  TempTree t;
  t.file("src/a.md", "a");
  t.file("dst/a.md/kept.md", "kept");
  auto r = call("copy_directory", {{"source", t.at("src")}, {"destination", t.at("dst")}});
  EXPECT_EQ(r.message().rfind("Failed to copy '" + t.at("src/a.md") + "': ", 0), 0u) << r.message();
  EXPECT_EQ(tree_names(t.at("dst")), (std::vector<std::string>{"a.md/", "a.md/kept.md"}));
}

}  // namespace
