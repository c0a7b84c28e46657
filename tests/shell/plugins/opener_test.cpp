/*
 * Checks how opening an address and revealing a file reach the desktop, with a recording launcher
 * put in its place. The fixture installs the recorder before each case and removes it afterwards;
 * the cases then read its two lists and flip its flags to make either action fail. Some cases call
 * the opener functions directly, where a refusal is a thrown CommandError, and others go through
 * the dispatcher, where it is an answer whose ok is false. The notification case at the end needs
 * no launcher.
 */
#include "shell/plugins/opener.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "lib/ipc.hpp"
#include "support/ipc_harness.hpp"

namespace {

namespace fs = std::filesystem;

// Records what would have reached the desktop.
class RecordingLauncher : public kavi::plugins::Launcher {
 public:
  bool file_manager_works = true;
  bool open_works = true;
  std::vector<std::string> opened, shown;

  kavi::Done open_uri(const std::string& uri) override {
    // Recorded before the flag is looked at, so a failed attempt still leaves its address in the
    // list.
    opened.push_back(uri);
    if (!open_works) return kavi::fail("no handler");
    return kavi::done();
  }
  kavi::Done show_items(const std::string& uri) override {
    shown.push_back(uri);
    if (!file_manager_works) return kavi::fail("org.freedesktop.FileManager1 was not provided");
    return kavi::done();
  }
};

class Opener : public ::testing::Test {
 protected:
  void SetUp() override { kavi::plugins::set_launcher(rec); }
  void TearDown() override { kavi::plugins::set_launcher(nullptr); }
  std::shared_ptr<RecordingLauncher> rec = std::make_shared<RecordingLauncher>();
};

TEST_F(Opener, OpensWebMailAndTelephoneAddressesAndNothingElseWhoeverAsks) {
  for (std::string ok : {"https://example.com/a?b=c", "http://127.0.0.1:8080/", "mailto:a@b.c", "tel:10086"})
    EXPECT_NO_THROW(kavi::plugins::open_url(ok)) << ok;
  EXPECT_EQ(rec->opened, (std::vector<std::string>{"https://example.com/a?b=c", "http://127.0.0.1:8080/",
                                                   "mailto:a@b.c", "tel:10086"}));
  // Emptied so that the check after the loop speaks for the refused addresses alone.
  rec->opened.clear();
  // Called directly, without the permission gate in front: still refused.
  for (std::string bad : {"file:///etc/passwd", "javascript:alert(1)", "kavi://x", "x-scheme-handler:foo",
                          "/home/user/book.md", "ftp://example.com/"})
    EXPECT_THROW(kavi::plugins::open_url(bad), kavi::CommandError) << bad;
  EXPECT_TRUE(rec->opened.empty());
}

TEST_F(Opener, ReportsAHandlerThatCouldNotOpen) {
  rec->open_works = false;
  try {
    kavi::plugins::open_url("https://example.com/");
    FAIL();
  } catch (const kavi::CommandError& e) {
    EXPECT_NE(std::string(e.what()).find("no handler"), std::string::npos);
  }
}

TEST_F(Opener, RevealsThroughTheFileManagerElseOpensTheFolder) {
  fs::path dir = fs::temp_directory_path() / ("kavi-reveal-" + std::to_string(::getpid()));
  fs::create_directories(dir / "第一卷");
  fs::path file = dir / "第一卷" / "第 1 章.md";
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // reveal, which rejects paths that do not exist.
  std::ofstream(file) << "x";

  kavi::plugins::reveal_item_in_dir(file.string());
  ASSERT_EQ(rec->shown.size(), 1u);
  EXPECT_TRUE(rec->shown[0].starts_with("file://" + dir.string()));
  // Percent-encoded UTF-8 of the file name's start: 第 is E7 AC AC, the space is 20, then a plain
  // 1. The folder also begins with 第 but continues with 一, so this text points to the file name.
  EXPECT_NE(rec->shown[0].find("%E7%AC%AC%201"), std::string::npos) << rec->shown[0];
  EXPECT_TRUE(rec->opened.empty());

  rec->file_manager_works = false;
  kavi::plugins::reveal_item_in_dir(file.string());
  ASSERT_EQ(rec->opened.size(), 1u);
  EXPECT_EQ(rec->opened[0].find("%E7%AC%AC%201"), std::string::npos) << "the folder, not the file";
  // The slash after dir requires something beneath it: the folder holding the file, not dir
  // itself.
  EXPECT_TRUE(rec->opened[0].starts_with("file://" + dir.string() + "/"));

  for (std::string bad : {std::string(""), std::string("relative/file.md"), (dir / "missing.md").string()})
    EXPECT_THROW(kavi::plugins::reveal_item_in_dir(bad), kavi::CommandError) << bad;
  fs::remove_all(dir);
}

TEST_F(Opener, OperationsRunThroughTheGate) {
  using kavi::testing::call;
  EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://example.com/"}}).ok);
  auto file = call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_FALSE(file.ok);
  auto open_path = call("plugin:opener|open_path", {{"path", "/etc/passwd"}});
  EXPECT_FALSE(open_path.ok);
  // One entry proves that neither refused call got as far as the launcher.
  EXPECT_EQ(rec->opened, std::vector<std::string>{"https://example.com/"});
}

TEST(Notification, PermissionIsGrantedAndNotifyNeverFails) {
  using kavi::testing::call;
  EXPECT_EQ(call("plugin:notification|is_permission_granted").value, true);
  EXPECT_EQ(call("plugin:notification|request_permission").value, "granted");
  EXPECT_EQ(call("plugin:notification|permission_state").value, "granted");
  // Without a desktop session there is nothing to show it on; the call still succeeds.
  auto shown = call("plugin:notification|notify", {{"options", {{"title", "生成完成"}, {"body", "第 3 章已写好"}}}});
  EXPECT_TRUE(shown.ok) << shown.message();
  // Options must be an object; a malformed argument is still an error.
  EXPECT_FALSE(call("plugin:notification|notify", {{"options", "x"}}).ok);
}

}  // namespace
