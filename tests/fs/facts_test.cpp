/*
 * Drives the commands that answer facts about a path (existence, size, time, MD5, base64, real
 * path) and the one that shows a file in its folder. Each test builds its own TempTree, sends a
 * command by name through `call`, and compares the value or the message that comes back. Messages
 * ending in system wording are checked with `rfind(prefix, 0)`, which matches only at the very
 * start, so that wording stays free. The opener test swaps in a recording opener and has to put
 * the previous one back.
 */
#include <gtest/gtest.h>
#include <sys/time.h>

#include "platform/opener.hpp"
#include "support/ipc_harness.hpp"
#include "support/temp_tree.hpp"

using kavi::json;
using kavi::testing::call;
using kavi::testing::TempTree;

namespace {

TEST(FileFacts, ExistsSizeAndTime) {
  TempTree t;
  // The page is made under KZ but asked for below under `wiki`. No folder of that name is created,
  // so a true answer shows that the name is mapped before the lookup.
  std::string f = t.file("p/KZ/x.md", "hello");
  t.file("p/schema.md");
  t.file("empty");
  // The last microsecond before the next second shows that the time is cut to milliseconds, not
  // rounded: 1700000000 s and 999999 µs must give 1700000000999, where rounding would give
  // 1700000001000.
  struct timeval tv[2] = {{1700000000, 999999}, {1700000000, 999999}};
  ::utimes(f.c_str(), tv);
  EXPECT_EQ(call("file_exists", {{"path", t.at("p/wiki/x.md")}}).value, true);
  EXPECT_EQ(call("file_exists", {{"path", t.at("p")}}).value, true);
  EXPECT_EQ(call("file_exists", {{"path", t.at("p/nope")}}).value, false);
  // The link itself is there but its target is not. Existence is judged at the end of the link, so
  // the answer is false.
  std::filesystem::create_symlink(t.at("gone"), t.at("broken"));
  EXPECT_EQ(call("file_exists", {{"path", t.at("broken")}}).value, false);

  EXPECT_EQ(call("get_file_size", {{"path", f}}).value, 5);
  EXPECT_EQ(call("get_file_size", {{"path", t.at("empty")}}).value, 0);
  EXPECT_EQ(call("get_file_size", {{"path", t.at("nope")}}).message().rfind("Failed to get metadata for '" + t.at("nope") + "': ", 0), 0u);

  EXPECT_EQ(call("get_file_modified_time", {{"path", f}}).value, 1700000000999ull);
  std::string old = t.file("old.md");
  // Ten seconds before 1970 has no non-negative millisecond count, so the command must answer with
  // an error and not a wrapped, huge number.
  struct timeval early[2] = {{-10, 0}, {-10, 0}};
  ::utimes(old.c_str(), early);
  EXPECT_EQ(call("get_file_modified_time", {{"path", old}}).message().rfind("Time error for '" + old + "': ", 0), 0u);
}

TEST(FileFacts, Md5StreamsTheFile) {
  TempTree t;
  struct Case {
    std::string bytes;
    const char* md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string(65536, 'a'), "2d61aa54b58c2e94403fb092c3dbc027"},
  };
  // The counter gives the cases separate files f0, f1 and f2, so no digest can come from an
  // earlier case's bytes.
  int i = 0;
  for (const auto& c : cases) {
    std::string p = t.file("f" + std::to_string(i++), c.bytes);
    auto r = call("get_file_md5", {{"path", p}});
    EXPECT_EQ(r.value, c.md5) << r.message();
  }
  t.dir("folder");
  // On Linux a folder can be opened for reading and fails only when read. The caller must still
  // get the same "Failed to open file" message as for a missing path.
  EXPECT_EQ(call("get_file_md5", {{"path", t.at("folder")}}).message().rfind("Failed to open file '" + t.at("folder") + "': ", 0), 0u);
  EXPECT_EQ(call("get_file_md5", {{"path", t.at("none")}}).message().rfind("Failed to open file '", 0), 0u);
}

