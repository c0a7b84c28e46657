/*
 * Checks how the settings document is judged, written and set aside when damaged, mostly by
 * comparing the bytes and file names left on disk and not just the returned status. Judging comes
 * first because the guarded write rests on it: the substance of the new value and of the file
 * already there decides whether the document is replaced, and the value's own substance whether
 * the copy follows. Failures are provoked through fault hooks that act on the whole process, so a
 * test that sets one must set it back to nullptr before it ends.
 */
#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app_state/app_state.hpp"
#include "support/app_state_sandbox.hpp"

using namespace kavi::app_state;
using kavi::testing::AppDataSandbox;
using kavi::testing::fixture;
using kavi::testing::mode_of;
using kavi::testing::names_in;
using kavi::testing::put_file;
using kavi::testing::slurp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Substance is not truthiness: false and 0 count as values, while null and the empty string do
// not. The type matters as well, since projectRegistry counts as an empty object but not as an
// empty array. A root that is no object has no substance, even when its text is one of the key
// names.
TEST(Substance, OnlyTheFourKeysWithANonEmptyValueCount) {
  struct Case {
    const char* text;
    bool substantive;
  } cases[] = {
      {R"({"llmConfig": null, "theme__uiTest": "dark"})", false},
      {R"({"lastProject": false})", true},
      {R"({"llmConfig": 0})", true},
      // An emptied shelf is still the shelf the writer left; a null one is no record at all.
      {R"({"recentProjects": [], "providerConfigs": {}})", true},
      {R"({"projectRegistry": {}})", true},
      {R"({"recentProjects": null, "projectRegistry": []})", false},
      {R"({"lastProject": ""})", false},
      {R"({"lastProject": "", "recentProjects": ["/a"]})", true},
      {R"({"providerConfigs": {"x": 1}})", true},
      {R"({"proxyConfig": {"enabled": true}, "theme": "dark"})", false},
      {R"({})", false},
      {R"(["llmConfig"])", false},
      {R"("llmConfig")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_substantive_app_state(json::parse(c.text)), c.substantive) << c.text;
}

TEST(Classify, FixturesGiveTheirStates) {
  AppDataSandbox box;
  struct Case {
    const char* fixture;
    AppStateFileState::Kind kind;
    bool substantive;
  } cases[] = {
      {"whitespace-only.json", AppStateFileState::Unusable, false},
      {"trailing-garbage.json", AppStateFileState::Unusable, false},
      {"bom.json", AppStateFileState::Unusable, false},
      {"no-substance.json", AppStateFileState::Object, false},
      {"substantive.json", AppStateFileState::Object, true},
  };
  for (const auto& c : cases) {
    put_file(box.file("probe.json"), fixture(c.fixture));
    auto st = classify_app_state_file(box.file("probe.json"));
    EXPECT_EQ(st.kind, c.kind) << c.fixture;
    EXPECT_EQ(st.substantive, c.substantive) << c.fixture;
  }
  // A missing file has a state of its own, so callers can tell a first start from a damaged
  // document.
  EXPECT_EQ(classify_app_state_file(box.file("missing.json")).kind, AppStateFileState::Absent);
  // Valid JSON is not enough, the root must be an object. The last text ends in a form feed, which
  // C's isspace accepts but JSON does not count as white space.
  for (const char* text : {"", "[1, 2]", "\"text\"", "{\"a\": 1}\f"}) {
    put_file(box.file("probe.json"), text);
    EXPECT_EQ(classify_app_state_file(box.file("probe.json")).kind, AppStateFileState::Unusable) << text;
  }
  // White space JSON allows after the value is fine.
  put_file(box.file("probe.json"), "{\"lastProject\": 1}\r\n\t ");
  EXPECT_EQ(classify_app_state_file(box.file("probe.json")).kind, AppStateFileState::Object);
}

// The exact bytes are pinned. Keys sort by byte value, so `Alpha` comes before `b` because
// capitals precede small letters; Chinese text stays as it is, while the quote and the line break
// inside a string are escaped.
TEST(Serialize, SortedKeysTwoSpacesRawUtf8NoFinalLineBreak) {
  json v = json::parse(R"({"zeta": 1, "lastProject": {"path": "/书/长夜", "name": "长夜"}, "Alpha": [true, null], "b": "\"\n"})");
  EXPECT_EQ(serialize_app_state(v),
            "{\n  \"Alpha\": [\n    true,\n    null\n  ],\n  \"b\": \"\\\"\\n\",\n  \"lastProject\": {\n"
            "    \"name\": \"长夜\",\n    \"path\": \"/书/长夜\"\n  },\n  \"zeta\": 1\n}");
}

// A value without substance may replace a missing, damaged or equally empty document, but not a
// substantive one. The copy is rewritten only together with a substantive value, so an older good
// copy survives an empty save. The emptied shelf shows that the old content matters too: it is
// accepted over shelf-only.json and refused over substantive.json, though the value is the same.
TEST(GuardedWrite, Matrix) {
  const json substantive = json::parse(R"({"recentProjects": ["/书/新作"], "theme": "ink"})");
  const json empty_ish = json::parse(R"({"llmConfig": null, "theme": "ink"})");
  const json emptied_shelf = json::parse(R"({"projectRegistry": {}, "recentProjects": [], "theme": "ink"})");
  struct Case {
    const char* name;
    const char* main_before;  // fixture, or nullptr for no file
    const char* bak_before;
    json value;
    bool ok;
    bool main_rewritten;
    bool bak_rewritten;
  } cases[] = {
      {"substance over nothing", nullptr, nullptr, substantive, true, true, true},
      {"no substance over nothing", nullptr, nullptr, json::object(), true, true, false},
      {"no substance over substance", "substantive.json", "substantive.json", json::object(), false, false, false},
      {"null-valued keys over substance", "substantive.json", nullptr, empty_ish, false, false, false},
      {"no substance over no substance", "no-substance.json", "older-substantive.json", empty_ish, true, true, false},
      {"no substance over damage", "trailing-garbage.json", nullptr, empty_ish, true, true, false},
      {"substance over substance", "substantive.json", "older-substantive.json", substantive, true, true, true},
      {"emptied shelf over the last novel", "shelf-only.json", "shelf-only.json", emptied_shelf, true, true, true},
      {"shelf without the model settings", "substantive.json", "substantive.json", emptied_shelf, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppDataSandbox box;
    if (c.main_before) put_file(box.file(kDocumentName), fixture(c.main_before));
    if (c.bak_before) put_file(box.file(kCopyName), fixture(c.bak_before));
    // The bytes from before the write are what a file must still hold when its case says it is not
    // rewritten.
    std::string main0 = slurp(box.file(kDocumentName)), bak0 = slurp(box.file(kCopyName));

    testing::internal::CaptureStderr();
    auto st = write_app_state_guarded(box.dir(), c.value);
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error());
    // A refusal is both returned to the caller and logged, in different words; an accepted write
    // logs nothing.
    if (!c.ok) {
      EXPECT_EQ((st.ok() ? "" : st.error()), "拒绝用空配置覆盖现有应用配置");
      EXPECT_EQ(err, "[app-state] 拒绝用无实质配置的内容覆盖现有 app-state.json\n");
    } else {
      EXPECT_EQ(err, "");
    }
    std::string want = serialize_app_state(c.value);
    EXPECT_EQ(slurp(box.file(kDocumentName)), c.main_rewritten ? want : main0);
    EXPECT_EQ(slurp(box.file(kCopyName)), c.bak_rewritten ? want : bak0);
    // Checked apart from the bytes: a copy may exist only if it was there before or this write
    // made it.
    EXPECT_EQ(fs::exists(box.file(kCopyName)), c.bak_rewritten || c.bak_before != nullptr);
    // Only the pair is left: no temporary file.
    for (const auto& n : names_in(box.dir())) EXPECT_THAT(n, StartsWith("app-state.json"));
  }
}

TEST(GuardedWrite, RefusesNonObjectsAndUnwritableValuesBeforeTouchingDisk) {
  AppDataSandbox box;
  for (const char* text : {"[1]", "\"x\"", "null", "3"}) {
    auto st = write_app_state_guarded(box.dir(), json::parse(text));
    EXPECT_EQ((st.ok() ? "" : st.error()), "app-state 必须是 JSON 对象") << text;
  }
  // These bytes are not valid UTF-8. The value can still be built in memory, and the fault shows
  // only when it is turned into text.
  json bad = {{"lastProject", std::string("\xff\xfe")}};
  auto st = write_app_state_guarded(box.dir(), bad);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error(), StartsWith("序列化 app-state 失败: "));
  // Nothing in this test creates the sandbox folder, so its absence proves that both refusals came
  // before any disk work.
  EXPECT_FALSE(fs::exists(box.dir()));
}

