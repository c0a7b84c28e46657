/*
 * Runs the commands that read, write, create and delete files, and checks the answer together with
 * what is left on disk. Single requests go through `call`; races start all their requests with
 * `start_call` first and collect the futures afterwards. Failures are staged from outside the
 * command, by a fault hook that is told the name of each step or by a remover that fails a set
 * number of times. The hook, remover, clock and HOME outlive a single call, so each test sets them
 * back before later code relies on them.
 */
#include <atomic>
#include <chrono>
#include <unistd.h>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files/fs_util.hpp"
#include "formats/text_routines.hpp"
#include "platform/clock.hpp"
#include "platform/file_remover.hpp"
#include "support/ipc_harness.hpp"
#include "support/temp_tree.hpp"

using kavi::json;
using kavi::testing::call;
using kavi::testing::slurp;
using kavi::testing::TempTree;

namespace {

// Searching backwards from position 0 can match only at the start, so a message that merely
// contains the prefix somewhere later is rejected.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The extension chooses the form of the answer: images and media are described by name and size,
// documents without extraction by name alone, and the rest are returned as text.
TEST(ReadFile, AnswersByTheKindOfTheExtension) {
  TempTree t;
  t.file("a.PNG", std::string(1536, 'x'));
  ::truncate(t.file("clip.mp4").c_str(), 3 * 1048576 + 52429);  // 3.05 MiB rounds to 3.1
  t.file("notes.txt", "\xD6\xD0\xCE\xC4");                      // GBK for 中文
  // The same four bytes as in `notes.txt`, with the opposite outcome: the plain text is decoded
  // from GBK, while JSON that is not UTF-8 is refused.
  t.file("bad.json", "\xD6\xD0\xCE\xC4");
  t.file("bom.json", "\xEF\xBB\xBF{}");
  t.file("章节.md", "# 第一章\n");
  t.file("Makefile", "all:\n");
  // On POSIX a backslash is an ordinary character in a name, so this folder is called `bs\dir`.
  // Turning it into a slash would look for a file that does not exist.
  t.file(R"(bs\dir/x.json)", "{\"a\":1}");
  t.dir("folder");
  // `cover.png` and `missing.epub` are never created. Both still get an answer, the image with a
  // size of 0.0 KB, whereas a missing JSON file is an error. The 1536 bytes of `a.PNG` print as
  // 1536 / 1024 = 1.5 KB.
  struct Case {
    std::string path;
    bool ok;
    std::string expected;  // the answer, or the start of the rejection
  } cases[] = {
      {t.at("a.PNG"), true, "[Image: a.PNG (1.5 KB)]"},
      {t.at("cover.png"), true, "[Image: cover.png (0.0 KB)]"},
      {t.at("clip.mp4"), true, "[Media: clip.mp4 (3.1 MB)]"},
      {t.at("missing.epub"), true, "[Document: missing.epub — text extraction not supported for .epub format]"},
      // The extension is lowered with Unicode rules: the Kelvin sign becomes "k".
      {t.at("slides.\u212AEY"), true, "[Document: slides.\u212AEY — text extraction not supported for .key format]"},
      {t.at("\u00C9crit.PD\u0046"), true, "[Document: \u00C9crit.PDF — text extraction not supported for .pdf format]"},
      {t.at("notes.txt"), true, "中文"},
      {t.at("章节.md"), true, "# 第一章\n"},
      {t.at("Makefile"), true, "all:\n"},
      {t.at(R"(bs\dir/x.json)"), true, "{\"a\":1}"},
      {t.at("bom.json"), true, "\xEF\xBB\xBF{}"},
      {t.at("bad.json"), false, "Failed to read file '" + t.at("bad.json") + "' as text: "},
      {t.at("missing.json"), false, "File does not exist: '" + t.at("missing.json") + "'"},
      {t.at("folder"), false, "Failed to read file '" + t.at("folder") + "' as text: "},
  };
  for (const auto& c : cases) {
    auto r = call("read_file", {{"path", c.path}});
    EXPECT_EQ(r.ok, c.ok) << c.path << ": " << r.message();
    // A successful answer has to match completely. A rejection is compared only by its start,
    // since its tail may carry system wording.
    if (c.ok)
      EXPECT_EQ(r.value, c.expected) << c.path;
    else
      EXPECT_TRUE(starts_with(r.message(), c.expected)) << r.message();
  }
  // Checks the fixed end of the message; the table above checked its start, and the part between
  // them is left open.
  auto bad = call("read_file", {{"path", t.at("bad.json")}});
  EXPECT_TRUE(bad.message().ends_with("(likely binary, locked, or non-UTF-8)")) << bad.message();
}

// A text larger than its ceiling is refused from its size, before a byte is read, with a message
// the preview shows as it stands.
TEST(ReadFile, RefusesATextAboveItsCeilingBeforeReading) {
  TempTree t;
  t.file("小.txt", "short");
  // The three extensions share one ceiling, so neither JSON nor Markdown may slip past it by being
  // read in another way.
  for (const char* name : {"巨.txt", "巨.json", "巨.md"}) {
    t.file(name, "x");
    ::truncate(t.at(name).c_str(), 400ll << 20);  // sparse: 400 MiB on paper
    auto t0 = std::chrono::steady_clock::now();
    auto r = call("read_file", {{"path", t.at(name)}});
    EXPECT_FALSE(r.ok) << name;
    // The message names only the file, not its folder, and gives the size with one decimal: 400 <<
    // 20 bytes is 400.0 MB.
    EXPECT_EQ(r.message(), std::string("文件过大，无法作为文本打开「") + name + "」：400.0 MB，超过 64 MB 上限") << name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500)) << name;
  }
  // One byte past the ceiling is refused; a file below it is read.
  t.file("边界.txt", "");
  ::truncate(t.at("边界.txt").c_str(), (64ll << 20) + 1);
  // The comparison is made in bytes, not on the printed figure: one byte over the ceiling still
  // prints as 64.0 MB and is refused all the same.
  EXPECT_EQ(call("read_file", {{"path", t.at("边界.txt")}}).message(), "文件过大，无法作为文本打开「边界.txt」：64.0 MB，超过 64 MB 上限");
  EXPECT_EQ(call("read_file", {{"path", t.at("小.txt")}}).value, "short");
}

