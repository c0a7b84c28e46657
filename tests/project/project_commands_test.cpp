#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/opener.hpp"
#include "support/ipc_harness.hpp"
#include "support/temp_tree.hpp"

using kavi::json;
using kavi::testing::call;
using kavi::testing::slurp;
using kavi::testing::TempTree;
using kavi::testing::tree_names;

namespace {

// The home folder and the desktop's data folder of this test program live in one temporary
// tree, set before GLib first reads them, so the trash is a private one on the same file system.
struct PrivateHome {
  std::filesystem::path root;
  PrivateHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavi-home-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root / "data");
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  }
  ~PrivateHome() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};
const PrivateHome& private_home() {
  static PrivateHome h;
  return h;
}
[[maybe_unused]] const auto& g_home = private_home();

// A project as create_project makes it, inside `t`.
std::string make_project(const TempTree& t, const std::string& parent, const std::string& name) {
  auto r = call("create_project", {{"name", name}, {"path", t.dir(parent)}});
  if (!r.ok) throw std::runtime_error(r.message());
  return r.value["path"].get<std::string>();
}

TEST(OpenProject, AnswersNameAndPathAndMovesLegacyFolders) {
  TempTree t;
  t.file("books/长夜/schema.md");
  t.file("books/长夜/.virelle/project.json", "{}");
  t.file("books/长夜/wiki/a.md", "a");
  auto r = call("open_project", {{"path", t.at("books/长夜") + "/"}});
  ASSERT_TRUE(r.ok) << r.message();
  EXPECT_EQ(r.value, (json{{"name", "长夜"}, {"path", t.at("books/长夜") + "/"}}));
  EXPECT_EQ(tree_names(t.at("books/长夜")),
            (std::vector<std::string>{".kavi/", ".kavi/project.json", "KZ/", "KZ/a.md", "schema.md"}));

  // Both forms present: the legacy one is left alone.
  t.file("two/schema.md");
  t.file("two/wiki/old.md");
  t.file("two/KZ/new.md");
  ASSERT_TRUE(call("open_project", {{"path", t.at("two")}}).ok);
  EXPECT_TRUE(std::filesystem::exists(t.at("two/wiki/old.md")));
}

TEST(OpenProject, TemporaryFilesOfKilledWritersGoOnceTheyAreOld) {
  TempTree t;
  t.file("p/schema.md");
  // Also a killed export's work and a killed backup's archive written into the novel's folder.
  const std::vector<std::string> old_ones = {"p/KZ/.ch1.md.1765000000000000000.tmp",
                                             "p/.kavi/.project.json.1765000000000000042.tmp",
                                             "p/导出/.全本.txt.1765000000000000043.export.tmp",
                                             "p/.备份.zip.1765000000000000044.backup.tmp"};
  // ".notes.2023.tmp" is a writer's own file, not a name this program gives.
  const std::vector<std::string> kept = {"p/KZ/.ch2.md.1765000000000000001.tmp", "p/KZ/.notes.tmp", "p/KZ/ch1.md",
                                         "p/KZ/.notes.2023.tmp", "p/导出/.全本.txt.2023.export.tmp"};
  for (const auto& rel : old_ones) {
    t.file(rel, "partial");
    std::filesystem::last_write_time(
        t.at(rel), std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10));
  }
  // A fresh one may belong to a write at work right now.
  for (const auto& rel : kept) t.file(rel, "x");
  for (const char* rel : {"p/KZ/.notes.tmp", "p/KZ/.notes.2023.tmp", "p/导出/.全本.txt.2023.export.tmp"})
    std::filesystem::last_write_time(t.at(rel), std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10));
  ASSERT_TRUE(call("open_project", {{"path", t.at("p")}}).ok);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto gone = [&] {
    for (const auto& rel : old_ones)
      if (std::filesystem::exists(t.at(rel))) return false;
    return true;
  };
  while (!gone() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(gone());
  for (const auto& rel : kept) EXPECT_TRUE(std::filesystem::exists(t.at(rel))) << rel;
}