TEST(GuardedWrite, SubstantiveSaveGivesIdenticalPairWithPrivateModes) {
  AppDataSandbox box;
  json v = json::parse(R"({"providerConfigs": {"deepseek": {"apiKey": "sk-秘密"}}, "a": 1})");
  ASSERT_TRUE(write_app_state_guarded(box.dir(), v).ok());
  EXPECT_EQ(slurp(box.file(kDocumentName)), slurp(box.file(kCopyName)));
  EXPECT_THAT(slurp(box.file(kDocumentName)), HasSubstr("sk-秘密"));
  // The document holds provider keys as readable text, so the modes must shut out other users: the
  // folder and both files are open to their owner alone.
  EXPECT_EQ(mode_of(box.dir()), 0700u);
  EXPECT_EQ(mode_of(box.file(kDocumentName)), 0600u);
  EXPECT_EQ(mode_of(box.file(kCopyName)), 0600u);
}

// Document and copy are two files, so a save has to cover both as one unit. The 8 threads make 25
// saves each, 200 distinct values, and a pair mixed from two writers would therefore differ. Which
// writer comes last is left open.
TEST(GuardedWrite, ConcurrentWritersNeverLeaveAMismatchedPair) {
  AppDataSandbox box;
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&box, t] {
      for (int i = 0; i < 25; ++i)
        (void)write_app_state_guarded(box.dir(), json{{"lastProject", fmt::format("/p/{}-{}", t, i)}});
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(slurp(box.file(kDocumentName)), slurp(box.file(kCopyName)));
}