TEST(ReadFile, NeverOpensADocumentWithoutExtraction) {
  TempTree t;
  // Opening a pipe for reading would block until a writer comes: the answer proves it was not.
  std::string pdf = t.at("book.pdf");
  ASSERT_EQ(::mkfifo(pdf.c_str(), 0644), 0);
  auto r = call("read_file", {{"path", pdf}}, std::chrono::seconds(5));
  ASSERT_TRUE(r.ok) << r.message();
  EXPECT_EQ(r.value, "[Document: book.pdf — text extraction not supported for .pdf format]");
}

TEST(ReadFile, ExtractedTextStandsInForDocumentsButNeverForTextFiles) {
  TempTree t;
  std::string chapter = t.file("KZ/chapters/1.md", "the chapter as written");
  // The contents are no valid docx, so the words expected below can come only from the cache.
  std::string doc = t.file("raw/sources/book.docx", "not really a docx");
  // A chapter can be edited after a cache was written for it. If the cache won for text files, the
  // reader would see old words instead of the chapter on disk.
  ASSERT_TRUE(kavi::formats::write_text_cache(chapter, "stale extracted text").ok());
  ASSERT_TRUE(kavi::formats::write_text_cache(doc, "extracted words").ok());
  EXPECT_EQ(call("read_file", {{"path", chapter}}).value, "the chapter as written");
  EXPECT_EQ(call("read_file", {{"path", doc}}).value, "extracted words");
}

TEST(ReadFile, ReadsTheKnowledgeFolderThroughItsLegacyName) {
  TempTree t;
  t.file("p/schema.md");
  // The page exists only under KZ, so reading it through `wiki` works only if the name is mapped.
  t.file("p/KZ/a.md", "知识页");
  EXPECT_EQ(call("read_file", {{"path", t.at("p/wiki/a.md")}}).value, "知识页");
}

