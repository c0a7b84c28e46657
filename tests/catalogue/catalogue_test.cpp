// A project's catalogue: the scan, the persisted warm open, and changes made by the program's own
// commands and by other programs, each seen with a new version.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/catalogue/cache_file.hpp"
#include "commands/catalogue/catalogues.hpp"
#include "commands/catalogue/scan.hpp"
#include "commands/fs/dir_listing.hpp"
#include "commands/fs/file_writes.hpp"
#include "files/change_notices.hpp"
#include "support/ipc_harness.hpp"
#include "support/temp_tree.hpp"

namespace kavi::catalogue {
namespace {

using nlohmann::json;
using testing::TempTree;

// Rows by path, each as an object keyed by the answer's field names.
std::map<std::string, json> rows_of(const json& answer, const char* list = "rows") {
  std::map<std::string, json> out;
  const auto& fields = answer.at("fields");
  for (const auto& row : answer.at(list)) {
    json obj;
    for (std::size_t i = 0; i < fields.size(); ++i) obj[fields[i].get<std::string>()] = row[i];
    out[obj["path"].get<std::string>()] = obj;
  }
  return out;
}

json parse(const RawJson& raw) { return json::parse(raw.text); }

void lay_out_novel(const TempTree& t) {
  t.file("schema.md", "# schema\n");
  t.file("KZ/chapters/第1章-开端.md", "---\ntitle: \"第1章 开端\"\nchapter_number: 1\nchapter_status: final\n---\n# 开端\n林风　醒来。\n");
  t.file("KZ/chapters/卷一/第2章.md", "\xEF\xBB\xBF正文😀\r\n");
  t.file("KZ/人物/林风.md", "---\ntype: character\naliases: [小林]\nsources: [raw/a.md]\n---\n- [[苏瑶]] — 敌对\n");
  t.file("KZ/outlines/总纲.md", "# 总纲\n");
  t.file(".kavi/store.md", "hidden");
  t.file("KZ/.hidden/x.md", "hidden");
  t.file("KZ/notes.txt", "not markdown");
  t.file("purpose.MD", "大写扩展名");
  t.file("KZ/引号.md", "---\ntitle: \"他说\\\"走\\\"\\t\\u0001了\"\n---\n");
}

struct EventLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  void add(const std::string& p, std::uint64_t v) {
    std::lock_guard lk(mu);
    seen.emplace_back(p, v);
    cv.notify_all();
  }
  bool wait_for_version(std::uint64_t v) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(5), [&] {
      for (const auto& s : seen)
        if (s.second >= v) return true;
      return false;
    });
  }
};

CatalogueOptions options_with(const std::filesystem::path& cache, EventLog* log, bool watch) {
  CatalogueOptions o;
  o.cache_dir = cache;
  o.watch = watch;
  o.persist_delay = std::chrono::milliseconds(0);
  if (log) o.on_changed = [log](const std::string& p, std::uint64_t v) { log->add(p, v); };
  return o;
}

// The program's own writes reach `cats` while the guard lives.
struct ListenGuard {
  explicit ListenGuard(Catalogues& cats) {
    files::set_change_listener([&cats](const std::string& p) { cats.notice(p); });
  }
  ~ListenGuard() { files::set_change_listener({}); }
};