TEST(AtomicWrite, EachInjectedFailureLeavesTheOldDocumentAndNoTemporaryFile) {
  struct Case {
    kavi::platform::AtomicStep step;
    const char* prefix;
  } cases[] = {
      {kavi::platform::AtomicStep::Create, "创建临时文件失败 '"},
      {kavi::platform::AtomicStep::Write, "写入临时文件失败 '"},
      {kavi::platform::AtomicStep::Sync, "同步临时文件失败 '"},
      {kavi::platform::AtomicStep::Move, "原子替换文件失败: "},
  };
  for (const auto& c : cases) {
    AppDataSandbox box;
    put_file(box.file(kDocumentName), fixture("substantive.json"));
    // Only the step under test fails; for the others the hook returns an empty error code and the
    // real work goes ahead.
    set_atomic_fault_hook([&](kavi::platform::AtomicStep s) {
      return s == c.step ? std::make_error_code(std::errc::permission_denied) : std::error_code{};
    });
    auto st = write_app_state_guarded(box.dir(), json{{"lastProject", "/new"}});
    // Reset before the assertions, because a failed ASSERT leaves the test at once and the hook
    // refers to the loop's `c`.
    set_atomic_fault_hook(nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error(), StartsWith(c.prefix));
    EXPECT_THAT(st.error(), HasSubstr("Permission denied"));
    // Failures up to the sync name the hidden temporary file in their message; for the move only
    // the prefix and the system's reason are checked.
    if (c.step != kavi::platform::AtomicStep::Move) {
      EXPECT_THAT(st.error(), HasSubstr("/.app-state.json."));
    }
    EXPECT_EQ(slurp(box.file(kDocumentName)), fixture("substantive.json"));
    // The single name shows two things: the temporary file was removed, and no copy was made once
    // the document itself had failed.
    EXPECT_EQ(names_in(box.dir()), std::vector<std::string>{"app-state.json"});
  }
}

TEST(AtomicWrite, MissingParentAndUncreatableFolder) {
  // A bare file name has an empty parent path, so it is refused before anything is written.
  EXPECT_EQ(write_file_atomic_impl("app-state.json", "{}").error(), "路径缺少父目录");
  AppDataSandbox box;
  // A plain file where a folder is needed makes the creation fail for every user, root included,
  // which taking away permissions would not.
  put_file(box.dir() / "blocker", "a file where a folder should be");
  auto st = write_file_atomic_impl(box.dir() / "blocker" / "sub" / "app-state.json", "{}");
  EXPECT_EQ((st.ok() ? "" : st.error()),
            fmt::format("创建目录失败 '{}': Not a directory", (box.dir() / "blocker" / "sub").string()));
}