TEST(FileFacts, Base64WithTheImageMimeTable) {
  TempTree t;
  // `photo.JPG` shows that the extension is matched in any case, while an unlisted or absent one
  // falls back to `application/octet-stream`. The bytes also cover padding: three bytes fill four
  // characters exactly, the two of "hi" need one `=`, and an empty file gives an empty string.
  struct Case {
    const char* name;
    std::string bytes;
    json expected;
  } cases[] = {
      {"photo.JPG", "\xFF\xD8\xFF", {{"base64", "/9j/"}, {"mimeType", "image/jpeg"}}},
      {"notes.txt", "hi", {{"base64", "aGk="}, {"mimeType", "application/octet-stream"}}},
      {"a.svg", "<s", {{"base64", "PHM="}, {"mimeType", "image/svg+xml"}}},
      {"empty.png", "", {{"base64", ""}, {"mimeType", "image/png"}}},
      {"noext", "abc", {{"base64", "YWJj"}, {"mimeType", "application/octet-stream"}}},
  };
  for (const auto& c : cases) {
    auto r = call("read_file_as_base64", {{"path", t.file(c.name, c.bytes)}});
    EXPECT_EQ(r.value, c.expected) << c.name << r.message();
  }
  // Long input has no line breaks.
  auto big = call("read_file_as_base64", {{"path", t.file("big.bin", std::string(3000, 'x'))}});
  // 3000 bytes become 4000 characters, far beyond the 76 at which MIME encoders wrap a line.
  EXPECT_EQ(big.value["base64"].get<std::string>().find('\n'), std::string::npos);
  EXPECT_EQ(call("read_file_as_base64", {{"path", t.at("none")}}).message().rfind("Failed to read '" + t.at("none") + "': ", 0), 0u);
}

// Stands in for the desktop and notes each request before it decides whether to refuse it, so a
// refused request is in `calls` too. The test holds it by shared pointer and changes the flags
// while it is installed.
class RecordingOpener : public kavi::platform::FileOpener {
 public:
  kavi::Done open_path(const std::string& p) override {
    calls.push_back("open " + p);
    if (fail_open) return kavi::fail("open refused");
    return kavi::done();
  }
  kavi::Done reveal_item(const std::string& p) override {
    calls.push_back("reveal " + p);
    if (fail_reveal) return kavi::fail("reveal refused");
    return kavi::done();
  }
  std::vector<std::string> calls;
  bool fail_open = false;
  bool fail_reveal = false;
};

TEST(OpenFileLocation, RevealsTheCanonicalPathThroughTheOpener) {
  TempTree t;
  auto opener = std::make_shared<RecordingOpener>();
  // The previous opener is kept for the last line of the test. Only EXPECT checks stand between
  // the two, and those do not return early, so a mismatch still reaches the restoring line.
  auto old = kavi::platform::set_file_opener(opener);
  t.file("p/schema.md");
  std::string f = t.file("p/KZ/a.md", "x");
  // The expected path is resolved as well, because the temporary folder may itself lie behind a
  // link.
  std::string real = std::filesystem::canonical(f).string();
  EXPECT_EQ(call("open_file_location", {{"path", t.at("p/wiki/../KZ/a.md")}}).value, nullptr);
  EXPECT_EQ(opener->calls, std::vector<std::string>{"reveal " + real});

  opener->calls.clear();
  auto missing = call("open_file_location", {{"path", t.at("p/none.md")}});
  EXPECT_EQ(missing.message(), "文件不存在：'" + t.at("p/none.md") + "'");
  // The missing file has to be noticed before the opener is asked; otherwise an entry would stand
  // here.
  EXPECT_TRUE(opener->calls.empty());

  opener->fail_reveal = true;
  EXPECT_EQ(call("open_file_location", {{"path", f}}).message(), "Failed to reveal file in directory: reveal refused");
  kavi::platform::set_file_opener(old);
}

}  // namespace