TEST(WriteFile, CreatesMissingFoldersAndWritesTheBytesAsGiven) {
  TempTree t;
  std::string p = t.at("x/y/第1章.md");
  // The mixed input has a CRLF and no final newline. Both must survive, so the command may neither
  // translate line ends nor add one.
  auto r = call("write_file", {{"path", p}, {"contents", "第一行\r\n第二行"}});
  ASSERT_TRUE(r.ok) << r.message();
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(slurp(p), "第一行\r\n第二行");
  // A file where a folder is needed.
  t.file("plain", "x");
  // `plain` is a regular file, so `plain/sub` cannot be made. The error has to name the step of
  // creating folders, which comes before any writing.
  auto bad = call("write_file", {{"path", t.at("plain/sub/a.md")}, {"contents", ""}});
  EXPECT_TRUE(starts_with(bad.message(), "Failed to create parent dirs for '" + t.at("plain/sub/a.md") + "': "))
      << bad.message();
}

TEST(WriteFileIfAbsent, ExactlyOneOfSixteenConcurrentCallersCreatesTheFile) {
  TempTree t;
  std::string p = t.at("race/once.md");
  std::vector<std::future<kavi::testing::Answer>> calls;
  // All sixteen requests are started before the first result is awaited; waiting inside this loop
  // would run them one by one and there would be no race. The folder `race` does not exist either,
  // so the callers also compete to create it.
  for (int i = 0; i < 16; ++i)
    calls.push_back(kavi::testing::start_call("write_file_if_absent",
                                              {{"path", p}, {"contents", "writer " + std::to_string(i)}}));
  int created = 0;
  std::string winner;
  for (int i = 0; i < 16; ++i) {
    auto a = calls[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(a.ok) << a.message();
    // Losing the race is no error: each call must succeed, and the value alone tells the creator
    // (true) from the others (false). The winner's own text is remembered because the file must
    // hold the words of the caller that was told true.
    if (a.value == true) {
      ++created;
      winner = "writer " + std::to_string(i);
    }
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(slurp(p), winner);
  // An existing file is left as it is.
  EXPECT_EQ(call("write_file_if_absent", {{"path", p}, {"contents", "late"}}).value, false);
  EXPECT_EQ(slurp(p), winner);
}

TEST(WriteFileIfAbsent, AFailedWriteLeavesNoFileBehind) {
  TempTree t;
  std::string p = t.at("half.md");
  for (const char* step : {"write", "sync"}) {
    // An empty error code means that the step goes ahead, so only the step under test fails. The
    // lambda refers to the loop variable, which is why the hook is removed right after the call.
    kavi::files::set_fault_hook_for_testing([&](std::string_view s, const std::filesystem::path&) {
      return s == step ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
    });
    auto r = call("write_file_if_absent", {{"path", p}, {"contents", "x"}});
    kavi::files::set_fault_hook_for_testing(nullptr);
    EXPECT_FALSE(r.ok);
    // Converting to a string compares the text; comparing the two `const char*` values would
    // compare addresses.
    std::string what = std::string(step) == "write" ? "Failed to write file '" : "Failed to sync file '";
    EXPECT_TRUE(starts_with(r.message(), what + p + "': ")) << r.message();
    // A half-written file left here would make each later call answer false, as if the content had
    // been stored.
    EXPECT_FALSE(std::filesystem::exists(p)) << step;
    // So the next call can still create it.
    EXPECT_EQ(call("write_file_if_absent", {{"path", p}, {"contents", "x"}}).value, true);
    // The second round needs the path to be free again, or its call would find a file and never
    // reach the `sync` step.
    std::filesystem::remove(p);
  }
}

TEST(WriteFileAtomic, ConcurrentWritersLeaveOneWholeContentAndNoTemporaryFile) {
  TempTree t;
  std::string p = t.at("book/chapter-3.md");
  std::vector<std::string> contents;
  // Each writer has its own letter and its own length, from 200000 times `a` to 200011 times `l`.
  // A mixture of two writers, or a longer text's tail behind a shorter one, therefore equals none
  // of them.
  for (int i = 0; i < 12; ++i) contents.push_back(std::string(200000 + i, static_cast<char>('a' + i)));
  std::vector<std::future<kavi::testing::Answer>> calls;
  for (const auto& c : contents) calls.push_back(kavi::testing::start_call("write_file_atomic", {{"path", p}, {"contents", c}}));
  for (auto& f : calls) {
    auto a = f.get();
    EXPECT_TRUE(a.ok) << a.message();
  }
  std::string final = slurp(p);
  EXPECT_NE(std::find(contents.begin(), contents.end(), final), contents.end()) << "mixed content";
  // The listing must hold the target alone, so a temporary file left by any of the twelve writers
  // fails the test.
  EXPECT_EQ(kavi::testing::tree_names(t.at("book")), std::vector<std::string>{"chapter-3.md"});
}

TEST(WriteFileAtomic, FailuresReportTheStepAndLeaveTheTargetAndNoTemporaryFile) {
  TempTree t;
  std::string p = t.file("book/a.md", "old");
  // The temporary file lies beside its target, as `.a.md.` and an ending that the test leaves
  // open. Staying in the same folder keeps the move within one file system, where a rename
  // replaces the target in one step.
  struct Case {
    const char* step;
    std::string prefix;
  } cases[] = {
      {"write", "Failed to write temp file '" + t.at("book/.a.md.")},
      {"sync", "Failed to sync temp file '" + t.at("book/.a.md.")},
      {"move", "Failed to move temp file '" + t.at("book/.a.md.")},
  };
  for (const auto& c : cases) {
    kavi::files::set_fault_hook_for_testing([&](std::string_view s, const std::filesystem::path&) {
      return s == c.step ? std::make_error_code(std::errc::io_error) : std::error_code{};
    });
    auto r = call("write_file_atomic", {{"path", p}, {"contents", "new"}});
    kavi::files::set_fault_hook_for_testing(nullptr);
    EXPECT_FALSE(r.ok) << c.step;
    EXPECT_TRUE(starts_with(r.message(), c.prefix)) << r.message();
    // Whichever step fails, the old content must still be whole, which holds only if the target is
    // not touched before the move.
    EXPECT_EQ(slurp(p), "old");
    EXPECT_EQ(kavi::testing::tree_names(t.at("book")), std::vector<std::string>{"a.md"}) << c.step;
  }
  // A real move failure: the target is a folder that holds something.
  t.file("book/dir.md/keep", "k");
  // No hook is set here: the system itself refuses to rename a file over a folder, so the cleanup
  // is also tried against a real error.
  auto r = call("write_file_atomic", {{"path", t.at("book/dir.md")}, {"contents", "x"}});
  EXPECT_TRUE(starts_with(r.message(), "Failed to move temp file '" + t.at("book/.dir.md.")));
  // The second half of the message names the target, so a reader learns both ends of the failed
  // move.
  EXPECT_TRUE(r.message().find("' to '" + t.at("book/dir.md") + "': ") != std::string::npos) << r.message();
  EXPECT_EQ(kavi::testing::tree_names(t.at("book")), (std::vector<std::string>{"a.md", "dir.md/", "dir.md/keep"}));
  // And a normal one replaces the target.
  ASSERT_TRUE(call("write_file_atomic", {{"path", p}, {"contents", "new"}}).ok);
  EXPECT_EQ(slurp(p), "new");
}

TEST(CreateDirectory, MakesEveryMissingFolderAndAcceptsAnExistingOne) {
  TempTree t;
  EXPECT_TRUE(call("create_directory", {{"path", t.at("a/b/c")}}).ok);
  EXPECT_TRUE(std::filesystem::is_directory(t.at("a/b/c")));
  // Asking again for the same folder succeeds with null, so callers need not check first. Only a
  // file standing under that name is an error, as shown below.
  EXPECT_EQ(call("create_directory", {{"path", t.at("a/b/c")}}).value, nullptr);
  t.file("f", "x");
  auto r = call("create_directory", {{"path", t.at("f")}});
  EXPECT_TRUE(starts_with(r.message(), "Failed to create directory '" + t.at("f") + "': ")) << r.message();
}

// Fails the first `failures` removals with `error`, then removes for real.
class FlakyRemover : public kavi::platform::FileRemover {
 public:
  // `real` must not be null once the failures are used up, because the call is then passed on to
  // it.
  FlakyRemover(int failures, std::errc error, std::shared_ptr<kavi::platform::FileRemover> real)
      : failures_(failures), error_(error), real_(std::move(real)) {}
  std::error_code remove_file(const std::filesystem::path& p) override {
    ++attempts;
    // The old value is tested before it is lowered. With `failures` at 1 the first call sees 1 and
    // fails, the second sees 0 and removes for real. The count is shared with `remove_tree`.
    if (failures_-- > 0) return std::make_error_code(error_);
    return real_->remove_file(p);
  }
  std::error_code remove_tree(const std::filesystem::path& p) override {
    ++attempts;
    if (failures_-- > 0) return std::make_error_code(error_);
    return real_->remove_tree(p);
  }
  // Counts refused and real removals alike, so one failure followed by a success gives 2.
  int attempts = 0;

 private:
  int failures_;
  std::errc error_;
  std::shared_ptr<kavi::platform::FileRemover> real_;
};

TEST(DeleteFile, RetriesWhileTheFileIsHeldAndGivesUpAfterFourAttempts) {
  TempTree t;
  // The waits between attempts are read back from this clock's `sleeps()`, so the test can compare
  // their exact lengths in milliseconds.
  auto fake_clock = std::make_shared<kavi::testing::FakeClock>(std::chrono::system_clock::now());
  auto old_clock = kavi::platform::set_clock(fake_clock);
  // With 3 failures the waits are 250, 500 and 1000 and the fourth attempt succeeds. With 4 or 9
  // the fourth attempt fails too and no further wait follows it. A read-only file system is not a
  // held file, so it gets one attempt and no wait.
  struct Case {
    int failures;
    std::errc error;
    bool is_dir;
    bool ok;
    int attempts;
    std::vector<long long> sleeps;
  } cases[] = {
      {3, std::errc::permission_denied, false, true, 4, {250, 500, 1000}},
      {1, std::errc::device_or_resource_busy, true, true, 2, {250}},
      {4, std::errc::operation_not_permitted, false, false, 4, {250, 500, 1000}},
      {9, std::errc::permission_denied, true, false, 4, {250, 500, 1000}},
      {1, std::errc::read_only_file_system, false, false, 1, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string p = c.is_dir ? t.file("d" + std::to_string(n) + "/inner/x.md", "x") : t.file("f" + std::to_string(n), "x");
    // `t.file` returned the path of the inner file; the case is about deleting the folder that
    // holds it.
    if (c.is_dir) p = t.at("d" + std::to_string(n));
    ++n;
    // The clock collects the waits of all cases in one list, so this mark tells where the current
    // case begins.
    auto before = fake_clock->sleeps().size();
    // Setting null hands back the remover in use, which the flaky one then wraps. The wrapper can
    // be installed only afterwards, hence the second call.
    auto flaky = std::make_shared<FlakyRemover>(c.failures, c.error, kavi::platform::set_file_remover(nullptr));
    kavi::platform::set_file_remover(flaky);
    auto r = call("delete_file", {{"path", p}});
    kavi::platform::set_file_remover(nullptr);
    EXPECT_EQ(r.ok, c.ok) << r.message();
    EXPECT_EQ(flaky->attempts, c.attempts);
    auto s = fake_clock->sleeps();
    EXPECT_EQ(std::vector<long long>(s.begin() + static_cast<long>(before), s.end()), c.sleeps);
    // The path must be gone exactly when the command reported success.
    EXPECT_EQ(std::filesystem::exists(p), !c.ok);
    if (!c.ok) {
      std::string what = c.is_dir ? "Failed to delete directory '" : "Failed to delete file '";
      EXPECT_TRUE(starts_with(r.message(), what + p + "': ")) << r.message();
    }
  }
  // Put back at the end, so that later tests do not run on the fake clock.
  kavi::platform::set_clock(old_clock);
}

TEST(DeleteFile, RemovesFilesAndTreesAndFailsAtOnceForAMissingPath) {
  TempTree t;
  auto fake_clock = std::make_shared<kavi::testing::FakeClock>(std::chrono::system_clock::now());
  auto old_clock = kavi::platform::set_clock(fake_clock);
  t.file("tree/a/b/c.md", "x");
  t.file("one.md", "x");
  EXPECT_TRUE(call("delete_file", {{"path", t.at("tree")}}).ok);
  EXPECT_TRUE(call("delete_file", {{"path", t.at("one.md")}}).ok);
  EXPECT_EQ(kavi::testing::tree_names(t.root()), std::vector<std::string>{});
  auto r = call("delete_file", {{"path", t.at("gone.md")}});
  EXPECT_TRUE(starts_with(r.message(), "Failed to delete file '" + t.at("gone.md") + "': No such file"))
      << r.message();
  // A missing path will not appear by waiting, so the error comes from the first attempt and no
  // wait is recorded.
  EXPECT_TRUE(fake_clock->sleeps().empty());
  kavi::platform::set_clock(old_clock);
}

TEST(DeleteFile, RefusesTheRootTheHomeFolderAndTheApplicationDataFolder) {
  TempTree t;
  std::string home = t.dir("home/u");
  std::string data = t.dir("home/u/.local/share/com.tarnwick.writer");
  std::string project = t.file("home/u/novels/p/schema.md", "s");
  const char* old_home = std::getenv("HOME");
  // Copied into a string, since the pointer from `getenv` may no longer be valid once `setenv`
  // changes the variable.
  std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  // With XDG_DATA_HOME unset, the data folder is found below HOME. Besides the protected folders,
  // the list has a spelling with a trailing slash and two parents, `home` and `.local`, whose
  // removal would take a protected folder with them.
  for (std::string p : {std::string("/"), home, home + "/", data, t.at("home/u/.local"), t.at("home")}) {
    auto r = call("delete_file", {{"path", p}});
    EXPECT_FALSE(r.ok) << p;
    EXPECT_TRUE(starts_with(r.message(), "Refusing to delete '")) << r.message();
  }
  EXPECT_TRUE(std::filesystem::exists(data));
  // A link to the home folder is only a link.
  std::filesystem::create_directory_symlink(home, t.at("link-to-home"));
  EXPECT_TRUE(call("delete_file", {{"path", t.at("link-to-home")}}).ok);
  // Following the link would have emptied the home folder, and this project with it.
  EXPECT_TRUE(std::filesystem::exists(project));
  // Lying below the home folder is no reason to refuse: an ordinary project there can be deleted.
  EXPECT_TRUE(call("delete_file", {{"path", t.at("home/u/novels/p")}}).ok);
  EXPECT_FALSE(std::filesystem::exists(t.at("home/u/novels/p")));
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace

namespace {

// The system would take a path only up to its NUL: "a\0b" would write, read or remove "a".
TEST(PathArguments, APathHoldingNulIsRefusedAndNothingIsTouched) {
  TempTree t;
  t.file("a", "kept");
  t.dir("d");
  // The NUL is added as a string of length one, because a literal such as "\0b" would end at the
  // NUL and add nothing.
  const std::string nul = t.at("a") + std::string(1, '\0') + "b";
  const std::string dir_nul = t.at("d") + std::string(1, '\0') + "x";
  // `key` is the argument the message has to name. For `copy_file` the two rows spoil one path
  // each, so an error that blames the wrong argument is noticed.
  struct Case {
    const char* command;
    json args;
    const char* key;
  } cases[] = {
      {"write_file", {{"path", nul}, {"contents", "new"}}, "path"},
      {"write_file_atomic", {{"path", nul}, {"contents", "new"}}, "path"},
      {"write_file_if_absent", {{"path", dir_nul}, {"contents", "new"}}, "path"},
      {"create_directory", {{"path", dir_nul}}, "path"},
      {"delete_file", {{"path", nul}}, "path"},
      {"read_file", {{"path", nul}}, "path"},
      {"copy_file", {{"source", nul}, {"destination", t.at("copy")}}, "source"},
      {"copy_file", {{"source", t.at("a")}, {"destination", dir_nul}}, "destination"},
  };
  // Comparing the names before and after shows that nothing was created or removed; the content of
  // `a` is checked separately, as an overwrite would leave the names unchanged.
  auto before = kavi::testing::tree_names(t.root());
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.message(), std::string("invalid args `") + c.key + "` for command `" + c.command +
                               "`: 路径中含有空字符 (NUL)");
  }
  EXPECT_EQ(kavi::testing::tree_names(t.root()), before);
  EXPECT_EQ(slurp(t.at("a")), "kept");
  // Contents may hold NUL: only paths are refused.
  auto ok = call("write_file", {{"path", t.at("c")}, {"contents", std::string("x\0y", 3)}});
  EXPECT_TRUE(ok.ok) << ok.message();
  EXPECT_EQ(slurp(t.at("c")), std::string("x\0y", 3));
}

}  // namespace
