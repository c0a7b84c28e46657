// The manifest: its strict reading rules, the preview of archives built by another program,
// the volume test of recorded paths and the time stamp it carries.
#include <gtest/gtest.h>

#include "backup/support.hpp"
#include "commands/backup/manifest.hpp"
#include "lib/ipc.hpp"

namespace {

using kavi::json;
using namespace kavi::backup;
using kavi::testing::TempTree;

// Pastes its arguments in as raw JSON, without quoting or escaping, so a case can pass 2.0 or a
// quoted "2" as the version. The contents text brings its own leading comma and can hold any extra
// fields; tail goes after the closing brace.
std::string manifest_json(const std::string& version, const std::string& contents, const std::string& projects,
                          const std::string& tail = "") {
  return R"({"backup_version":)" + version + R"(,"created_at":"t","app_version":"4.0.4")" + contents +
         R"(,"projects":)" + projects + "}" + tail;
}

TEST(ManifestRules, ReadsOrRefusesByTheRules) {
  const std::string one = R"([{"id":"a","path":"/p","name":"n","sections":[]}])";
  // Unknown fields are skipped but still count for depth: 127 brackets inside the outer object
  // make 128 levels and are read, 128 make 129 and are refused. 4294967296 is one more than a u32
  // holds. Version 3 is read, so the parser sets no upper limit of its own. White space may follow
  // the object, anything else may not.
  struct Case {
    std::string text;
    std::string error_part;  // empty: read
  } cases[] = {
      {manifest_json("2", "", "[]"), ""},
      {manifest_json("2", R"(,"contents":null)", one), ""},
      {manifest_json("3", R"(,"contents":{"globalConfig":false,"uiPreferences":true,"credentials":false,"x":1})", one), ""},
      {manifest_json("2", R"(,"extra":{"deep":[1,2]})", one, " \n"), ""},
      {manifest_json("2.0", "", "[]"), "invalid type: floating point `2.0`, expected u32"},
      {manifest_json("\"2\"", "", "[]"), "invalid type: string \"2\", expected u32"},
      {manifest_json("-1", "", "[]"), "invalid value: integer `-1`, expected u32"},
      {manifest_json("4294967296", "", "[]"), "expected u32"},
      {manifest_json("2", R"(,"contents":{"globalConfig":true,"uiPreferences":true})", "[]"), "missing field `credentials`"},
      {R"({"backup_version":2,"app_version":"x","projects":[]})", "missing field `created_at`"},
      {R"({"created_at":"t","app_version":"x"})", "missing field `backup_version`"},
      {manifest_json("2", R"(,"backup_version":2)", "[]"), "duplicate field `backup_version`"},
      {manifest_json("2", "", R"([{"id":"a","id":"b","path":"/p","name":"n"}])"), "duplicate field `id`"},
      {manifest_json("2", "", "[]", "x"), "parse error"},
      {manifest_json("2", "", "[]", "{}"), "parse error"},
      {manifest_json("2", "", R"([{"id":"a","path":"/p","name":null}])"), "invalid type: null, expected a string"},
      {manifest_json("2", "", R"([{"id":"a","path":"/p","name":"n","sections":["Indexes"]}])"), "unknown variant `Indexes`"},
      {manifest_json("2", R"(,"x":)" + std::string(127, '[') + std::string(127, ']'), "[]"), ""},
      {manifest_json("2", R"(,"x":)" + std::string(128, '[') + std::string(128, ']'), "[]"), "recursion limit"},
      {manifest_json("2", R"(,"x":)" + std::string(100000, '['), "[]"), "recursion limit"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    if (c.error_part.empty()) {
      // error() is asked for only when the reading failed. The cut to 200 characters keeps the
      // case with 100000 brackets from flooding the output.
      EXPECT_TRUE(m.ok()) << c.text.substr(0, 200) << " -> " << (m.ok() ? "" : m.error());
    } else {
      // Must be an ASSERT: the next line needs an error to look at.
      ASSERT_FALSE(m.ok()) << c.text.substr(0, 200);
      // Only a part is compared because the full message also carries a position, which the next
      // test checks.
      EXPECT_NE(m.error().find(c.error_part), std::string::npos) << m.error();
    }
  }
}

TEST(ManifestRules, FieldErrorsNameTheirLineAndColumn) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\n  \"backup_version\": 2,\n  \"app_version\": \"4.0.4\",\n  \"projects\": []\n}",
       "missing field `created_at` at line 5 column 1"},
      {"{\n  \"backup_version\": \"2\",\n  \"created_at\": \"t\",\n  \"app_version\": \"x\",\n  \"projects\": []\n}",
       "invalid type: string \"2\", expected u32 at line 2 column 23"},
      {"{\n  \"backup_version\": 2,\n  \"backup_version\": 2\n}", "duplicate field `backup_version` at line 3 column 18"},
      {"{\"backup_version\":2,\"created_at\":\"t\",\"app_version\":\"x\",\"projects\":[\n  {\"id\": \"a\", \"path\": \"/p\"}\n]}",
       "missing field `name` at line 2 column 27"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_EQ(m.error(), c.error) << c.text;
  }
}

