/*
 * Runs the updater against a local server that plays the release feed, using keys and signatures
 * made by the minisign program. SetUp signs a release, describes it in the feed and points the
 * configuration at both; a case may then alter the feed, the served bytes or the configuration
 * before it asks. check gives an object with a rid, or null when there is nothing newer; download
 * and install take that rid, and the resource is closed at the end. The outcome is judged by the
 * content of the installed file and by what stays in the temporary folder.
 */
#include "shell/plugins/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/events.hpp"
#include "shell/plugins/loopback_http.hpp"
#include "shell/plugins/base64.hpp"
#include "shell/plugins/minisign.hpp"
#include "support/ipc_harness.hpp"

namespace {

namespace fs = std::filesystem;
using kavi::testing::call;
using kavi::testing::Conn;
using kavi::testing::LoopbackHttp;
using kavi::testing::SeenRequest;
using nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Counts are compared before and after, so files already there do not matter. The fixture's own
// folder starts with kavi-updater-, which does not match the prefix.
std::size_t stored_downloads() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    n += e.path().filename().string().starts_with("kavi-update-");
  return n;
}

// A key pair made by the minisign program, a release file signed with it, a feed describing
// it, and an installed "program" the updater may replace.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kavi-updater-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // -W leaves the secret key without a password, as there is no one to type it. A failed
    // assertion here ends SetUp, and the case body is skipped.
    ASSERT_EQ(run("minisign -G -W -p pub.key -s sec.key"), 0) << "minisign is needed (scripts/setup installs it)";
    release = "#!/bin/sh\necho new version 4.1.0\n" + std::string(300000, 'x');
    spit(dir / "release.bin", release);
    ASSERT_EQ(run("minisign -S -s sec.key -m release.bin"), 0);
    signature = slurp(dir / "release.bin.minisig");
    installed = dir / "kavi-writer";
    spit(installed, "old program");
    ::chmod(installed.c_str(), 0755);
    // The handler reads feed and served_bytes at each request, so a case can change them after
    // SetUp. Empty served_bytes stands for the genuine release.
    server = std::make_unique<LoopbackHttp>([this](const SeenRequest& r, Conn& c) {
      if (r.target == "/latest.json")
        c.send(LoopbackHttp::answer(200, "OK", feed.dump(), "Content-Type: application/json\r\n"));
      else if (r.target == "/release.bin")
        c.send(LoopbackHttp::answer(200, "OK", served_bytes.empty() ? release : served_bytes));
      else
        c.send(LoopbackHttp::answer(404, "Not Found", ""));
    });
    // Built after the server, whose url() supplies the download address. The linux-test key names
    // the same platform as cfg.platform below.
    feed = {{"version", "4.1.0"},
            {"notes", "  新版本说明  "},
            {"pub_date", "2025-01-02T03:04:05Z"},
            {"platforms",
             {{"linux-test", {{"url", server->url("/release.bin")}, {"signature", kavi::plugins::base64_encode(signature)}}}}}};
    kavi::plugins::UpdaterConfig cfg;
    cfg.endpoint = server->url("/latest.json");
    cfg.pubkey = kavi::plugins::base64_encode(slurp(dir / "pub.key"));
    cfg.current_version = "4.0.4";
    cfg.target = installed.string();
    cfg.platform = "linux-test";
    kavi::plugins::set_updater_config(cfg);
  }
  void TearDown() override {
    kavi::plugins::set_updater_config(std::nullopt);
    server.reset();
    fs::remove_all(dir);
  }
  // The parentheses put the whole command chain under the redirections; 0 means it succeeded.
  int run(const std::string& cmd) { return std::system(("cd '" + dir.string() + "' && (" + cmd + ") </dev/null >/dev/null 2>&1").c_str()); }
  json check() {
    auto a = call("plugin:updater|check");
    EXPECT_TRUE(a.ok) << a.message();
    return a.value;
  }

  fs::path dir, installed;
  std::string release, signature, served_bytes;
  json feed;
  std::unique_ptr<LoopbackHttp> server;
};