TEST(AtomicWrite, ACrashBetweenWriteAndMoveLeavesTheOldDocumentAndAHiddenTemporaryFile) {
  AppDataSandbox box;
  put_file(box.file(kDocumentName), fixture("substantive.json"));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set in the child only: after the fork it has its own memory, so the parent's hook stays
    // unset. _exit skips destructors and exit handlers, so neither the write's own cleanup nor the
    // sandbox's runs in the child.
    set_atomic_fault_hook([](kavi::platform::AtomicStep s) {
      if (s == kavi::platform::AtomicStep::Move) ::_exit(0);  // the process dies here
      return std::error_code{};
    });
    (void)write_file_atomic_impl(box.file(kDocumentName), "{\n  \"lastProject\": \"/new\"\n}");
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit code 0 means the child got as far as the move; 1 would mean that the write returned
  // without reaching it.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(box.file(kDocumentName)), fixture("substantive.json"));
  auto names = names_in(box.dir());
  ASSERT_EQ(names.size(), 2u);
  // The leading dot sorts before the letter a, so the temporary file comes first. It already holds
  // the complete new text, since only the move was missing.
  EXPECT_THAT(names[0], ::testing::MatchesRegex("\\.app-state\\.json\\.[0-9]+\\.tmp"));
  EXPECT_EQ(slurp(box.dir() / names[0]), "{\n  \"lastProject\": \"/new\"\n}");
}

TEST(Quarantine, RenamesElseCopiesAndRemovesAndKeepsTheFiveNewest) {
  AppDataSandbox box;
  EXPECT_TRUE(quarantine_corrupt_app_state(box.file(kDocumentName)).ok());  // nothing to do

  // Six old files and the new one make seven; keeping five drops 1000 and 1001, so 1002 is the
  // first name left and the new file the last.
  for (int i = 0; i < 6; ++i) put_file(box.file(fmt::format("app-state.json.corrupt-{}", 1000 + i)), "old");
  put_file(box.file(kDocumentName), fixture("trailing-garbage.json"));
  ASSERT_TRUE(quarantine_corrupt_app_state(box.file(kDocumentName)).ok());
  auto names = names_in(box.dir());
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], "app-state.json.corrupt-1002");  // the two oldest are gone
  EXPECT_THAT(names[4], ::testing::MatchesRegex("app-state\\.json\\.corrupt-[0-9]{13}"));
  EXPECT_EQ(slurp(box.dir() / names[4]), fixture("trailing-garbage.json"));
  EXPECT_EQ(mode_of(box.dir() / names[4]), 0600u);

  // Rename refused: the copy-and-remove path.
  set_quarantine_fault_hook([](QuarantineStep s) {
    // This is the error a rename gives between two file systems. Copy and removal are not refused,
    // so they run for real.
    return s == QuarantineStep::Rename ? std::make_error_code(std::errc::cross_device_link) : std::error_code{};
  });
  put_file(box.file(kDocumentName), "   ");
  EXPECT_TRUE(quarantine_corrupt_app_state(box.file(kDocumentName)).ok());
  EXPECT_FALSE(fs::exists(box.file(kDocumentName)));

  // Neither rename nor copy: the message names both paths and the copy's error.
  set_quarantine_fault_hook([](QuarantineStep s) {
    // Removal is left able to succeed, so the last check of this test would notice if the original
    // were deleted without a copy having been made.
    return s == QuarantineStep::Remove ? std::error_code{} : std::make_error_code(std::errc::permission_denied);
  });
  put_file(box.file(kDocumentName), "   ");
  auto st = quarantine_corrupt_app_state(box.file(kDocumentName));
  set_quarantine_fault_hook(nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error(), ::testing::MatchesRegex("隔离损坏的 app-state 失败 '.*/app-state\\.json' -> "
                                                 "'.*/app-state\\.json\\.corrupt-[0-9]+': Permission denied"));
  EXPECT_EQ(slurp(box.file(kDocumentName)), "   ");
}

}  // namespace
