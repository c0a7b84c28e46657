// Backup export of a small project: which entries each section brings, how they are written
// (checked by python's zipfile, unzip and 7z), events, warnings, unreadable files, an export that
// dies midway and an archive too large for the short ZIP form.
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backup/support.hpp"
#include "commands/backup/export.hpp"
#include "commands/backup/export_file.hpp"
#include "files/fs_util.hpp"
#include "lib/ipc.hpp"
#include "platform/clock.hpp"

namespace {

using kavi::json;
using namespace kavi::backup;
using kavi::testing::TempTree;

// The project every export test starts from: both knowledge folders, an empty sub-folder, a link,
// hidden and Chinese names, ".kavi" with the index folder in other letter case and both rerank
// files, ".novel", ".trash" and a file no section takes.
void lay_out_project(const TempTree& t, const std::string& p) {
  // Files below KZ are expected in the archive under wiki/, so KZ/a.md becomes wiki/a.md.
  t.file(p + "/KZ/a.md", "a");
  t.file(p + "/KZ/memory/m.md", "m");
  t.dir(p + "/KZ/empty");
  t.file(p + "/KZ/.hidden", "h");
  t.file(p + "/KZ/章节/第一章.md", "第一章的内容");
  // Neither link appears in an expected set below. Following linkdir would bring the raw files a
  // second time, under wiki/linkdir/.
  std::filesystem::create_symlink(t.at(p + "/KZ/a.md"), t.at(p + "/KZ/link.md"));
  std::filesystem::create_directory_symlink(t.at(p + "/raw"), t.at(p + "/KZ/linkdir"));
  // KZ exists beside this folder, and then no section is expected to take it: old.md is in none of
  // the expected sets.
  t.file(p + "/wiki/old.md", "old layout");
  t.file(p + "/raw/r1.txt", "r1");
  t.file(p + "/raw/sub/r2.txt", "r2");
  t.file(p + "/soul.md", "soul");
  t.file(p + "/schema.md", "schema");
  t.file(p + "/other.txt", "not archived");
  t.file(p + "/.novel/n.json", "{}");
  t.file(p + "/book-analysis/b.json", "[]");
  // Belongs to Indexes although it lies below .kavi, so Analysis, which takes the other files
  // there, has to leave it out. The entry name keeps this spelling.
  t.file(p + "/.kavi/Vector-Index/t.db", "index");
  t.file(p + "/.kavi/notes.json", "{}");
  // Lies directly inside .kavi, so an export without credentials must rewrite it without apiKey.
  // The file of the same name in .kavi/sub is expected to pass unchanged.
  t.file(p + "/.kavi/rerank-config.json",
         R"({"enabled":true,"useMainLlm":false,"provider":"x","apiKey":"SECRET","model":"m","ollamaUrl":"u","customEndpoint":"c","apiMode":"a","maxCandidates":5})");
  t.file(p + "/.kavi/sub/rerank-config.json", R"({"apiKey":"SECRET2"})");
  t.file(p + "/retrieval/r.idx", "idx");
  t.file(p + "/.trash/x.md", "trash");
}

// Both global parts are switched on, so their entries come before the project files. Without creds
// the export has to drop kavi-token from the browser storage and keep kavi-theme.
ExportParams params_for(const std::string& save, std::vector<ProjectBackupInfo> projects, bool creds = false) {
  ExportParams p;
  p.save_path = save;
  p.include_global_config = true;
  p.include_ui_preferences = true;
  p.include_credentials = creds;
  p.local_storage_data = {{"kavi-theme", "dark"}, {"kavi-token", "t"}};
  p.projects = std::move(projects);
  return p;
}

// Returns the names below the prefix with the prefix cut off; folders keep their closing slash.
// The set loses the archive order, so tests that care about positions index the entries
// themselves. An entry for the project folder itself would come out as an empty string and break
// the case without sections.
std::set<std::string> project_entries(const json& described, const std::string& prefix) {
  std::set<std::string> out;
  for (auto& e : described["entries"]) {
    std::string n = e["name"];
    if (n.rfind(prefix, 0) == 0) out.insert(n.substr(prefix.size()));
  }
  return out;
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lay_out_project(t, "p");
    t.file("data/app-state.json", R"({"theme":"dark","llmConfig":{"apiKey":"k","model":"m"}})");
    using namespace std::chrono;
    // ZIP times count in steps of two seconds, so the odd second shows the rounding: 05:06:09
    // becomes 05:06:08 in the entries and stays 09 in the manifest.
    clock_ = std::make_shared<kavi::testing::FakeClock>(sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{9});
    old_clock_ = kavi::platform::set_clock(clock_);
    // Local time far from UTC, so a time taken from the local clock would show.
    old_tz_ = std::getenv("TZ") ? std::getenv("TZ") : "";
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
  }
  // Runs after a failed ASSERT too, so the next test starts with the real clock, no hook and the
  // old time zone. The hook must go because the lambdas installed by the tests refer to this
  // fixture, which is destroyed afterwards.
  void TearDown() override {
    kavi::platform::set_clock(old_clock_);
    kavi::files::set_fault_hook_for_testing(nullptr);
    // An empty text stands for a variable that was not set, so it is removed instead of being set
    // to nothing. The tzset after it makes the C library take up the change.
    if (old_tz_.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", old_tz_.c_str(), 1);
    ::tzset();
  }
  // The path is the same for any id, so two projects with different ids can share one folder, as
  // the progress test does with p and q.
  ProjectBackupInfo project(std::vector<BackupSection> sections, std::string id = "p") {
    return {id, t.at("p"), "书", std::move(sections)};
  }

  TempTree t;
  std::shared_ptr<kavi::testing::FakeClock> clock_;
  std::shared_ptr<kavi::platform::Clock> old_clock_;
  std::string old_tz_;
};

TEST_F(ExportTest, SectionsBringTheirFoldersAndNothingElse) {
  using S = BackupSection;
  // Sub-folders have entries of their own, even the empty one, but the top folders wiki/ and raw/
  // have none. Of these 12 names 8 are files and 4 are folders; the large export at the end builds
  // on these numbers.
  const std::set<std::string> content = {"wiki/a.md",    "wiki/memory/", "wiki/memory/m.md", "wiki/empty/",
                                         "wiki/.hidden", "wiki/章节/",   "wiki/章节/第一章.md", "raw/r1.txt",
                                         "raw/sub/",     "raw/sub/r2.txt", "soul.md",         "schema.md"};
  // Memory takes the files inside the memory folder without an entry for the folder itself, and
  // the .novel files with them. A project with no sections brings no entries.
  struct Case {
    std::vector<S> sections;
    std::set<std::string> want;
  } cases[] = {
      {{S::Content}, content},
      {{S::Memory}, {"wiki/memory/m.md", ".novel/n.json"}},
      {{S::Analysis},
       {"book-analysis/b.json", ".kavi/notes.json", ".kavi/rerank-config.json", ".kavi/sub/", ".kavi/sub/rerank-config.json"}},
      {{S::Indexes}, {".kavi/Vector-Index/", ".kavi/Vector-Index/t.db", "retrieval/r.idx"}},
      {{S::Trash}, {".trash/x.md"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // The cases share one path, so from the second case on the export also has to replace an
    // existing archive.
    const std::string save = t.at("out.zip");
    auto r = build_backup_zip(params_for(save, {project(c.sections)}), t.at("data/app-state.json"));
    auto d = kavi::testing::describe_zip(save);
    EXPECT_TRUE(d["testzip"].is_null());
    EXPECT_EQ(project_entries(d, "projects/p/"), c.want);
    std::size_t files_in_project = 0;
    // The comparison adds 1 for a file and 0 for a folder. For Content that gives 8, and with the
    // two global files a count of 10.
    for (auto& n : c.want) files_in_project += n.back() != '/';
    EXPECT_EQ(r.file_count, files_in_project + 2) << "app-state and local-storage count, the manifest does not";
    // The order is part of the expectation: these four stand before the project files.
    // project-registry.json is not in the count either, which is why the sum above adds 2 and not
    // 3.
    EXPECT_EQ(d["entries"][0]["name"], "manifest.json");
    EXPECT_EQ(d["entries"][1]["name"], "global/app-state.json");
    EXPECT_EQ(d["entries"][2]["name"], "global/local-storage.json");
    EXPECT_EQ(d["entries"][3]["name"], "project-registry.json");
  }
}

TEST_F(ExportTest, EntriesAreWrittenAsOtherToolsExpect) {
  const std::string save = t.at("out.zip");
  using S = BackupSection;
  // Content and Memory both claim wiki/memory/m.md, so this request covers overlapping sections as
  // well.
  auto r = build_backup_zip(params_for(save, {project({S::Content, S::Memory, S::Analysis, S::Indexes, S::Trash})}),
                            t.at("data/app-state.json"));
  // The reported size is that of the finished archive on disk, not the sum of the files put into
  // it.
  EXPECT_EQ(r.total_size, std::filesystem::file_size(save));
  // The archive may hold private settings, so its owner alone gets read and write access, mode
  // 0600.
  EXPECT_EQ(std::filesystem::status(save).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto d = kavi::testing::describe_zip(save);
  std::map<std::string, json> by_name;
  for (auto& e : d["entries"]) {
    std::string n = e["name"];
    bool dir = n.back() == '/';
    // Method 0 is stored and 8 is deflate; files are expected deflated however short they are.
    EXPECT_EQ(e["method"], dir ? 0 : 8) << n;
    // The octal modes include the Unix file type: 040000 marks a folder, 0100000 a regular file.
    EXPECT_EQ(e["mode"], dir ? 040755 : 0100644) << n;
    // The flag is expected on plain ASCII names too, not just on the Chinese ones.
    EXPECT_TRUE(e["utf8"].get<bool>()) << n;
    EXPECT_FALSE(e["zip64"].get<bool>()) << n;
    // This is UTC. The local clock in Shanghai would give hour 13.
    EXPECT_EQ(e["time"], json::array({2026, 3, 4, 5, 6, 8})) << n;
    by_name[n] = e;
  }
  // A missing entry makes at() throw and fails the test. Content that does not decode gives a text
  // that matches no expected value, so the failure message shows what happened.
  auto data = [&](const std::string& n) {
    auto r = decode_base64_strict(by_name.at(n)["data"].get<std::string>());
    return r.ok() ? r.value() : std::string("(undecodable)");
  };
  // A filtered file is parsed and written anew: keys sorted, indented by two, no newline at the
  // end. The source had enabled first; here apiMode is first.
  EXPECT_EQ(data("projects/p/.kavi/rerank-config.json"),
            "{\n  \"apiMode\": \"a\",\n  \"customEndpoint\": \"c\",\n  \"enabled\": true,\n  \"maxCandidates\": 5,\n"
            "  \"model\": \"m\",\n  \"ollamaUrl\": \"u\",\n  \"provider\": \"x\",\n  \"useMainLlm\": false\n}");
  EXPECT_EQ(data("projects/p/.kavi/sub/rerank-config.json"), R"({"apiKey":"SECRET2"})") << "only the file directly inside";
  // The key is removed from inside llmConfig, and the object stays with what is left of it.
  EXPECT_EQ(data("global/app-state.json"), "{\n  \"llmConfig\": {\n    \"model\": \"m\"\n  },\n  \"theme\": \"dark\"\n}");
  EXPECT_EQ(data("global/local-storage.json"), "{\n  \"kavi-theme\": \"dark\"\n}");
  // Compared after parsing, so indentation and key order do not matter here, unlike in the two
  // texts above.
  EXPECT_EQ(json::parse(data("project-registry.json")),
            json({{"projects", {{{"id", "p"}, {"name", "书"}, {"path", t.at("p")},
                                 {"sections", {"content", "memory", "analysis", "indexes", "trash"}}}}}}));
  auto manifest = json::parse(data("manifest.json"));
  EXPECT_EQ(manifest["created_at"], "2026-03-04T05:06:09+00:00");
  EXPECT_EQ(manifest["contents"], json({{"credentials", false}, {"globalConfig", true}, {"uiPreferences", true}}));
  EXPECT_EQ(data("projects/p/wiki/章节/第一章.md"), "第一章的内容");
  int status = 0;
  // unzip returns 0 only when it found neither errors nor warnings, so a questionable header fails
  // here even if the data is readable.
  auto unzip = kavi::testing::run_capture("unzip -tq '" + save + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << unzip;
  // 7z need not be installed; without it this check is skipped and the test still passes.
  if (std::system("command -v 7z >/dev/null 2>&1") == 0) {
    auto seven = kavi::testing::run_capture("7z t '" + save + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << seven;
  }
}

// With credentials the rerank file must not go through the filter at all: its key order, its
// spacing and apiKey have to match the file on disk.
TEST_F(ExportTest, WithCredentialsEverythingStaysByteForByte) {
  const std::string save = t.at("out.zip");
  (void)build_backup_zip(params_for(save, {project({BackupSection::Analysis})}, true), t.at("data/app-state.json"));
  auto d = kavi::testing::describe_zip(save);
  for (auto& e : d["entries"]) {
    if (e["name"] == "projects/p/.kavi/rerank-config.json") {
      auto bytes = decode_base64_strict(e["data"].get<std::string>());
      ASSERT_TRUE(bytes.ok());
      EXPECT_EQ(bytes.value(), kavi::testing::slurp(t.at("p/.kavi/rerank-config.json")));
    }
  }
}

TEST_F(ExportTest, ARerankFileThatCannotBeFilteredIsLeftOutWithoutItsSecret) {
  // The text breaks off inside the apiKey string, so it is not valid JSON and the key cannot be
  // cut out.
  t.file("p/.kavi/rerank-config.json", R"({"model":"m","apiKey":"sk-SECRET-XYZ)");
  auto r = build_backup_zip(params_for(t.at("out.zip"), {project({BackupSection::Analysis})}), t.at("data/app-state.json"));
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].rfind("Rerank 配置无法安全移除凭据，已跳过 " + t.at("p/.kavi/rerank-config.json") + ": ", 0), 0u);
  // A parse error that quotes its input would carry the key into the warning, so the reason after
  // the path must not contain it.
  EXPECT_EQ(r.warnings[0].find("SECRET"), std::string::npos) << r.warnings[0];
  auto entries = project_entries(kavi::testing::describe_zip(t.at("out.zip")), "projects/p/");
  EXPECT_FALSE(entries.count(".kavi/rerank-config.json"));
  EXPECT_TRUE(entries.count(".kavi/notes.json"));
}

TEST_F(ExportTest, ProgressAndWarningsWithAMissingMiddleProject) {
  // Must exist before the export starts to see the first event.
  kavi::testing::ProgressRecorder rec;
  ProjectBackupInfo missing{"gone", t.at("nowhere"), "丢失", {BackupSection::Content}};
  auto r = build_backup_zip(params_for(t.at("out.zip"), {project({}), missing, project({}, "q")}), t.at("none.json"));
  // The total is the number of projects plus 2. Project number i, counted from 0, reports i + 2,
  // so the missing one in the middle leaves a gap: 2, then 4. Writing and done both stand at 5.
  EXPECT_EQ(rec.stages(), (std::vector<std::string>{"export:preparing 0/5", "export:collecting 1/5",
                                                     "export:packing 2/5", "export:packing 4/5", "export:writing 5/5",
                                                     "export:done 5/5"}));
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"app-state.json 不存在，已写入空对象",
                                                  "项目路径不存在，已跳过: 丢失 (" + t.at("nowhere") + ")"}));
  EXPECT_EQ(r.file_count, 1u) << "the placeholder settings are not counted, the browser storage is";
  auto d = kavi::testing::describe_zip(t.at("out.zip"));
  auto reg = json::parse(decode_base64_strict(d["entries"][3]["data"].get<std::string>()).value());
  // The skipped project is still listed in the registry, although it brings no files.
  EXPECT_EQ(reg["projects"].size(), 3u);
}

TEST_F(ExportTest, AnUnreadableFileCostsOnlyItself) {
  // An empty error code lets the step go on. Only the opening of this one path fails, and the full
  // path is compared so that other files pass.
  kavi::files::set_fault_hook_for_testing([&](std::string_view step, const std::filesystem::path& p) {
    return step == "open" && p.string() == t.at("p/raw/r1.txt") ? std::make_error_code(std::errc::permission_denied)
                                                                : std::error_code{};
  });
  auto r = build_backup_zip(params_for(t.at("out.zip"), {project({BackupSection::Content, BackupSection::Trash})}),
                            t.at("data/app-state.json"));
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].rfind("复制项目 书 的 raw 目录失败: 打开文件失败 " + t.at("p/raw/r1.txt") + ": ", 0), 0u)
      << r.warnings[0];
  auto entries = project_entries(kavi::testing::describe_zip(t.at("out.zip")), "projects/p/");
  EXPECT_FALSE(entries.count("raw/r1.txt"));
  // The files after the failure count most: the rest of the same folder, the root files and the
  // later Trash section must still arrive.
  for (auto n : {"raw/sub/r2.txt", "soul.md", ".trash/x.md", "wiki/a.md"}) EXPECT_TRUE(entries.count(n)) << n;
}