TEST_F(Updater, ANewerSignedReleaseIsFoundDownloadedWithProgressAndInstalled) {
  std::vector<json> events;
  std::mutex mu;
  int id = kavi::events().add_listener([&](const std::string& name, const json& payload) {
    std::lock_guard lk(mu);
    // Other events pass through the same listener, so the name selects the download's own.
    if (name.starts_with("updater-download:")) events.push_back(payload);
  });
  const std::size_t before = stored_downloads();
  json found = check();
  ASSERT_TRUE(found.is_object());
  EXPECT_EQ(found["version"], "4.1.0");
  EXPECT_EQ(found["currentVersion"], "4.0.4");
  EXPECT_EQ(found["body"], "  新版本说明  ");
  EXPECT_EQ(found["date"], "2025-01-02T03:04:05Z");

  auto done = call("plugin:updater|download_and_install", {{"rid", found["rid"]}});
  ASSERT_TRUE(done.ok) << done.message();
  kavi::events().remove_listener(id);
  // Compared inside EXPECT_TRUE so that a failure does not print 300,000 characters.
  EXPECT_TRUE(slurp(installed) == release);
  struct stat st{};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  // The replacement keeps the mode SetUp gave the old program; without the execute bits it could
  // not be started.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Installed, the download is no longer kept in the temporary folder, though the update is still open.
  EXPECT_EQ(stored_downloads(), before);

  std::lock_guard lk(mu);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_EQ(events.front()["data"]["contentLength"], release.size());
  std::size_t received = 0;
  // Skips the first and last event; the sizes between them must add up to release.size().
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, release.size());
  EXPECT_EQ(events.back()["event"], "Finished");
  EXPECT_TRUE(call("plugin:resources|close", {{"rid", found["rid"]}}).ok);
}

TEST_F(Updater, ALegacySignatureOverTheWholeFileIsAcceptedToo) {
  ASSERT_EQ(run("minisign -S -l -s sec.key -m release.bin -x legacy.minisig"), 0);
  // Given as plain text here, while SetUp passes it in base64: both forms are accepted.
  feed["platforms"]["linux-test"]["signature"] = slurp(dir / "legacy.minisig");
  json found = check();
  auto done = call("plugin:updater|download_and_install", {{"rid", found["rid"]}});
  ASSERT_TRUE(done.ok) << done.message();
  EXPECT_TRUE(slurp(installed) == release);
}

TEST_F(Updater, RefusesATamperedFileOrSignatureAndReplacesNothing) {
  std::string other_key_sig;
  {
    ASSERT_EQ(run("minisign -G -W -p other.pub -s other.sec && minisign -S -s other.sec -m release.bin -x other.minisig"), 0);
    // Valid for this very file, but made with a key the configuration does not name.
    other_key_sig = slurp(dir / "other.minisig");
  }
  std::string flipped_sig = signature;
  {
    // Change one character of the signature line (the second line).
    auto line2 = flipped_sig.find('\n') + 20;
    // This is index 19 of its line, so bit 114 of the decoded data, past the 10 bytes of algorithm
    // and key id and inside the signature itself. Swapping A and B always changes the character
    // and keeps the base64 readable.
    flipped_sig[line2] = flipped_sig[line2] == 'A' ? 'B' : 'A';
  }
  std::string forged_comment = signature;
  // The leading line break keeps the search off the "untrusted comment: " line; 18 is the length
  // of the searched text, so the nine characters after it are replaced.
  forged_comment.replace(forged_comment.find("\ntrusted comment: ") + 18, 9, "forged!!!");
  struct Case {
    const char* what;
    std::string served;
    std::string sig;
  };
  std::string tampered = release;
  tampered[100] = 'y';
  const Case cases[] = {
      {"tampered file", tampered, signature},
      {"truncated file", release.substr(0, release.size() - 1), signature},
      {"tampered signature", "", flipped_sig},
      {"forged trusted comment", "", forged_comment},
      {"signature by another key", "", other_key_sig},
      {"not a signature", "", "hello"},
  };
  const std::size_t before = stored_downloads();
  for (const auto& c : cases) {
    served_bytes = c.served;
    feed["platforms"]["linux-test"]["signature"] = c.sig;
    // check still offers the update; the bad file or signature is refused in the next call.
    json found = check();
    ASSERT_TRUE(found.is_object()) << c.what;
    auto done = call("plugin:updater|download_and_install", {{"rid", found["rid"]}});
    EXPECT_FALSE(done.ok) << c.what;
    EXPECT_NE(done.message().find("refused"), std::string::npos) << c.what << ": " << done.message();
    EXPECT_TRUE(slurp(installed) == "old program") << c.what;
    auto install = call("plugin:updater|install", {{"rid", found["rid"]}});
    // The refused download left nothing that a later install could pick up.
    EXPECT_EQ(install.message(), "the update has not been downloaded") << c.what;
    call("plugin:resources|close", {{"rid", found["rid"]}});
  }
  // No refused download is left behind in the temporary folder.
  EXPECT_EQ(stored_downloads(), before);
}

