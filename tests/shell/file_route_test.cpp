// The project file route: only regular files inside the scope (links resolved), byte ranges, and
// the knowledge folder's old name in page paths.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "shell/file_route.hpp"

namespace stdfs = std::filesystem;

namespace {

// Gives each test its own tree: a project folder used as the scope, and a sibling folder outside
// it whose file must not be reachable.
struct FileRouteTest : ::testing::Test {
  stdfs::path root;
  stdfs::path project;
  stdfs::path outside;

  void SetUp() override {
    // The process id keeps parallel runs apart, and the test name keeps tests within one run
    // apart.
    root = stdfs::temp_directory_path() / ("kavi-route-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A name outside ASCII, so every request here also carries UTF-8 through the path checks.
    project = root / "长夜";
    outside = root / "other";
    stdfs::create_directories(project / "KZ" / "images");
    stdfs::create_directories(project / ".kavi");
    stdfs::create_directories(outside);
    write(project / "KZ" / "images" / "a.png", "0123456789");
    write(outside / "secret.png", "top secret");
    write(project / "schema.md", "# schema");
    // Set after the folders exist: a scope that cannot be found is stored as empty and would serve
    // nothing.
    kavi::shell::set_file_route_scope(project.string());
  }
  void TearDown() override {
    // The scope is held by the shell, not by the fixture, so it would otherwise carry over into
    // the next test.
    kavi::shell::set_file_route_scope("");
    stdfs::remove_all(root);
  }
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // route reads them.
  static void write(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
};

TEST_F(FileRouteTest, ServesFilesInsideTheProjectAndNothingElse) {
  // The file was written under "KZ" but is asked for under "wiki", the name page paths may still
  // use; the route has to map one to the other.
  auto a = kavi::shell::answer_file_route((project / "wiki" / "images" / "a.png").string(), "");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "0123456789");
  EXPECT_EQ(a.content_type, "image/png");

  struct Case {
    std::string path;
    const char* why;
  };
  std::vector<Case> refused = {
      {(outside / "secret.png").string(), "outside the project"},
      {(project / "KZ" / ".." / ".." / "other" / "secret.png").string(), "dot-dot out of the project"},
      {(project / "KZ" / "images").string(), "a folder"},
      {(project / "KZ" / "missing.png").string(), "missing"},
      {"", "empty"},
  };
  // The link's own path lies inside the project, so only resolving it shows that the target does
  // not. The folder link below tests the same for a link in the middle of a path.
  stdfs::create_symlink(outside / "secret.png", project / "KZ" / "images" / "link.png");
  refused.push_back({(project / "KZ" / "images" / "link.png").string(), "a link leading out"});
  stdfs::create_directory_symlink(outside, project / "KZ" / "dirlink");
  refused.push_back({(project / "KZ" / "dirlink" / "secret.png").string(), "a folder link leading out"});
  for (const auto& c : refused) {
    auto r = kavi::shell::answer_file_route(c.path, "");
    // Every refusal looks alike, 404 and no body, so a page cannot tell a forbidden file from a
    // missing one.
    EXPECT_EQ(r.status, 404) << c.why;
    EXPECT_TRUE(r.body.empty()) << c.why;
  }

  // A link that stays inside the project is as good as the file.
  stdfs::create_symlink(project / "KZ" / "images" / "a.png", project / "KZ" / "inner.png");
  EXPECT_EQ(kavi::shell::answer_file_route((project / "KZ" / "inner.png").string(), "").status, 200);
}

// The file is ten bytes, each equal to its own offset, so a wrong slice shows at once in the body.
// "bytes=-3" asks for the last three: 10 - 3 = 7, hence 7 to 9. An end past the file is pulled
// back to 9, and a suffix longer than the file starts at 0. A start at or past the end, or an
// empty suffix, is 416. Reversed, foreign-unit and multiple ranges are ignored and the whole file
// is sent with 200.
TEST_F(FileRouteTest, AnswersByteRanges) {
  struct Case {
    const char* range;
    int status;
    std::string body;
    // Both ends are inclusive, as in a Content-Range field.
    std::uint64_t first, last;
  };
  const std::string file = (project / "KZ" / "images" / "a.png").string();
  for (const auto& c : std::vector<Case>{
           {"bytes=2-4", 206, "234", 2, 4},
           {"bytes=7-", 206, "789", 7, 9},
           {"bytes=-3", 206, "789", 7, 9},
           {"bytes=8-100", 206, "89", 8, 9},
           {"bytes=-100", 206, "0123456789", 0, 9},
           {"bytes=10-", 416, "", 0, 0},
           {"bytes=-0", 416, "", 0, 0},
           {"bytes=5-2", 200, "0123456789", 0, 9},
           {"items=1-2", 200, "0123456789", 0, 9},
           {"bytes=1-2,4-5", 200, "0123456789", 0, 9},
       }) {
    auto a = kavi::shell::answer_file_route(file, c.range);
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
    // A 416 answer has no range to compare.
    if (c.status != 416) {
      EXPECT_EQ(a.first, c.first) << c.range;
      EXPECT_EQ(a.last, c.last) << c.range;
    }
    // The full size is reported even with 416, so the caller can learn what range would fit.
    EXPECT_EQ(a.total, 10u) << c.range;
  }
}

// Reads one figure from the process's own status. The field name is passed with its colon; stol
// skips the blanks after it and stops before the unit. A field that is not there gives 0.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

// A video's first request asks for everything from the start: a 1 GiB file is answered with its
// first part (206), never read whole into memory.
TEST_F(FileRouteTest, AnOpenRangeOnAHugeFileIsCutToTheAnswerLimit) {
  const auto huge = project / "KZ" / "film.mp4";
  // 2^30 bytes, so the last valid position is 1073741823, the end asked for explicitly further
  // down.
  constexpr std::uint64_t GiB = 1ull << 30;
  { std::ofstream(huge, std::ios::binary) << "head"; }
  stdfs::resize_file(huge, GiB);  // sparse: no disk taken
  const std::uint64_t cap = kavi::shell::file_route_answer_limit();
  // Guards the memory check below: its 100 MiB allowance proves something only if one answer fits
  // within it.
  ASSERT_LT(cap, 100ull << 20);
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from here
  // Current use, taken just after the peak is reset, is the base that the later peak is measured
  // from.
  long before = status_kib("VmRSS:");
  {
    auto a = kavi::shell::answer_file_route(huge.string(), "bytes=0-");
    EXPECT_EQ(a.status, 206);
    EXPECT_EQ(a.first, 0u);
    // Positions are inclusive, so `cap` bytes from 0 end at cap - 1.
    EXPECT_EQ(a.last, cap - 1);
    EXPECT_EQ(a.body.size(), cap);
    EXPECT_EQ(a.total, GiB);
  }
  // The answer is already freed here, but the high-water mark still remembers it. Both figures are
  // in KiB, so 100 * 1024 is 100 MiB.
  EXPECT_LT(status_kib("VmHWM:") - before, 100 * 1024) << "KiB of peak growth";
  // An explicit end and no range at all are cut too. The second gets 206 though no range was asked
  // for, since a 200 would claim the whole file.
  for (const char* range : {"bytes=0-1073741823", ""}) {
    auto a = kavi::shell::answer_file_route(huge.string(), range);
    EXPECT_EQ(a.status, 206) << range;
    EXPECT_EQ(a.last, cap - 1) << range;
    EXPECT_EQ(a.body.compare(0, 4, "head"), 0) << range;
  }
  // A range past the first part starts where it was asked and is cut the same way.
  auto later = kavi::shell::answer_file_route(huge.string(), "bytes=536870912-");
  EXPECT_EQ(later.status, 206);
  EXPECT_EQ(later.first, 536870912u);
  // The start is half of the file, leaving 512 MiB, so the cut comes from the limit and not from
  // the end of the file.
  EXPECT_EQ(later.last, 536870912u + cap - 1);
}

// The fields must not depend on the type: an SVG can carry script, and an empty type must not
// leave the browser to guess.
TEST(FileRouteHeaders, EveryAnswerIsASandboxedDocument) {
  for (const char* type : {"image/png", "image/svg+xml", "application/octet-stream", ""}) {
    kavi::shell::FileRouteAnswer a;
    a.content_type = type;
    auto headers = kavi::shell::file_route_headers(a);
    // The map makes lookup by name easy. Operator [] gives an empty string for a missing field,
    // which then fails the comparison.
    std::map<std::string, std::string> h(headers.begin(), headers.end());
    EXPECT_EQ(h["Content-Security-Policy"], "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; sandbox") << type;
    EXPECT_EQ(h["X-Content-Type-Options"], "nosniff") << type;
    EXPECT_EQ(h.count("Content-Disposition"), 0u) << type;
  }
  kavi::shell::FileRouteAnswer page;
  page.content_type = "text/html";
  auto headers = kavi::shell::file_route_headers(page);
  // HTML is downloaded instead of shown, unlike the types above, which carry no disposition.
  EXPECT_NE(std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>{"Content-Disposition", "attachment"}),
            headers.end());
}

TEST_F(FileRouteTest, NothingIsServedWithoutAScope) {
  const std::string file = (project / "KZ" / "images" / "a.png").string();
  kavi::shell::set_file_route_scope("");
  EXPECT_EQ(kavi::shell::answer_file_route(file, "").status, 404);
  // A new scope replaces the old one: the project's file is now refused, and the file outside the
  // project is served.
  kavi::shell::set_file_route_scope(outside.string());
  EXPECT_EQ(kavi::shell::answer_file_route(file, "").status, 404);
  EXPECT_EQ(kavi::shell::answer_file_route((outside / "secret.png").string(), "").status, 200);
  // A scope that does not exist serves nothing at all.
  kavi::shell::set_file_route_scope((root / "gone").string());
  EXPECT_EQ(kavi::shell::file_route_scope(), "");
}

TEST(FileRouteQuery, DecodesThePathAndNamesTypes) {
  EXPECT_EQ(kavi::shell::file_route_query_path("token=ab&path=%2F%E9%95%BF%E5%A4%9C%2Fa%20b.png"), "/长夜/a b.png");
  // A broken escape at the end is kept as it stands, not dropped or turned into an error.
  EXPECT_EQ(kavi::shell::file_route_query_path("path=/x%2"), "/x%2");
  // A query without a path gives an empty one, which the route answers with 404.
  EXPECT_EQ(kavi::shell::file_route_query_path("token=1"), "");
  // The extension is matched in any case, and a name without one falls back to plain bytes.
  EXPECT_EQ(kavi::shell::file_route_content_type("A.JPG"), "image/jpeg");
  EXPECT_EQ(kavi::shell::file_route_content_type("clip.webm"), "video/webm");
  EXPECT_EQ(kavi::shell::file_route_content_type("notes"), "application/octet-stream");
}

}  // namespace