// Unlike a file inside a folder, which costs a warning, soul.md in the project root stops the
// whole export with an exception.
TEST_F(ExportTest, ARootFileThatCannotBeReadEndsTheExportAndKeepsTheOldBackup) {
  t.file("out.zip", "previous backup");
  kavi::files::set_fault_hook_for_testing([&](std::string_view step, const std::filesystem::path& p) {
    return step == "open" && p.string() == t.at("p/soul.md") ? std::make_error_code(std::errc::permission_denied)
                                                             : std::error_code{};
  });
  try {
    (void)build_backup_zip(params_for(t.at("out.zip"), {project({BackupSection::Content})}), t.at("data/app-state.json"));
    ADD_FAILURE() << "exported";
  } catch (const kavi::CommandError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("读取文件失败 " + t.at("p/soul.md") + ": ", 0), 0u) << e.what();
  }
  EXPECT_EQ(kavi::testing::slurp(t.at("out.zip")), "previous backup");
  // The three are p, data and out.zip. A temporary file left beside the archive would be a fourth.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.at()), {}), 3) << "no temporary archive left";
}

TEST_F(ExportTest, RefusalsBeforeAndDuringTheArchive) {
  // This is valid JSON of the wrong kind, so the refusal concerns the type and not the syntax.
  t.file("array/app-state.json", "[1]");
  struct Case {
    std::string save;
    std::string settings;
    std::string prefix;
  } cases[] = {
      {t.at("no/such/folder/out.zip"), t.at("data/app-state.json"), "无法创建备份文件: "},
      {t.at("out.zip"), t.at("array/app-state.json"), "app-state.json 格式错误，应为 JSON 对象"},
  };
  for (const auto& c : cases) {
    try {
      (void)build_backup_zip(params_for(c.save, {}), c.settings);
      ADD_FAILURE() << c.save;
    } catch (const kavi::CommandError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
    // Holds for both cases: refused settings must not leave a started archive at the target path
    // either.
    EXPECT_FALSE(std::filesystem::exists(c.save));
  }
}

// The target lies in raw, which Content collects, and a file already exists there. The search for
// "backup" anywhere in a name would also find a temporary file named after the target.
TEST_F(ExportTest, AnArchiveSavedInsideTheProjectIsNotReadIntoItself) {
  t.file("p/raw/backup.zip", "older backup");
  auto r = build_backup_zip(params_for(t.at("p/raw/backup.zip"), {project({BackupSection::Content})}),
                            t.at("data/app-state.json"));
  auto entries = project_entries(kavi::testing::describe_zip(t.at("p/raw/backup.zip")), "projects/p/");
  for (auto& n : entries) EXPECT_EQ(n.find("backup"), std::string::npos) << n;
  EXPECT_TRUE(entries.count("raw/r1.txt"));
}

TEST_F(ExportTest, AnExportKilledMidwayLeavesThePreviousBackupIntact) {
  const std::string save = t.at("out.zip");
  (void)build_backup_zip(params_for(save, {project({BackupSection::Content})}), t.at("data/app-state.json"));
  const std::string before = kavi::testing::slurp(save);
  // The child works on a copy of the process memory, so the hook it installs does not reach the
  // parent.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kavi::files::set_fault_hook_for_testing([&](std::string_view step, const std::filesystem::path& p) {
      // SIGKILL cannot be caught, so no destructor and no cleanup code runs in the child, as in a
      // real crash.
      if (step == "open" && p.string() == t.at("p/raw/sub/r2.txt")) ::raise(SIGKILL);
      return std::error_code{};
    });
    // Nothing may escape into the test runner of the child. _exit then ends it without running
    // exit handlers or flushing buffers copied from the parent.
    try {
      (void)build_backup_zip(params_for(save, {project({BackupSection::Content, BackupSection::Trash})}),
                             t.at("data/app-state.json"));
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that got as far as _exit(0) was never killed, which would mean the hook did not fire
  // and the comparison below proves nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The second export also asked for Trash, so a finished one would differ from these bytes.
  EXPECT_EQ(kavi::testing::slurp(save), before);
}

TEST_F(ExportTest, SeventyThousandFilesNeedTheLongForm) {
  // The short form counts entries in 16 bits, at most 65535. The files are empty because the
  // number matters, not the size; i / 1000 spreads them over 70 folders of 1000.
  for (int i = 0; i < 70000; ++i) t.file("p/raw/" + std::to_string(i / 1000) + "/" + std::to_string(i), "");
  const std::string save = t.at("big.zip");
  auto r = build_backup_zip(params_for(save, {project({BackupSection::Content})}), t.at("data/app-state.json"));
  // 70000 new files, the 8 Content files of the project and the 2 global files.
  EXPECT_EQ(r.file_count, 70010u);
  int status = 0;
  auto count = kavi::testing::run_capture(
      "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); print(len(z.infolist()), z.testzip())\" '" + save + "'",
      &status);
  EXPECT_EQ(status, 0);
  // 70000 files, their 70 folders, the 12 Content entries and the 4 fixed ones make 70086. None
  // means that zipfile found no damaged entry.
  EXPECT_EQ(count, "70086 None\n");
  auto unzip = kavi::testing::run_capture("unzip -tq '" + save + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << unzip.substr(0, 500);
}

}  // namespace