TEST(Catalogue, ScanListsWhatTheTreeListsWithTheirFacts) {
  TempTree t;
  lay_out_novel(t);
  ASSERT_EQ(::symlink("nowhere.md", t.at("KZ/断链.md").c_str()), 0);
  ASSERT_EQ(::mkfifo(t.at("KZ/管道.md").c_str(), 0644), 0);
  // A folder link back to the project is not followed round and round.
  ASSERT_EQ(::symlink("..", t.at("KZ/回环").c_str()), 0);
  TempTree cache;
  Catalogues cats(options_with(cache.root(), nullptr, false));
  json snap = parse(cats.snapshot(t.at(), "").value());
  EXPECT_EQ(snap["projectPath"], t.at());
  EXPECT_EQ(snap["fields"], (json{"path", "size", "mtimeMs", "chars", "title", "chapterNumber", "chapterStatus", "type",
                                  "tags", "aliases", "sources", "links", "relations", "unreadable", "origin", "related",
                                  "outlineType", "snapshot", "historical", "tooLarge"}));
  auto rows = rows_of(snap);
  std::vector<std::string> paths;
  for (const auto& [p, r] : rows) paths.push_back(p);
  // Hidden folders and other files are left out; the knowledge folder comes back as "wiki".
  EXPECT_EQ(paths, (std::vector<std::string>{"purpose.MD", "schema.md", "wiki/chapters/卷一/第2章.md",
                                             "wiki/chapters/第1章-开端.md", "wiki/outlines/总纲.md", "wiki/人物/林风.md",
                                             "wiki/引号.md", "wiki/断链.md", "wiki/管道.md"}));
  // Quotes, tabs and control characters come back through the JSON text intact.
  EXPECT_EQ(rows["wiki/引号.md"]["title"], "他说\"走\"\t\x01了");
  const json& ch1 = rows["wiki/chapters/第1章-开端.md"];
  EXPECT_EQ(ch1["chars"], 5);
  EXPECT_EQ(ch1["title"], "第1章 开端");
  EXPECT_EQ(ch1["chapterNumber"], 1);
  EXPECT_EQ(ch1["chapterStatus"], "final");
  EXPECT_EQ(ch1["unreadable"], false);
  struct stat st;
  ASSERT_EQ(::stat(t.at("KZ/chapters/第1章-开端.md").c_str(), &st), 0);
  EXPECT_EQ(ch1["size"], st.st_size);
  EXPECT_EQ(ch1["mtimeMs"], static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
  // The byte-order mark is not text, as read_file answers it.
  EXPECT_EQ(rows["wiki/chapters/卷一/第2章.md"]["chars"], 3);
  EXPECT_EQ(rows["wiki/chapters/卷一/第2章.md"]["title"], "第2章");
  const json& person = rows["wiki/人物/林风.md"];
  EXPECT_EQ(person["type"], "character");
  EXPECT_EQ(person["aliases"], json{"小林"});
  EXPECT_EQ(person["sources"], json{"raw/a.md"});
  EXPECT_EQ(person["links"], json{"苏瑶"});
  EXPECT_EQ(person["relations"], json::array({json::array({"敌对", "苏瑶"})}));
  // A file the scan cannot read is listed as unreadable, never dropped.
  for (const char* p : {"wiki/断链.md", "wiki/管道.md"}) {
    EXPECT_EQ(rows[p]["unreadable"], true) << p;
    EXPECT_TRUE(rows[p]["chars"].is_null());
    EXPECT_TRUE(rows[p]["title"].is_null());
  }
  // One folder, in either naming.
  for (const char* folder : {"wiki/chapters", "KZ/chapters/", "/wiki/chapters"}) {
    auto sub = rows_of(parse(cats.snapshot(t.at(), folder).value()));
    EXPECT_EQ(sub.size(), 2u) << folder;
    EXPECT_TRUE(sub.count("wiki/chapters/第1章-开端.md")) << folder;
  }
}

TEST(Catalogue, ASecondOpenReadsNoUnchangedFile) {
  TempTree t;
  lay_out_novel(t);
  for (int i = 0; i < 200; ++i) t.file("KZ/chapters/第" + std::to_string(i + 10) + "章.md", std::string(300, 'x'));
  // The graph's facts go through the cache too, the empty ones as empty (not as absent).
  t.file("KZ/人物/档案.md", "---\nrelated:\n  - \"[[甲]]\"\noutline_type: volume\nsnapshot_id: s1\nis_historical: \"\"\n---\n");
  TempTree cache;
  std::string first;
  {
    Catalogues cats(options_with(cache.root(), nullptr, false));
    json snap = parse(cats.snapshot(t.at(), "").value());
    first = snap["rows"].dump();
    auto row = rows_of(snap)["wiki/人物/档案.md"];
    EXPECT_EQ(row["related"], json::array({"[[甲]]"}));
    EXPECT_EQ(row["outlineType"], "volume");
    EXPECT_EQ(row["snapshot"], "s1");
    EXPECT_EQ(row["historical"], "");
    EXPECT_EQ(rows_of(snap)["wiki/chapters/第10章.md"]["historical"], nullptr);
    cats.settle();  // the cache write is due at once after the first scan
  }
  ASSERT_TRUE(std::filesystem::exists(cache_file_path(cache.root(), std::filesystem::canonical(t.root()))));
  {
    Catalogues cats(options_with(cache.root(), nullptr, false));
    auto before = files_read_count();
    EXPECT_EQ(parse(cats.snapshot(t.at(), "").value())["rows"].dump(), first);
    EXPECT_EQ(files_read_count() - before, 0u);
    cats.settle();
  }
  // One file changed while the program was closed: that one is read, and only that one.
  t.file("KZ/chapters/第10章.md", "改过的正文");
  {
    Catalogues cats(options_with(cache.root(), nullptr, false));
    auto before = files_read_count();
    auto rows = rows_of(parse(cats.snapshot(t.at(), "").value()));
    EXPECT_EQ(files_read_count() - before, 1u);
    EXPECT_EQ(rows["wiki/chapters/第10章.md"]["chars"], 5);
  }
  // A damaged cache is not trusted: the project is read again and answered right.
  {
    auto file = cache_file_path(cache.root(), std::filesystem::canonical(t.root()));
    std::string bytes = testing::slurp(file);
    bytes[bytes.size() / 2] ^= 0x5a;
    t.file(std::filesystem::relative(file, t.root()).string(), "");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    Catalogues cats(options_with(cache.root(), nullptr, false));
    auto before = files_read_count();
    auto rows = rows_of(parse(cats.snapshot(t.at(), "").value()));
    EXPECT_GT(files_read_count() - before, 200u);
    EXPECT_EQ(rows["wiki/chapters/第10章.md"]["chars"], 5);
  }
}

TEST(Catalogue, TheProgramsOwnWriteRenameAndDeleteComeWithNewVersions) {
  TempTree t;
  lay_out_novel(t);
  TempTree cache;
  EventLog log;
  // No watcher: what is seen here comes from the commands' own notices alone.
  Catalogues cats(options_with(cache.root(), &log, false));
  ListenGuard listen(cats);
  json snap = parse(cats.snapshot(t.at(), "").value());
  const std::uint64_t v0 = snap["version"];

  // The page writes "wiki/…"; the file lands in KZ and the row says "wiki".
  fs::write_file(t.at("wiki/chapters/第3章.md"), "---\nchapter_number: 3\n---\n新的一章");
  json c1 = parse(cats.changes(t.at(), v0).value());
  const std::uint64_t v1 = c1["version"];
  EXPECT_GT(v1, v0);
  EXPECT_EQ(c1["reset"], false);
  auto up1 = rows_of(c1, "upserts");
  ASSERT_EQ(up1.size(), 1u);
  EXPECT_EQ(up1["wiki/chapters/第3章.md"]["chars"], 4);
  EXPECT_EQ(up1["wiki/chapters/第3章.md"]["chapterNumber"], 3);
  EXPECT_TRUE(c1["removed"].empty());
  EXPECT_TRUE(log.wait_for_version(v1));

  // A rename as the page makes it: copy, then delete the old file.
  fs::copy_file(t.at("wiki/chapters/第3章.md"), t.at("wiki/chapters/第3章-改名.md"));
  fs::delete_file(t.at("wiki/chapters/第3章.md"));
  json c2 = parse(cats.changes(t.at(), v1).value());
  const std::uint64_t v2 = c2["version"];
  EXPECT_GT(v2, v1);
  EXPECT_EQ(rows_of(c2, "upserts").count("wiki/chapters/第3章-改名.md"), 1u);
  EXPECT_EQ(c2["removed"], json{"wiki/chapters/第3章.md"});

  // An atomic write and a deleted folder.
  fs::write_file_atomic(t.at("wiki/chapters/第1章-开端.md"), "# 开端\n改");
  fs::delete_file(t.at("wiki/chapters/卷一"));
  json c3 = parse(cats.changes(t.at(), v2).value());
  EXPECT_EQ(rows_of(c3, "upserts")["wiki/chapters/第1章-开端.md"]["chars"], 1);
  EXPECT_EQ(c3["removed"], json{"wiki/chapters/卷一/第2章.md"});

  const std::uint64_t v3 = c3["version"];

  // Everything since the first version adds up to the snapshot of now.
  json all = parse(cats.changes(t.at(), v0).value());
  auto now = rows_of(parse(cats.snapshot(t.at(), "").value()));
  for (const auto& [p, row] : rows_of(all, "upserts")) EXPECT_EQ(now[p], row) << p;
  // A version older than the catalogue's beginning (or from the future) asks for a new snapshot.
  EXPECT_EQ(parse(cats.changes(t.at(), 0).value())["reset"], true);
  EXPECT_EQ(parse(cats.changes(t.at(), v3 + 1000).value())["reset"], true);
}

// Waits until `pred` holds over the changes since `since`, letting the watcher work.
json wait_changes(Catalogues& cats, const std::string& project, std::uint64_t since,
                  const std::function<bool(const json&)>& pred) {
  json c;
  for (int i = 0; i < 100; ++i) {
    cats.settle();
    c = parse(cats.changes(project, since).value());
    if (pred(c)) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return c;
}

TEST(Catalogue, ChangesOtherProgramsMakeAreSeenByTheWatcher) {
  TempTree t;
  lay_out_novel(t);
  TempTree cache;
  EventLog log;
  Catalogues cats(options_with(cache.root(), &log, true));
  const std::string project = t.at();
  const std::uint64_t v0 = parse(cats.snapshot(project, "").value())["version"];

  // Another program writes a new chapter.
  ASSERT_EQ(std::system(("printf '第四章正文' > '" + t.at("KZ/chapters/第4章.md") + "'").c_str()), 0);
  json c1 = wait_changes(cats, project, v0, [](const json& c) { return !c["upserts"].empty(); });
  auto up = rows_of(c1, "upserts");
  ASSERT_EQ(up.count("wiki/chapters/第4章.md"), 1u) << c1.dump();
  EXPECT_EQ(up["wiki/chapters/第4章.md"]["chars"], 5);
  const std::uint64_t v1 = c1["version"];
  EXPECT_TRUE(log.wait_for_version(v1));

  // ...renames it...
  ASSERT_EQ(std::system(("mv '" + t.at("KZ/chapters/第4章.md") + "' '" + t.at("KZ/chapters/第4章-夜.md") + "'").c_str()), 0);
  json c2 = wait_changes(cats, project, v1, [](const json& c) { return !c["removed"].empty() && !c["upserts"].empty(); });
  EXPECT_EQ(c2["removed"], json{"wiki/chapters/第4章.md"});
  EXPECT_EQ(rows_of(c2, "upserts").count("wiki/chapters/第4章-夜.md"), 1u);
  const std::uint64_t v2 = c2["version"];
  EXPECT_GT(v2, v1);

  // ...edits one in place, moves a whole folder in, and deletes a chapter.
  ASSERT_EQ(std::system(("printf '改' >> '" + t.at("KZ/chapters/第1章-开端.md") + "'").c_str()), 0);
  TempTree outside;
  outside.file("卷二/第9章.md", "外面写的");
  ASSERT_EQ(std::system(("mv '" + outside.at("卷二") + "' '" + t.at("KZ/chapters/卷二") + "'").c_str()), 0);
  ASSERT_EQ(::unlink(t.at("KZ/chapters/卷一/第2章.md").c_str()), 0);
  json c3 = wait_changes(cats, project, v2, [](const json& c) {
    return c["upserts"].size() == 2 && c["removed"].size() == 1;
  });
  auto up3 = rows_of(c3, "upserts");
  EXPECT_EQ(up3["wiki/chapters/第1章-开端.md"]["chars"], 6) << c3.dump();
  EXPECT_EQ(up3["wiki/chapters/卷二/第9章.md"]["chars"], 4);
  EXPECT_EQ(c3["removed"], json{"wiki/chapters/卷一/第2章.md"});

  // A file written into the folder that moved in is seen too (the folder is watched now).
  const std::uint64_t v3 = c3["version"];
  t.file("KZ/chapters/卷二/第10章.md", "十");
  json c4 = wait_changes(cats, project, v3, [](const json& c) { return !c["upserts"].empty(); });
  EXPECT_EQ(rows_of(c4, "upserts").count("wiki/chapters/卷二/第10章.md"), 1u);

  // Hidden files never enter.
  const std::uint64_t v4 = c4["version"];
  t.file(".kavi/new.md", "x");
  t.file("KZ/chapters/.第11章.md.tmp", "x");
  cats.settle();
  EXPECT_EQ(parse(cats.changes(project, v4).value())["version"], v4);

  // A link made in one step (no writer closes it) is seen too.
  ASSERT_EQ(::link(t.at("KZ/chapters/第4章-夜.md").c_str(), t.at("KZ/chapters/硬链接.md").c_str()), 0);
  json c5 = wait_changes(cats, project, v4, [](const json& c) { return !c["upserts"].empty(); });
  EXPECT_EQ(rows_of(c5, "upserts").count("wiki/chapters/硬链接.md"), 1u);

  // The snapshot agrees with a fresh scan of the folder.
  ProjectCatalogue fresh(project, std::filesystem::canonical(t.root()), 1);
  fresh.rescan("");
  auto a = rows_of(parse(cats.snapshot(project, "").value()));
  auto b = rows_of(parse(fresh.snapshot_json("", project)));
  EXPECT_EQ(a, b);
}

TEST(Catalogue, CommandsAnswerThroughTheDispatcher) {
  TempTree cache;
  ::setenv("XDG_CACHE_HOME", cache.at().c_str(), 1);
  auto cats = install_catalogues();
  files::set_change_listener([cats](const std::string& p) { cats->notice(p); });
  TempTree t;
  lay_out_novel(t);
  auto snap = testing::call("catalogue_snapshot", {{"projectPath", t.at()}, {"folder", "wiki/outlines"}});
  ASSERT_TRUE(snap.ok) << snap.message();
  EXPECT_EQ(rows_of(snap.value).size(), 1u);
  const std::uint64_t v0 = snap.value["version"];
  auto w = testing::call("write_file", {{"path", t.at("wiki/outlines/细纲.md")}, {"contents", "# 细纲"}});
  ASSERT_TRUE(w.ok) << w.message();
  auto ch = testing::call("catalogue_changes", {{"projectPath", t.at()}, {"since", v0}});
  ASSERT_TRUE(ch.ok) << ch.message();
  EXPECT_EQ(rows_of(ch.value, "upserts").count("wiki/outlines/细纲.md"), 1u);
  // Nothing of the catalogue is kept in the writer's project folder.
  EXPECT_FALSE(std::filesystem::exists(t.root() / ".kavi" / "catalogue"));

  // Opening a novel whose knowledge folder still has its old name moves it under the catalogue,
  // which follows the move; opening it again changes nothing.
  TempTree legacy;
  legacy.file("schema.md", "# schema\n");
  legacy.file("wiki/chapters/第1章.md", "# 第1章\n正文\n");
  auto before = testing::call("catalogue_snapshot", {{"projectPath", legacy.at()}});
  ASSERT_TRUE(before.ok) << before.message();
  ASSERT_EQ(rows_of(before.value).count("wiki/chapters/第1章.md"), 1u);
  ASSERT_TRUE(testing::call("open_project", {{"path", legacy.at()}}).ok);
  ASSERT_TRUE(std::filesystem::is_directory(legacy.root() / "KZ"));
  auto moved = testing::call("catalogue_changes", {{"projectPath", legacy.at()}, {"since", before.value["version"]}});
  ASSERT_TRUE(moved.ok) << moved.message();
  EXPECT_GT(moved.value["version"].get<std::uint64_t>(), before.value["version"].get<std::uint64_t>());
  auto after = testing::call("catalogue_snapshot", {{"projectPath", legacy.at()}});
  EXPECT_EQ(rows_of(after.value).count("wiki/chapters/第1章.md"), 1u);
  EXPECT_EQ(rows_of(after.value).size(), rows_of(before.value).size());
  ASSERT_TRUE(testing::call("open_project", {{"path", legacy.at()}}).ok);
  auto again = testing::call("catalogue_changes", {{"projectPath", legacy.at()}, {"since", after.value["version"]}});
  EXPECT_EQ(again.value["version"], after.value["version"]);
  EXPECT_TRUE(again.value["upserts"].empty());

  auto missing = testing::call("catalogue_snapshot", {{"projectPath", t.at("没有这个文件夹")}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.message().find("项目文件夹不存在"), std::string::npos);
  auto bad = testing::call("catalogue_changes", {{"projectPath", t.at()}, {"since", -1}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.message().find("版本号"), std::string::npos);
  files::set_change_listener({});
}

}  // namespace
}  // namespace kavi::catalogue

namespace kavi::catalogue {
namespace {

TEST(Catalogue, AProjectThatCannotBeOpenedIsRefusedWithItsReason) {
  TempTree t;
  t.file("plain.md", "not a folder");
  TempTree cache;
  Catalogues cats(options_with(cache.root(), nullptr, false));
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {t.at("nowhere"), "项目文件夹不存在：'" + t.at("nowhere") + "'"},
      {"", "项目文件夹不存在：''"},
      {t.at("plain.md"), "项目路径不是文件夹：'" + t.at("plain.md") + "'"},
  };
  for (const auto& c : cases) {
    auto snap = cats.snapshot(c.path, "");
    ASSERT_FALSE(snap.ok()) << c.path;
    EXPECT_EQ(snap.error(), c.reason);
    auto ch = cats.changes(c.path, 0);
    ASSERT_FALSE(ch.ok()) << c.path;
    EXPECT_EQ(ch.error(), c.reason);
  }
  EXPECT_EQ(cats.open_count(), 0u) << "a refused project leaves nothing open";

  // The command rows reject with the same words, and the dispatcher does not count them as crashes.
  ::setenv("XDG_CACHE_HOME", cache.at().c_str(), 1);
  install_catalogues();
  for (const auto& c : cases) {
    for (const char* command : {"catalogue_snapshot", "catalogue_changes"}) {
      json args = {{"projectPath", c.path}};
      if (std::string(command) == "catalogue_changes") args["since"] = std::uint64_t{0};
      auto answer = testing::call(command, args);
      ASSERT_FALSE(answer.ok) << command << " " << c.path;
      EXPECT_EQ(answer.message(), c.reason) << command;
    }
  }
}

TEST(Catalogue, AProjectFolderReplacedUnderItIsOpenedAfresh) {
  TempTree t;
  lay_out_novel(t);
  TempTree cache;
  EventLog log;
  Catalogues cats(options_with(cache.root(), &log, true));
  const std::string project = t.at();
  const std::uint64_t v0 = parse(cats.snapshot(project, "").value())["version"];
  // Another program (a restore, a sync tool) puts a different folder where the project was.
  TempTree other;
  other.file("KZ/chapters/第1章-新.md", "换过的项目");
  const std::string aside = t.at() + "-旧";
  ASSERT_EQ(std::system(("mv '" + project + "' '" + aside + "' && mv '" + other.at() + "' '" + project + "'").c_str()), 0);
  ASSERT_TRUE(log.wait_for_version(v0 + 1));
  // What the page held is answered with reset; the new snapshot shows the new folder.
  json c = parse(cats.changes(project, v0).value());
  EXPECT_EQ(c["reset"], true);
  EXPECT_GT(c["version"].get<std::uint64_t>(), v0 + 1);
  auto rows = rows_of(parse(cats.snapshot(project, "").value()));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.count("wiki/chapters/第1章-新.md"), 1u);
  // And the new folder is watched.
  const std::uint64_t v1 = c["version"];
  t.file("KZ/chapters/第2章.md", "二");
  json c2 = wait_changes(cats, project, v1, [](const json& x) { return !x["upserts"].empty(); });
  EXPECT_EQ(rows_of(c2, "upserts").count("wiki/chapters/第2章.md"), 1u);
  std::filesystem::remove_all(aside);
}

}  // namespace
}  // namespace kavi::catalogue