namespace {

TEST(FileFacts, AFileTooLargeToHoldIsRefusedBeforeItIsRead) {
  TempTree t;
  std::string huge = t.file("huge.png");
  // Sparse: 2 GiB and one byte that take no room on disk.
  std::filesystem::resize_file(huge, (2ull << 30) + 1);
  auto t0 = std::chrono::steady_clock::now();
  auto r = call("read_file_as_base64", {{"path", huge}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message(), "文件过大，无法读取 '" + huge + "'：超过 256 MB");
  // The time limit separates a refusal made from the size alone from one made after reading two
  // gigabytes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

  // A file spanning several of the encoder's pieces is encoded whole.
  std::string big = t.file("big.bin");
  // Two times 3 MiB plus one byte is 6291457 bytes, all zero. Whole groups of three take up all
  // but the last byte, so the text has 4 * 2097153 = 8388612 characters and ends in `AA==`.
  std::filesystem::resize_file(big, (3u << 20) * 2 + 1);
  auto ok = call("read_file_as_base64", {{"path", big}});
  ASSERT_TRUE(ok.ok) << ok.message();
  const auto& b64 = ok.value["base64"].get_ref<const std::string&>();
  EXPECT_EQ(b64.size(), 4 * (((3u << 20) * 2 + 1 + 2) / 3));
  EXPECT_EQ(b64.substr(b64.size() - 4), "AA==");
  // Zero bytes encode as `A`, so the first other character must be the final padding. Padding
  // written at the end of an inner piece would be found earlier.
  EXPECT_EQ(b64.find_first_not_of('A'), b64.size() - 2);
}

}  // namespace

namespace {

// A link inside a project that points out of it resolves to the outside folder, also for a file
// that does not exist yet; links that stay inside, the wiki name of the knowledge folder and
// missing tails resolve as written.
TEST(FileFacts, RealPathFollowsLinksAndKeepsMissingTails) {
  TempTree t;
  t.file("p/KZ/chapters/第1章.md", "正文");
  t.file("p/schema.md");
  t.file("outside/secret.md", "x");
  std::filesystem::create_symlink(t.at("outside"), t.at("p/KZ/chapters/link"));
  std::filesystem::create_symlink(t.at("p/KZ/chapters/第1章.md"), t.at("p/KZ/chapters/alias.md"));
  std::string root = std::filesystem::canonical(t.at("")).string();
  // In the fourth row `link` exists and leads to `outside`, while `new/第9章.md` does not exist and
  // is appended unchanged. In the last row `..` can be folded because `chapters` is really there.
  struct Case {
    std::string path;
    std::string real;
  } cases[] = {
      {t.at("p/KZ/chapters/第1章.md"), root + "/p/KZ/chapters/第1章.md"},
      {t.at("p/wiki/chapters/第1章.md"), root + "/p/KZ/chapters/第1章.md"},
      {t.at("p/KZ/chapters/link/secret.md"), root + "/outside/secret.md"},
      {t.at("p/KZ/chapters/link/new/第9章.md"), root + "/outside/new/第9章.md"},
      {t.at("p/KZ/chapters/alias.md"), root + "/p/KZ/chapters/第1章.md"},
      {t.at("p/KZ/chapters/新章.md"), root + "/p/KZ/chapters/新章.md"},
      {t.at("p/KZ/chapters/../outlines/x.md"), root + "/p/KZ/outlines/x.md"},
  };
  for (const auto& c : cases) {
    auto r = call("real_path", {{"path", c.path}});
    ASSERT_TRUE(r.ok) << c.path << ": " << r.message();
    EXPECT_EQ(r.value, c.real) << c.path;
  }
}

TEST(FileFacts, RealPathRefusesWhatItCannotJudge) {
  TempTree t;
  t.file("p/KZ/chapters/第1章.md");
  // A link to itself can never be resolved. It must end in an error, not in an endless walk or in
  // the path as written.
  std::filesystem::create_symlink(t.at("p/loop"), t.at("p/loop"));
  EXPECT_FALSE(call("real_path", {{"path", "KZ/chapters/第1章.md"}}).ok);
  // `missing` does not exist, so nothing tells where the `..` after it would lead. Folding it by
  // text alone would be a guess, unlike `chapters/..` in the test above.
  EXPECT_FALSE(call("real_path", {{"path", t.at("p/missing/../../etc/passwd")}}).ok);
  auto loop = call("real_path", {{"path", t.at("p/loop/x.md")}});
  EXPECT_FALSE(loop.ok);
  EXPECT_EQ(loop.message().rfind("Failed to resolve file path", 0), 0u) << loop.message();
}

}  // namespace