TEST(RenameProject, RefusesBadNamesBeforeLookingAtTheFolder) {
  TempTree t;
  for (std::string bad : std::vector<std::string>{"", "   ", ".", "..", "a/b", "a:b", "a|b", "a\\b", "a*b", "a?b", "a<b", "a>b",
                          "a\"b", std::string("a\x01" "b"), "a\u0085b", "a\u009fb", "a\x7f" "b"}) {
    auto r = call("rename_project", {{"path", t.at("does-not-exist")}, {"name", bad}});
    EXPECT_EQ(r.message(), "小说名称不能为空，也不能包含路径符号。") << bad;
  }
}

TEST(RenameProject, RenamesTrimmedAndRefusesTakenNamesAndFoldersThatAreNoProject) {
  TempTree t;
  std::string p = make_project(t, "books", "旧名");
  auto r = call("rename_project", {{"path", p}, {"name", "\u3000 新名 \n"}});
  ASSERT_TRUE(r.ok) << r.message();
  EXPECT_EQ(r.value, (json{{"name", "新名"}, {"path", t.at("books/新名")}}));
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_TRUE(std::filesystem::exists(t.at("books/新名/schema.md")));

  // The page's form of the path is accepted too.
  EXPECT_EQ(call("rename_project", {{"path", t.at("books/新名")}, {"name", "新名"}}).message(),
            "目录已存在：'" + t.at("books/新名") + "'");
  t.dir("books/占用");
  EXPECT_EQ(call("rename_project", {{"path", t.at("books/新名")}, {"name", "占用"}}).message(),
            "目录已存在：'" + t.at("books/占用") + "'");

  // On a file system that tells letter case apart, a case-only rename is an ordinary rename.
  std::string novel = make_project(t, "latin", "Novel");
  auto c = call("rename_project", {{"path", novel}, {"name", "novel"}});
  ASSERT_TRUE(c.ok) << c.message();
  EXPECT_TRUE(std::filesystem::exists(t.at("latin/novel/schema.md")));

  // A folder that merely holds a Markdown file is not renamed, and nothing is written into it.
  t.file("docs/README.md", "x");
  auto d = call("rename_project", {{"path", t.at("docs")}, {"name", "other"}});
  EXPECT_EQ(d.message(), "不是小说项目文件夹（需要 schema.md 和知识库目录，或项目标识文件）：'" + t.at("docs") + "'");
  EXPECT_EQ(tree_names(t.at("docs")), std::vector<std::string>{"README.md"});

  // Nor the home folder, even when it looks like a project.
  std::filesystem::path home = std::getenv("HOME");
  std::filesystem::create_directories(home / "KZ");
  std::ofstream(home / "schema.md") << "x";
  auto h = call("rename_project", {{"path", home.string()}, {"name", "elsewhere"}});
  EXPECT_EQ(h.message(), "不能对系统根目录或用户主目录执行此操作：'" + home.string() + "'");
  std::filesystem::remove(home / "schema.md");
  std::filesystem::remove(home / "KZ");
  EXPECT_EQ(call("rename_project", {{"path", "/"}, {"name", "x"}}).message(),
            "不能对系统根目录或用户主目录执行此操作：'/'");
}

TEST(RenameProject, AcceptsALegacyProjectByItsIdentityFile) {
  TempTree t;
  t.file("books/old/.kavi/project.json", "{\"id\":\"x\"}");
  t.file("books/old/第1章.md", "x");
  auto r = call("rename_project", {{"path", t.at("books/old")}, {"name", "renamed"}});
  ASSERT_TRUE(r.ok) << r.message();
  EXPECT_TRUE(std::filesystem::exists(t.at("books/renamed/.kavi/project.json")));
}

