// One program per settings folder: a second one is refused, only the holder cleans up what killed
// programs left (and only files under exactly the names this program gives), and a program that
// stops never writes its settings over a newer save of another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "app_state/app_state.hpp"
#include "app_state/instance.hpp"
#include "app_state/store.hpp"
#include "platform/atomic_file.hpp"
#include "platform/utf8.hpp"
#include "support/app_state_sandbox.hpp"

using namespace kavi::app_state;
using kavi::testing::AppDataSandbox;
using kavi::testing::fixture;
using kavi::testing::put_file;
using kavi::testing::slurp;

namespace {

// What a second process gets when it asks for the folder.
std::string claim_in_another_process(const fs::path& folder) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    release_settings_folder_for_testing();  // the parent's lock stays: its descriptor is still open there
    auto claimed = claim_settings_folder(folder);
    std::string out = claimed ? "claimed" : claimed.error();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(Instance, ASecondProgramOnTheSameSettingsFolderIsRefused) {
  AppDataSandbox box;
  ASSERT_TRUE(claim_settings_folder(box.dir()).ok());
  EXPECT_TRUE(holds_settings_folder(box.dir()));
  EXPECT_TRUE(claim_settings_folder(box.dir()).ok()) << "claiming again in the same program is fine";
  EXPECT_EQ(claim_in_another_process(box.dir()),
            "澜笺AI写作已在运行：设置文件夹 '" + box.dir().string() +
                "' 正被另一个程序使用。请切换到已打开的程序，或先关闭它再启动。");
  release_settings_folder_for_testing();
  EXPECT_EQ(claim_in_another_process(box.dir()), "claimed") << "the folder is free once the holder stops";
}

TEST(Instance, TemporaryNamesAreOnlyTheOnesThisProgramGives) {
  struct Case {
    const char* name;
    bool ours;
  } cases[] = {
      {".app-state.json.1765000000000000000.tmp", true},
      {".第1章.md.1765000000000000001.tmp", true},
      {".书.zip.1765000000000000002.backup.tmp", true},
      {".书.txt.1765000000000000003.export.tmp", true},
      {".notes.2023.tmp", false},
      {".notes.tmp", false},
      {"notes.1765000000000000000.tmp", false},
      {".x.176500000000000000.tmp", false},
      {".x.17650000000000000000.tmp", false},
      {".x.1765000000000000000.old.tmp", false},
      {".x.17650000000000000a0.export.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_temp_name(c.name), c.ours) << c.name;

  // Every name the program gives is one it knows again, a long one cut to fit a file name.
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "长";
  for (std::string_view suffix : {kavi::platform::kTempSuffix, kavi::platform::kBackupTempSuffix,
                                  kavi::platform::kExportTempSuffix}) {
    for (const std::string& name : {std::string("第1章.md"), std::string(".."), long_name + ".md", std::string(300, 'a')}) {
      const std::string given = kavi::platform::temp_file_name(name, 1765000000000000005, suffix);
      EXPECT_TRUE(is_own_temp_name(given)) << given;
      EXPECT_LE(given.size(), 255u) << given;
      EXPECT_TRUE(kavi::is_valid_utf8(given)) << given;
    }
  }
  EXPECT_EQ(kavi::platform::temp_file_name("第1章.md", 1765000000000000005, ".tmp"), ".第1章.md.1765000000000000005.tmp");
}

TEST(Instance, TheHolderRemovesWhatKilledProgramsLeftAndNothingElse) {
  AppDataSandbox box;
  const fs::path elsewhere = box.dir().parent_path().parent_path() / "elsewhere";
  const fs::path novel = box.dir().parent_path().parent_path() / "novel";
  put_file(box.file(".app-state.json.1765000000000000000.tmp"), "killed settings copy");
  put_file(box.file(".notes.2023.tmp"), "the writer's own");
  put_file(elsewhere / ".书.zip.1765000000000000002.backup.tmp", "a whole backup with keys");
  put_file(elsewhere / ".书.txt.1765000000000000003.export.tmp", "an exported work");
  put_file(elsewhere / ".notes.2023.tmp", "the writer's own");
  put_file(novel / "KZ/.第1章.md.1765000000000000001.tmp", "staged chapter");
  put_file(novel / "KZ/第1章.md", "chapter");
  put_file(novel / "KZ/.notes.2023.tmp", "the writer's own");
  put_file(novel / ".kavi/.vector-index.restoring-1765000000000000004/t.db", "staged index");
  put_file(novel / ".kavi/vector-index/t.db", "index");

  // A program that does not hold the folder notes nothing and removes nothing.
  note_temp_work(TempWork::File, (elsewhere / ".书.zip.1765000000000000002.backup.tmp").string());
  EXPECT_FALSE(fs::exists(box.file(kTempWorkName)));
  EXPECT_EQ(clean_temp_work(box.dir()), 0u);

  ASSERT_TRUE(claim_settings_folder(box.dir()).ok());
  note_temp_work(TempWork::File, (elsewhere / ".书.zip.1765000000000000002.backup.tmp").string());
  note_temp_work(TempWork::File, (elsewhere / ".书.txt.1765000000000000003.export.tmp").string());
  note_temp_work(TempWork::File, (elsewhere / ".notes.2023.tmp").string());
  note_temp_work(TempWork::RestoreFolder, novel.string());
  note_temp_work(TempWork::File, (elsewhere / "finished.tmp").string());
  end_temp_work((elsewhere / "finished.tmp").string());
  EXPECT_EQ(clean_temp_work(box.dir()), 5u);

  EXPECT_FALSE(fs::exists(box.file(".app-state.json.1765000000000000000.tmp")));
  EXPECT_FALSE(fs::exists(elsewhere / ".书.zip.1765000000000000002.backup.tmp"));
  EXPECT_FALSE(fs::exists(elsewhere / ".书.txt.1765000000000000003.export.tmp"));
  EXPECT_FALSE(fs::exists(novel / "KZ/.第1章.md.1765000000000000001.tmp"));
  EXPECT_FALSE(fs::exists(novel / ".kavi/.vector-index.restoring-1765000000000000004"));
  for (const auto& kept : {box.file(".notes.2023.tmp"), elsewhere / ".notes.2023.tmp", novel / "KZ/.notes.2023.tmp",
                           novel / "KZ/第1章.md", novel / ".kavi/vector-index/t.db"})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_FALSE(fs::exists(box.file(kTempWorkName))) << "the note is emptied";
  release_settings_folder_for_testing();
  fs::remove_all(elsewhere);
  fs::remove_all(novel);
}

// A killed export's file in a place the next start cannot reach (a drive not mounted yet; here a
// folder link that loops) keeps its note until a start that reaches it removes it.
TEST(Instance, ANoteWhosePlaceCannotBeReachedIsKeptForTheNextStart) {
  AppDataSandbox box;
  const fs::path root = box.dir().parent_path().parent_path();
  const fs::path drive = root / "drive";
  fs::create_directories(root);
  fs::create_directory_symlink(drive, drive);  // every path through it ends in a loop
  const fs::path left = drive / ".全本.txt.1765000000000000006.export.tmp";
  const fs::path gone = root / ".gone.txt.1765000000000000007.export.tmp";
  ASSERT_TRUE(claim_settings_folder(box.dir()).ok());
  note_temp_work(TempWork::File, left.string());
  note_temp_work(TempWork::File, gone.string());
  note_temp_work(TempWork::RestoreFolder, (drive / "novel").string());

  EXPECT_EQ(clean_temp_work(box.dir()), 0u);
  const std::string kept = slurp(box.file(kTempWorkName));
  EXPECT_NE(kept.find(left.string()), std::string::npos) << kept;
  EXPECT_NE(kept.find((drive / "novel").string()), std::string::npos) << kept;
  EXPECT_EQ(kept.find(gone.string()), std::string::npos) << "a file that is gone is struck: " << kept;

  // The place is back: the file goes, and so does the note.
  fs::remove(drive);
  put_file(left, "an exported work");
  put_file(drive / "novel/KZ/.第1章.md.1765000000000000008.tmp", "staged chapter");
  EXPECT_EQ(clean_temp_work(box.dir()), 2u);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(drive / "novel/KZ/.第1章.md.1765000000000000008.tmp"));
  EXPECT_FALSE(fs::exists(box.file(kTempWorkName)));
  release_settings_folder_for_testing();
}

// A note that cannot be read may still name files to remove: it is set aside, never written over.
TEST(Instance, ADamagedNoteIsSetAsideAndNotWrittenOver) {
  AppDataSandbox box;
  ASSERT_TRUE(claim_settings_folder(box.dir()).ok());
  const std::string damaged = R"([{"kind":"file","path":"/x/.a.1765000000000000009.export.tmp"},{"ki)";
  put_file(box.file(kTempWorkName), damaged);
  const fs::path work = box.dir().parent_path().parent_path() / ".书.zip.1765000000000000010.backup.tmp";
  note_temp_work(TempWork::File, work.string());
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(box.dir()))
    if (e.path().filename().string().rfind("temp-work.damaged-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), damaged);
  EXPECT_NE(slurp(box.file(kTempWorkName)).find(work.string()), std::string::npos) << "new work is still noted";
  release_settings_folder_for_testing();
}

TEST(Instance, TheFlushOfAStoppingProgramLeavesANewerSaveOfAnotherAlone) {
  AppDataSandbox box;
  put_file(box.file(kDocumentName), R"({"lastProject":"/loaded"})");
  auto opened = open_store(box.dir(), kDocumentName);
  ASSERT_TRUE(opened.ok());
  auto store = opened.value();
  ASSERT_TRUE(store->reload().ok());
  store->set("theme", "dark");
  // Nobody else wrote: the flush writes what the store holds.
  ASSERT_TRUE(flush_app_state_store_on_exit().ok());
  EXPECT_NE(slurp(box.file(kDocumentName)).find("dark"), std::string::npos);

  // Another program saves a new key after this one's last write.
  store->set("theme", "light");
  const std::string theirs = R"({"lastProject":"/loaded","llmConfig":{"apiKey":"new-key"}})";
  put_file(box.file(kDocumentName) += ".other", theirs);
  fs::rename(box.file(kDocumentName) += ".other", box.file(kDocumentName));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(flush_app_state_store_on_exit().ok());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(box.file(kDocumentName)), theirs);
  EXPECT_THAT(err, ::testing::HasSubstr("设置文件已被另一个程序更新"));
}

}  // namespace