// Below version 2 an empty list means that sections were not recorded, so all of them are assumed.
// From version 2 on an empty list is meant literally. A list that is present wins in either case,
// as the Trash line shows for version 1.
TEST(ManifestRules, OldVersionsWithoutSectionsCarryAllFive) {
  // Compared as a vector, so the order is checked too.
  const std::vector<BackupSection> all = {BackupSection::Content, BackupSection::Memory, BackupSection::Analysis,
                                          BackupSection::Indexes, BackupSection::Trash};
  EXPECT_EQ(effective_sections(1, {}), all);
  EXPECT_EQ(effective_sections(0, {}), all);
  EXPECT_TRUE(effective_sections(2, {}).empty());
  EXPECT_EQ(effective_sections(1, {BackupSection::Trash}), std::vector<BackupSection>{BackupSection::Trash});
}

TEST(ManifestText, WrittenIndentedInDocumentedOrderAndReadBack) {
  // backup_version is not set here, so the 2 in the text below is the default of the record.
  BackupManifest m;
  m.created_at = "2026-01-02T03:04:05.123+00:00";
  m.app_version = kAppVersion;
  m.contents = BackupContents{true, false, false};
  m.projects.push_back({"p", "/书", "书名", {BackupSection::Memory}});
  const std::string text = manifest_text(m);
  EXPECT_EQ(text.find("{\n  \"backup_version\": 2,\n  \"created_at\""), 0u) << text;
  // Sorted keys would put credentials first, so this tells the declared order from the
  // alphabetical one.
  EXPECT_LT(text.find("\"globalConfig\""), text.find("\"credentials\""));
  EXPECT_NE(text.find("书名"), std::string::npos) << "non-ASCII is written as itself";
  EXPECT_NE(text.back(), '\n');
  auto back = parse_manifest(text);
  // Ends the test before value() is used on a failed result.
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value().projects[0].path, "/书");
  EXPECT_FALSE(back.value().contents->ui_preferences);
}

// The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing: 120 ms gives
// .120, one microsecond more needs .120001, and 100 ns needs all nine digits.
TEST(ManifestTime, FractionDigitsFollowThePrecision) {
  using namespace std::chrono;
  const auto base = sys_days{year{2026} / 12 / 17} + hours{21} + minutes{5} + seconds{9};
  struct Case {
    nanoseconds extra;
    std::string want;
  } cases[] = {
      {nanoseconds{0}, "2026-12-17T21:05:09+00:00"},
      {milliseconds{120}, "2026-12-17T21:05:09.120+00:00"},
      {microseconds{120001}, "2026-12-17T21:05:09.120001+00:00"},
      {nanoseconds{100}, "2026-12-17T21:05:09.000000100+00:00"},
  };
  // The sum is in nanoseconds, and a clock with coarser ticks does not accept that without a cast.
  for (const auto& c : cases)
    EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(base + c.extra)), c.want);
}

