/*
 * Drives the start-up repair of the settings document and its backup copy inside a scratch folder,
 * then compares the printed status and the files left on disk with what is expected. A test puts
 * fixtures in place, runs start-up through one helper that captures stderr, and reads the folder
 * back. Later tests go on from that state to the opened store, the write command and the flush.
 * Fault hooks and the folder resolver are shared by the whole process, so a test that installs a
 * hook clears it right after the call it is meant for.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_state/app_state.hpp"
#include "support/app_state_sandbox.hpp"
#include "app_state/store.hpp"
#include "support/ipc_harness.hpp"

using namespace kavi::app_state;
using kavi::testing::AppDataSandbox;
using kavi::testing::fixture;
using kavi::testing::names_in;
using kavi::testing::put_file;
using kavi::testing::slurp;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

namespace {

// The capture spans the whole of start-up, so the returned text holds whatever repair and store
// opening print, in order. Reading the captured text also ends the capture; gtest allows only one
// stderr capture at a time, so callers must not start their own around this.
std::string repaired(const std::function<void()>& after = {}) {
  testing::internal::CaptureStderr();
  init_app_state_store();
  if (after) after();
  return testing::internal::GetCapturedStderr();
}

TEST(StartupRepair, Table) {
  // MatchesRegex has to match the whole name, so a set-aside copy with anything after the digits
  // fails. The digits differ between runs, which is why the name is not compared literally.
  const std::string corrupt = "app-state\\.json\\.corrupt-[0-9]+";
  struct Case {
    const char* name;
    const char* main;  // fixture or nullptr
    const char* bak;
    // Only the text between the "[app-state] " prefix and the line end; the loop adds both before
    // comparing.
    const char* status;
    const char* main_after;  // fixture the document must equal afterwards (re-serialised), nullptr: absent
    // Follows the same convention as main_after, applied to the backup copy.
    const char* bak_after;
    const char* set_aside;  // fixture the set-aside copy holds, nullptr: none
  } cases[] = {
      {"both good", "substantive.json", "older-substantive.json", "app-state.json 完好", "substantive.json",
       "older-substantive.json", nullptr},
      {"whitespace-only, good copy", "whitespace-only.json", "older-substantive.json", "已从 app-state.json.bak 恢复全局配置",
       "older-substantive.json", "older-substantive.json", "whitespace-only.json"},
      {"trailing garbage, good copy", "trailing-garbage.json", "substantive.json", "已从 app-state.json.bak 恢复全局配置",
       "substantive.json", "substantive.json", "trailing-garbage.json"},
      {"byte-order mark, good copy", "bom.json", "older-substantive.json", "已从 app-state.json.bak 恢复全局配置",
       "older-substantive.json", "older-substantive.json", "bom.json"},
      {"no substance, good copy", "no-substance.json", "substantive.json", "已从 app-state.json.bak 恢复全局配置",
       "substantive.json", "substantive.json", "no-substance.json"},
      {"missing document, good copy", nullptr, "substantive.json", "已从 app-state.json.bak 恢复全局配置",
       "substantive.json", "substantive.json", nullptr},
      {"good document, missing copy", "substantive.json", nullptr, "已用当前配置刷新 app-state.json.bak",
       "substantive.json", "substantive.json", nullptr},
      {"good document, damaged copy", "substantive.json", "trailing-garbage.json", "已用当前配置刷新 app-state.json.bak",
       "substantive.json", "substantive.json", nullptr},
      {"damaged document, no copy", "trailing-garbage.json", nullptr, "已隔离损坏的 app-state.json，未写入空配置",
       nullptr, nullptr, "trailing-garbage.json"},
      {"whitespace-only, copy without substance", "whitespace-only.json", "no-substance.json",
       "已隔离损坏的 app-state.json，未写入空配置", nullptr, "no-substance.json", "whitespace-only.json"},
      {"emptied shelf, copy still holding the novel", "emptied-shelf.json", "shelf-only.json", "app-state.json 完好",
       "emptied-shelf.json", "shelf-only.json", nullptr},
      {"neither", nullptr, nullptr, "app-state.json 不存在或尚无实质配置", nullptr, nullptr, nullptr},
      {"no substance, no copy", "no-substance.json", nullptr, "app-state.json 不存在或尚无实质配置", "no-substance.json",
       nullptr, nullptr},
  };
  // A new sandbox for each row keeps files set aside by one case from being counted in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppDataSandbox box;
    if (c.main) put_file(box.file(kDocumentName), fixture(c.main));
    if (c.bak) put_file(box.file(kCopyName), fixture(c.bak));
    std::string err = repaired();
    // Comparing the whole of stderr also proves that nothing else was printed, such as a second
    // message from opening the store.
    EXPECT_EQ(err, fmt::format("[app-state] {}\n", c.status));

    // Compares parsed values, because a rewritten file may differ from its fixture in spacing and
    // key order. Parsing the file with exceptions off turns damaged text into a discarded value,
    // so it shows up as a mismatch naming the file instead of ending the test with an exception.
    auto same_value = [&](const fs::path& file, const char* want) {
      if (!want) {
        EXPECT_FALSE(fs::exists(file)) << file;
        return;
      }
      auto got = json::parse(slurp(file), nullptr, false);
      EXPECT_EQ(got, json::parse(fixture(want))) << file;
    };
    // The untouched document keeps its bytes; a rewritten one is the copy's value written afresh.
    if (c.main_after && c.main && std::string(c.main_after) == c.main) {
      // Taken when the row names the same fixture before and after. In "good document, damaged
      // copy" the document is held to its exact bytes here, while its copy, which changes from
      // trailing-garbage.json to substantive.json, is compared by value below.
      EXPECT_EQ(slurp(box.file(kDocumentName)), fixture(c.main));
    } else {
      same_value(box.file(kDocumentName), c.main_after);
    }
    // The copy that a restore reads from must itself stay untouched: "whitespace-only, good copy"
    // names older-substantive.json on both sides, so a restore that rewrote the copy with other
    // formatting would fail here.
    if (c.bak_after && c.bak && std::string(c.bak_after) == c.bak) {
      EXPECT_EQ(slurp(box.file(kCopyName)), fixture(c.bak));
    } else {
      same_value(box.file(kCopyName), c.bak_after);
    }

    std::vector<std::string> aside;
    for (const auto& n : names_in(box.dir()))
      if (n.rfind(kCorruptPrefix, 0) == 0) aside.push_back(n);
    if (c.set_aside) {
      // An assertion that stops the test, since the next lines index the first element.
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_THAT(aside[0], MatchesRegex(corrupt));
      // Setting aside keeps the damaged bytes exactly, so the user's text can still be recovered
      // by hand.
      EXPECT_EQ(slurp(box.dir() / aside[0]), fixture(c.set_aside));
    } else {
      EXPECT_TRUE(aside.empty());
    }
    if (!c.main && !c.bak) {
      EXPECT_FALSE(fs::exists(box.dir())) << "first run creates nothing";
    }
  }
}

// Each block has its own sandbox and breaks one kind of step: quarantine, refreshing the copy, or
// restoring from it. Start-up must carry on to the end and report the failure as a status line.
TEST(StartupRepair, FailuresAreReportedInTheStatus) {
  {
    AppDataSandbox box;
    put_file(box.file(kDocumentName), fixture("bom.json"));
    put_file(box.file(kCopyName), fixture("substantive.json"));
    // Fails whichever quarantine step comes first. The copy is good, so only the failed quarantine
    // stands between the damaged document and a restore that would overwrite it.
    set_quarantine_fault_hook([](QuarantineStep) { return std::make_error_code(std::errc::permission_denied); });
    std::string err = repaired();
    set_quarantine_fault_hook(nullptr);
    EXPECT_THAT(err, MatchesRegex("\\[app-state\\] 无法隔离损坏的 app-state.json: 隔离损坏的 app-state 失败 .*\n"));
    EXPECT_EQ(slurp(box.file(kDocumentName)), fixture("bom.json")) << "nothing is written when quarantine fails";
  }
  {
    AppDataSandbox box;
    put_file(box.file(kDocumentName), fixture("substantive.json"));
    // Only the final move fails. The document is good and the copy is missing, so the write that
    // hits the fault is the refresh of the copy.
    set_atomic_fault_hook([](kavi::platform::AtomicStep s) {
      return s == kavi::platform::AtomicStep::Move ? std::make_error_code(std::errc::read_only_file_system)
                                                  : std::error_code{};
    });
    std::string err = repaired();
    set_atomic_fault_hook(nullptr);
    EXPECT_EQ(err, "[app-state] 刷新 app-state.json.bak 失败: 原子替换文件失败: Read-only file system\n");
  }
  {
    AppDataSandbox box;
    put_file(box.file(kCopyName), fixture("substantive.json"));
    // With no document present there is nothing to quarantine, so start-up goes straight to the
    // restore and fails while writing the temporary file. The pattern leaves that file's path open
    // because it varies.
    set_atomic_fault_hook([](kavi::platform::AtomicStep s) {
      return s == kavi::platform::AtomicStep::Write ? std::make_error_code(std::errc::no_space_on_device)
                                                   : std::error_code{};
    });
    std::string err = repaired();
    set_atomic_fault_hook(nullptr);
    EXPECT_THAT(err, MatchesRegex("\\[app-state\\] 从 bak 恢复 app-state.json 失败: 写入临时文件失败 '.*': No space left on "
                                  "device\n"));
  }
}

TEST(StartupRepair, OpensTheStoreOverTheRepairedDocumentAndSaysWhenItCannot) {
  AppDataSandbox box;
  put_file(box.file(kDocumentName), fixture("no-substance.json"));
  put_file(box.file(kCopyName), fixture("substantive.json"));
  repaired();
  // The lookup goes by folder and document name and yields something false when start-up opened no
  // store there.
  auto store = kavi::app_state::loaded_store(box.dir(), kDocumentName);
  ASSERT_TRUE(store);
  // The snapshot equals the copy, not the document first put in place, which proves that the
  // repair runs before the store loads.
  EXPECT_EQ(store->snapshot(), json::parse(fixture("substantive.json")));

  // A document that could not be set aside stays damaged: the store cannot load it.
  AppDataSandbox damaged;
  // There is no backup copy here, so the quarantine failure is worded differently from the one in
  // the test above, where a restore was waiting on it.
  put_file(damaged.file(kDocumentName), fixture("trailing-garbage.json"));
  set_quarantine_fault_hook([](QuarantineStep) { return std::make_error_code(std::errc::permission_denied); });
  std::string err = repaired();
  set_quarantine_fault_hook(nullptr);
  // Two lines in this order: a failed quarantine does not stop start-up from trying to open the
  // store, and that attempt then reports its own failure.
  EXPECT_THAT(err, MatchesRegex("\\[app-state\\] 隔离损坏的 app-state.json 失败: .*\n"
                                "\\[app-state\\] 打开存储失败: 无法打开应用状态存储: .*\n"));
}

TEST(StartupRepair, UnresolvableFolderStopsEverything) {
  kavi::platform::set_app_data_dir_resolver([]() -> kavi::Result<std::filesystem::path> { return kavi::fail("HOME is not set"); });
  std::string err = repaired();
  kavi::platform::set_app_data_dir_resolver(nullptr);
  // Start-up leaves out the resolver's reason, whereas the write command passes "HOME is not set"
  // on to its caller. The single line also shows that neither repair nor opening was attempted.
  EXPECT_EQ(err, "[app-state] could not resolve app_data_dir\n");
}

TEST(WriteAppStateAtomic, WritesThroughTheGuardAndRejectsWithItsMessages) {
  using kavi::testing::call;
  AppDataSandbox box;
  auto a = call("write_app_state_atomic", {{"entries", {{"theme", "ink"}, {"lastProject", {{"path", "/书"}}}}}});
  ASSERT_TRUE(a.ok) << a.message();
  EXPECT_EQ(a.value, nullptr);
  // Pins the format on disk: keys sorted although theme was passed first, two-space indent,
  // non-ASCII text unescaped and no final newline.
  EXPECT_EQ(slurp(box.file(kDocumentName)), "{\n  \"lastProject\": {\n    \"path\": \"/书\"\n  },\n  \"theme\": \"ink\"\n}");

  // The document written above has substance, so an empty object would wipe it. An array is
  // refused by a separate check with its own message.
  auto refused = call("write_app_state_atomic", {{"entries", json::object()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message(), "拒绝用空配置覆盖现有应用配置");

  auto not_object = call("write_app_state_atomic", {{"entries", json::array()}});
  EXPECT_EQ(not_object.message(), "app-state 必须是 JSON 对象");

  // The missing argument is reported by the command layer in its own wording, before the settings
  // code sees any entries.
  auto missing = call("write_app_state_atomic", json::object());
  EXPECT_EQ(missing.message(),
            "invalid args `entries` for command `write_app_state_atomic`: command write_app_state_atomic missing "
            "required key entries");

  kavi::platform::set_app_data_dir_resolver([]() -> kavi::Result<std::filesystem::path> { return kavi::fail("HOME is not set"); });
  auto nowhere = call("write_app_state_atomic", {{"entries", {{"lastProject", 1}}}});
  EXPECT_EQ(nowhere.message(), "无法获取 app_data_dir: HOME is not set");
}

TEST(Flush, WritesWhatTheStoreHoldsAndNeverEmptiesADocumentWithSubstance) {
  AppDataSandbox box;
  put_file(box.file(kDocumentName), fixture("substantive.json"));
  put_file(box.file(kCopyName), fixture("substantive.json"));
  repaired();
  auto store = kavi::app_state::loaded_store(box.dir(), kDocumentName);
  ASSERT_TRUE(store);
  store->set("theme", "ink");
  // Setting a value changes only the store in memory; the flush below is what carries it to disk.
  EXPECT_EQ(slurp(box.file(kDocumentName)), fixture("substantive.json")) << "a set alone writes nothing";
  ASSERT_TRUE(flush_app_state_store().ok());
  EXPECT_EQ(json::parse(slurp(box.file(kDocumentName)))["theme"], "ink");

  std::string before = slurp(box.file(kDocumentName));
  // Clearing in memory succeeds; the refusal comes at the flush, with the same message the write
  // command gives for empty entries.
  store->clear();
  // Keeps anything the refused flush may print out of the test log; the text is dropped unchecked.
  testing::internal::CaptureStderr();
  auto st = flush_app_state_store();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ((st.ok() ? "" : st.error()), "拒绝用空配置覆盖现有应用配置");
  EXPECT_EQ(slurp(box.file(kDocumentName)), before);
}

}  // namespace