TEST_F(Updater, AFileChangedAfterItsDownloadIsNotInstalled) {
  json found = check();
  auto rid = found["rid"];
  ASSERT_TRUE(call("plugin:updater|download", {{"rid", rid}}).ok);
  // Find the stored download and change it behind the updater's back.
  bool changed = false;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (!e.path().filename().string().starts_with("kavi-update-")) continue;
    if (slurp(e.path()) != release) continue;
    spit(e.path(), "#!/bin/sh\nrm -rf ~\n");
    changed = true;
  }
  ASSERT_TRUE(changed);
  // The download itself passed, so install has to examine the bytes again.
  auto install = call("plugin:updater|install", {{"rid", rid}});
  EXPECT_FALSE(install.ok);
  EXPECT_TRUE(slurp(installed) == "old program");
  call("plugin:resources|close", {{"rid", rid}});
}

TEST_F(Updater, OffersNothingWhenTheFeedIsNotNewerOrNoFeedIsConfigured) {
  // Equal, older, equal with a v, and a prerelease, which ranks below 4.0.4 itself.
  for (const char* v : {"4.0.4", "4.0.3", "v4.0.4", "4.0.4-beta.1"}) {
    feed["version"] = v;
    EXPECT_TRUE(check().is_null()) << v;
  }
  auto cfg = kavi::plugins::updater_config();
  cfg.endpoint.clear();
  kavi::plugins::set_updater_config(cfg);
  EXPECT_TRUE(check().is_null());
  // One request for each of the four versions; with the endpoint cleared, check asked no server.
  EXPECT_TRUE(server->seen().size() == 4u);
  // The build this test runs in carries no feed.
  EXPECT_TRUE(kavi::plugins::built_in_updater_config().endpoint.empty());
}

TEST_F(Updater, AnUnreadableFeedIsReportedInTheWordsThePanelRecognises) {
  auto cfg = kavi::plugins::updater_config();
  // Valid JSON that is no object, a version that does not parse, and a 404 all end in the same
  // message.
  const std::vector<std::pair<std::string, json>> feeds = {
      {"/latest.json", json("not an object")},
      {"/latest.json", json{{"version", "four"}}},
      {"/missing.json", json::object()},
  };
  for (const auto& [path, body] : feeds) {
    feed = body;
    cfg.endpoint = server->url(path);
    kavi::plugins::set_updater_config(cfg);
    auto a = call("plugin:updater|check");
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.message().find("Could not fetch a valid release JSON from the remote"), std::string::npos) << a.message();
  }
  cfg.pubkey = "";
  kavi::plugins::set_updater_config(cfg);
  EXPECT_FALSE(call("plugin:updater|check").ok);
}

TEST(UpdaterVersions, FollowSemanticVersionPrecedence) {
  using kavi::plugins::compare_versions;
  EXPECT_EQ(compare_versions("4.0.5", "4.0.4"), 1);
  // Parts compare as numbers: 10 is above 9, though as text it would sort below.
  EXPECT_EQ(compare_versions("4.0.10", "4.0.9"), 1);
  EXPECT_EQ(compare_versions("v4.0.4", "4.0.4"), 0);
  EXPECT_EQ(compare_versions("4.0.4+build.7", "4.0.4"), 0);
  EXPECT_EQ(compare_versions("4.1.0-rc.1", "4.1.0"), -1);
  EXPECT_EQ(compare_versions("4.1.0-rc.2", "4.1.0-rc.10"), -1);
  EXPECT_EQ(compare_versions("4.1.0-alpha", "4.1.0-alpha.1"), -1);
  // A numeric identifier ranks below an alphabetic one.
  EXPECT_EQ(compare_versions("4.1.0-1", "4.1.0-alpha"), -1);
  // Three numeric parts are required; otherwise there is no result rather than a guess.
  EXPECT_FALSE(compare_versions("4.1", "4.0.4").has_value());
  EXPECT_FALSE(compare_versions("4.1.x", "4.0.4").has_value());
}

}  // namespace
