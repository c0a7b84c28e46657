// The settings folder at start-up: ours and private, or not used at all; what killed writers
// left behind is gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "app_state/app_state.hpp"
#include "app_state/instance.hpp"
#include "support/app_state_sandbox.hpp"
#include "app_state/store.hpp"
#include "support/ipc_harness.hpp"

using namespace kavi::app_state;
using kavi::testing::AppDataSandbox;
using kavi::testing::fixture;
using kavi::testing::mode_of;
using kavi::testing::names_in;
using kavi::testing::put_file;
using kavi::testing::slurp;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

// Start-up runs inside the capture, so the result is its complete stderr. Several tests ignore the
// text and call this only for what it does to the folder.
std::string started() {
  testing::internal::CaptureStderr();
  init_app_state_store();
  return testing::internal::GetCapturedStderr();
}

// Uses stat, which follows links, so the mode is that of the file at the end of the path. The mask
// keeps the set-id and sticky bits along with the permissions. The struct starts zeroed, so a
// failed call gives 0 and cannot pass for a real mode.
unsigned link_target_mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(SettingsFolder, AnOpenFolderAndItsFilesBecomePrivateAtStart) {
  AppDataSandbox box;
  put_file(box.file(kDocumentName), fixture("substantive.json"));
  put_file(box.file("skins.json"), "{}");
  ::chmod(box.dir().c_str(), 0777);
  ::chmod(box.file(kDocumentName).c_str(), 0644);
  ::chmod(box.file("skins.json").c_str(), 0664);
  started();
  EXPECT_EQ(mode_of(box.dir()), 0700u);
  EXPECT_EQ(mode_of(box.file(kDocumentName)), 0600u);
  // No copy was put in place; start-up creates it from the good document, and it must be private
  // from the start.
  EXPECT_EQ(mode_of(box.file(kCopyName)), 0600u);
  // A file that the repair has no part in is tightened as well, here from 0664 to 0600.
  EXPECT_EQ(mode_of(box.file("skins.json")), 0600u);
}

TEST(SettingsFolder, StaleTemporaryCopiesAreGoneAfterStartAndOtherNamesStay) {
  AppDataSandbox box;
  put_file(box.file(kDocumentName), fixture("substantive.json"));
  for (const char* name : {".app-state.json.1765000000000000000.tmp", ".app-state.json.bak.1765000000000000002.tmp",
                           ".skins.json.1765000000000000001.tmp"})
    put_file(box.file(name), fixture("substantive.json"));
  // Not names this program gives: a stamp of other than 19 digits is the writer's own file.
  for (const char* name : {".notes.tmp", "draft.1.tmp", ".app-state.json.12x.tmp", ".notes.2023.tmp"})
    put_file(box.file(name), "x");
  // The claim has to come before start-up, because leftovers are removed only by a program that
  // holds the folder. The next test leaves this step out and expects the same kind of file to
  // survive.
  ASSERT_TRUE(claim_settings_folder(box.dir()).ok());
  started();
  // The match is exact and ordered, so it covers both what is gone and what was added: the
  // refreshed copy and the lock file from the claim.
  EXPECT_THAT(names_in(box.dir()), ElementsAre(".app-state.json.12x.tmp", ".notes.2023.tmp", ".notes.tmp", kDocumentName,
                                               kCopyName, "draft.1.tmp", kInstanceLockName));
  // The claim belongs to the process, not the sandbox, so it is given up here before other tests
  // run.
  release_settings_folder_for_testing();
}

TEST(SettingsFolder, AProgramThatDoesNotHoldTheFolderRemovesNoTemporaryFile) {
  AppDataSandbox box;
  put_file(box.file(kDocumentName), fixture("substantive.json"));
  put_file(box.file(".app-state.json.1765000000000000000.tmp"), "another program's copy in progress");
  started();
  EXPECT_TRUE(fs::exists(box.file(".app-state.json.1765000000000000000.tmp")));
}

TEST(SettingsFolder, AFolderOfAnotherUserIsNeverUsed) {
  AppDataSandbox box;
  put_file(box.file(kDocumentName), fixture("substantive.json"));
  ::chmod(box.dir().c_str(), 0755);
  const auto before = slurp(box.file(kDocumentName));
  // Everything root made here now stands for a stranger's.
  set_settings_owner_hook([] { return uid_t(4242); });
  // The hook replaces only the owner the program expects, so a folder made by the test's own user
  // counts as foreign and no root is needed. It stays in force for the write command too, which
  // must refuse by itself.
  std::string err = started();
  auto write = kavi::testing::call("write_app_state_atomic", {{"entries", {{"lastProject", "/书"}}}});
  set_settings_owner_hook(nullptr);
  std::string refusal = "应用数据文件夹 '" + box.dir().string() + "' 属于其他用户，拒绝使用";
  EXPECT_EQ(err, "[app-state] " + refusal + "\n");
  EXPECT_FALSE(kavi::app_state::loaded_store(box.dir(), kDocumentName));
  EXPECT_FALSE(write.ok);
  EXPECT_EQ(write.message(), refusal);
  // Nothing changed: not the mode, not the document, no copy.
  EXPECT_EQ(mode_of(box.dir()), 0755u);
  EXPECT_EQ(slurp(box.file(kDocumentName)), before);
  // Start-up would normally refresh the missing copy; its absence shows that the refusal came
  // before any repair.
  EXPECT_THAT(names_in(box.dir()), ElementsAre(kDocumentName));
}

TEST(SettingsFolder, ASettingsDocumentOfAnotherUserIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  AppDataSandbox box;
  put_file(box.file(kDocumentName), fixture("substantive.json"));
  // Only the document changes hands, not the folder, so the refusal names the file instead of the
  // folder.
  ASSERT_EQ(::chown(box.file(kDocumentName).c_str(), 4242, 4242), 0);
  std::string err = started();
  EXPECT_EQ(err, "[app-state] 设置文件 '" + box.file(kDocumentName).string() + "' 属于其他用户，拒绝使用\n");
  EXPECT_FALSE(kavi::app_state::loaded_store(box.dir(), kDocumentName));
  EXPECT_THAT(names_in(box.dir()), ElementsAre(kDocumentName));
}

TEST(SettingsFolder, SettingAsideADamagedDocumentThatIsALinkLeavesTheTargetAlone) {
  AppDataSandbox box;
  fs::create_directories(box.dir());
  // The target sits beside the settings folder, not in it, so it does not appear in the listing
  // below.
  fs::path target = box.dir().parent_path() / "elsewhere.json";
  put_file(target, "{ not json");
  ::chmod(target.c_str(), 0644);
  fs::create_symlink(target, box.file(kDocumentName));
  started();
  // Making files private must not reach through the link; otherwise the target would have gone
  // from 0644 to 0600.
  EXPECT_EQ(link_target_mode(target), 0644u);
  EXPECT_EQ(slurp(target), "{ not json");
  auto names = names_in(box.dir());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], StartsWith(kCorruptPrefix));
  // The link itself was renamed. A copy of the target's content under the new name would be a
  // regular file and fail here.
  EXPECT_TRUE(fs::is_symlink(box.file(names[0])));
}

}  // namespace