TEST(PathAccessible, OnlyWindowsVolumesAreAskedAbout) {
  std::vector<std::string> asked;
  // Stands in for the file system: it notes each root it is asked about and knows a single one.
  // The comparison is exact, so c:\x is refused, which shows that the letter case of the drive is
  // passed on unchanged.
  set_root_probe_for_testing([&](const std::string& root) {
    asked.push_back(root);
    return root == "C:\\";
  });
  // Only the volume is tested, so C:/missing/folder counts as accessible. A drive root always gets
  // a backslash, even for D:/books/a or a bare D:, while a network root is server and share with
  // the slashes as written. An absolute Unix path is accepted without asking.
  struct Case {
    std::string path;
    bool accessible;
    std::string root;  // what the file system was asked, empty: nothing
  } cases[] = {
      {"D:/books/a", false, "D:\\"},
      {"D:", false, "D:\\"},
      {"C:/missing/folder", true, "C:\\"},
      {"c:\\x", false, "c:\\"},
      {R"(\\server\share\x)", false, R"(\\server\share)"},
      {"//server/share/x", false, "//server/share"},
      {R"(\\?\C:\x)", false, R"(\\?\C:)"},
      {R"(\\.\pipe\x)", false, R"(\\.\pipe)"},
      {"/home/x", true, ""},
      // A folder that is not absolute names no place at all: the panel asks for a new one.
      {"rel/x", false, ""},
      {"", false, ""},
      {"\\x", false, ""},
      {std::string("/home/a\0b", 9), false, ""},
  };
  for (const auto& c : cases) {
    // Without this the roots of earlier cases would be compared again.
    asked.clear();
    EXPECT_EQ(path_accessible(c.path), c.accessible) << c.path;
    if (c.root.empty())
      EXPECT_TRUE(asked.empty()) << c.path;
    else
      EXPECT_EQ(asked, std::vector<std::string>{c.root}) << c.path;
  }
  // The probe refers to the local list, so it must be gone before the test returns. The check
  // after it runs with the built-in behaviour.
  set_root_probe_for_testing(nullptr);
  EXPECT_FALSE(path_accessible("D:/x")) << "a Windows volume is never reachable here";
}

TEST(ReadBackupManifest, ArchivesFromAnotherProgram) {
  TempTree t;
  const std::string good = t.at("good.zip");
  // Version 1 with neither contents nor sections, so the summary has to fill in both: credentials
  // count as included and the project gets all five sections.
  kavi::testing::build_zip(good, json::array({{{"name", "manifest.json"},
                                                {"text", manifest_json("1", "", R"([{"id":"a","path":"D:/x","name":"n"}])")}}}));
  auto s = read_backup_manifest(good);
  EXPECT_EQ(s.backup_version, 1u);
  EXPECT_TRUE(s.contents.credentials);
  ASSERT_EQ(s.projects.size(), 1u);
  EXPECT_EQ(s.projects[0].sections.size(), 5u);
  EXPECT_FALSE(s.projects[0].path_accessible);

  const std::string nested = t.at("nested.zip");
  // The name must match as a whole; a manifest in a sub-folder counts as missing.
  kavi::testing::build_zip(nested, json::array({{{"name", "sub/manifest.json"}, {"text", "{}"}}}));
  const std::string bad_json = t.at("bad.zip");
  kavi::testing::build_zip(bad_json, json::array({{{"name", "manifest.json"}, {"text", "{"}}}));
  t.file("not.zip", "plain text");
  // A folder passes the test for existence and fails only when it is opened, hence a different
  // message from none.zip.
  t.dir("folder.zip");
  // Prefixes ending in a colon are followed by a detail from the lower layer, which is not fixed
  // here.
  struct Case {
    std::string path;
    std::string prefix;
  } cases[] = {
      {t.at("none.zip"), "备份文件不存在"},
      {t.at("folder.zip"), "打开备份文件失败: "},
      {t.at("not.zip"), "读取备份文件失败，可能已损坏: "},
      {nested, "备份文件缺少 manifest.json"},
      {bad_json, "解析 manifest.json 失败: "},
  };
  for (const auto& c : cases) {
    try {
      (void)read_backup_manifest(c.path);
      ADD_FAILURE() << c.path << " was read";
    } catch (const kavi::CommandError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
  }
}

}  // namespace