TEST(SaveProjectCover, CopiesTheImageUnderItsLowerCasedExtension) {
  TempTree t;
  std::string p = make_project(t, "books", "长夜");
  std::string png = t.file("in/photo.PNG", "not really a png");
  std::string jpg = t.file("in/Poster.JPEG", "j");
  auto r = call("save_project_cover", {{"path", p}, {"source", png}});
  ASSERT_TRUE(r.ok) << r.message();
  EXPECT_EQ(r.value, p + "/.kavi/covers/cover.png");
  ASSERT_TRUE(call("save_project_cover", {{"path", p}, {"source", jpg}}).ok);
  EXPECT_EQ(tree_names(p + "/.kavi/covers"), (std::vector<std::string>{"cover.jpeg", "cover.png"}));
  EXPECT_EQ(slurp(p + "/.kavi/covers/cover.png"), "not really a png");

  for (std::string bad : std::vector<std::string>{t.file("in/photo.bmp"), t.file("in/noext"), t.file("in/.png")}) {
    auto b = call("save_project_cover", {{"path", t.at("nowhere")}, {"source", bad}});
    EXPECT_EQ(b.message(), "封面仅支持 PNG、JPEG、WebP 或 GIF。") << bad;
  }
  auto missing = call("save_project_cover", {{"path", p}, {"source", t.at("in/none.gif")}});
  EXPECT_EQ(missing.message().rfind("保存封面失败：", 0), 0u) << missing.message();
  EXPECT_EQ(call("save_project_cover", {{"path", "novel"}, {"source", png}}).message().rfind("路径不存在", 0), 0u);
}

class RecordingOpener : public kavi::platform::FileOpener {
 public:
  kavi::Done open_path(const std::string& p) override {
    calls.push_back("open " + p);
    if (fail_open) return kavi::fail("no handler");
    return kavi::done();
  }
  kavi::Done reveal_item(const std::string& p) override {
    calls.push_back("reveal " + p);
    if (fail_reveal) return kavi::fail("no file manager");
    return kavi::done();
  }
  std::vector<std::string> calls;
  bool fail_open = false, fail_reveal = false;
};

TEST(OpenProjectFolder, OpensThenRevealsAndReportsBothFailures) {
  TempTree t;
  std::string p = make_project(t, "books", "长夜");
  std::string real = std::filesystem::canonical(p).string();
  auto opener = std::make_shared<RecordingOpener>();
  auto old = kavi::platform::set_file_opener(opener);
  EXPECT_EQ(call("open_project_folder", {{"path", p}}).value, nullptr);
  opener->fail_open = true;
  EXPECT_TRUE(call("open_project_folder", {{"path", p}}).ok);
  opener->fail_reveal = true;
  EXPECT_EQ(call("open_project_folder", {{"path", p}}).message(),
            "Failed to open project folder: no handler; reveal fallback also failed: no file manager");
  EXPECT_EQ(opener->calls, (std::vector<std::string>{"open " + real, "open " + real, "reveal " + real,
                                                      "open " + real, "reveal " + real}));
  kavi::platform::set_file_opener(old);
}

TEST(MoveProjectToSystemTrash, SendsExactlyThatFolderToThePrivateTrash) {
  TempTree t;
  std::string p = make_project(t, "books", "长夜’s");
  t.file("books/长夜’s/KZ/chapters/第1章.md", "正文");
  auto r = call("move_project_to_system_trash", {{"path", p}});
  ASSERT_TRUE(r.ok) << r.message();
  EXPECT_EQ(r.value, nullptr);
  EXPECT_FALSE(std::filesystem::exists(p));
  auto trash = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "Trash";
  EXPECT_EQ(slurp(trash / "files" / "长夜’s" / "KZ/chapters/第1章.md"), "正文");
  std::string info = slurp(trash / "info" / "长夜’s.trashinfo");
  EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
  EXPECT_TRUE(std::filesystem::exists(t.at("books")));
}

TEST(MoveProjectToSystemTrash, RefusesWhatIsNoProject) {
  TempTree t;
  t.file("docs/README.md", "x");
  auto r = call("move_project_to_system_trash", {{"path", t.at("docs")}});
  EXPECT_EQ(r.message(), "不是小说项目文件夹（需要 schema.md 和知识库目录，或项目标识文件）：'" + t.at("docs") + "'");
  EXPECT_EQ(tree_names(t.at("docs")), std::vector<std::string>{"README.md"});
  t.dir("empty");
  EXPECT_FALSE(call("move_project_to_system_trash", {{"path", t.at("empty")}}).ok);
  EXPECT_EQ(call("move_project_to_system_trash", {{"path", t.at("none")}}).message(), "路径不存在：'" + t.at("none") + "'");
  EXPECT_TRUE(std::filesystem::exists(t.at("empty")));
  EXPECT_EQ(call("move_project_to_system_trash", {{"path", std::getenv("HOME")}}).message(),
            std::string("不能对系统根目录或用户主目录执行此操作：'") + std::getenv("HOME") + "'");
}

}  // namespace
