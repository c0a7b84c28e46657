// The bridge's folders and files: the agent configuration and the pinned model, credentials from
// the environment and the user's files, the records, and the launcher pair.
#include <sys/stat.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "commands/cursor_cli/agent_config.hpp"
#include "commands/cursor_cli/credentials.hpp"
#include "commands/cursor_cli/launcher.hpp"
#include "commands/cursor_cli/records.hpp"
#include "cursor_cli/cursor_fixture.hpp"
#include "runtime/child_process.hpp"

using namespace kavi;
using namespace kavi::cursor_cli;
using namespace kavi::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Gives the nine permission bits of the path itself: `lstat` does not follow a link, so a link
// cannot pass for a private folder by way of its target. The zeroed struct makes a failed lookup
// read as 0, which matches none of the expected modes.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Finds the copies set aside by their name prefix; `rfind` with position 0 is a starts-with test.
// The rest of the name is left open, and the order follows the directory, so callers check the
// count before they take the first.
std::vector<std::string> corrupt_copies(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("cli-config.json.corrupt-", 0) == 0) out.push_back(e.path().string());
  return out;
}

// The full text written when no configuration exists yet: sorted keys, two-space indentation and
// no line feed at the end. Tests compare it byte for byte, so a new default in the program must be
// added here as well.
constexpr const char* kFirstPatch =
    "{\n"
    "  \"disableAutoUpdate\": true,\n"
    "  \"editor\": {\n"
    "    \"vimMode\": false\n"
    "  },\n"
    "  \"permissions\": {\n"
    "    \"allow\": [],\n"
    "    \"deny\": []\n"
    "  },\n"
    "  \"version\": 1\n"
    "}";

}  // namespace

TEST(CursorFolders, CreatedPrivateUnderHome) {
  FakeCursor f;
  auto dirs = cursor_proxy_dirs();
  ASSERT_TRUE(dirs.ok()) << dirs.error();
  EXPECT_EQ(dirs.value().agent, f.home() + "/.cursor-api-proxy/kavi-agent");
  EXPECT_EQ(dirs.value().workspace, f.home() + "/.cursor-api-proxy/kavi-workspace");
  EXPECT_EQ(mode_of(dirs.value().agent), 0700u);
  // The parent is private too, not just the agent folder inside it.
  EXPECT_EQ(mode_of(f.home() + "/.cursor-api-proxy"), 0700u);
  EXPECT_TRUE(fs::is_directory(dirs.value().workspace));

  // A folder left open by someone else becomes private again.
  ::chmod(dirs.value().agent.c_str(), 0755);
  // The call puts the mode right on a folder that already exists, so it is more than a first-time
  // setup.
  ASSERT_TRUE(cursor_proxy_dirs().ok());
  EXPECT_EQ(mode_of(dirs.value().agent), 0700u);

  // The agent folder as a link to elsewhere is refused, not followed.
  fs::remove_all(dirs.value().agent);
  // The old folder had to go first, because creating a link under a name already in use fails.
  fs::create_directories(f.agents.dir.sub("elsewhere"));
  fs::create_directory_symlink(f.agents.dir.sub("elsewhere"), dirs.value().agent);
  auto linked = cursor_proxy_dirs();
  ASSERT_FALSE(linked.ok());
  // Just the start of the message is compared; the reason after the colon is left open.
  EXPECT_EQ(linked.error().rfind("Failed to create " + dirs.value().agent + ": ", 0), 0u) << linked.error();

  // Either variable could supply a home folder, so both are taken away: one is unset and the other
  // is empty, which must count the same.
  f.set("HOME", std::nullopt);
  f.set("USERPROFILE", "");
  auto homeless = cursor_proxy_dirs();
  ASSERT_FALSE(homeless.ok());
  EXPECT_EQ(homeless.error(), "Cannot resolve home directory for cursor-api-proxy");
}

TEST(CursorConfig, FirstPatchIsTheGoldenFile) {
  FakeCursor f;
  auto dirs = cursor_proxy_dirs().value();
  // The folder is still empty, so this call has to create the file, with its defaults.
  auto path = patch_cursor_cli_config(dirs.agent);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path.value(), dirs.agent + "/cli-config.json");
  EXPECT_EQ(read_text(path.value()), kFirstPatch);
  EXPECT_EQ(mode_of(path.value()), 0600u);
  // A second patch changes nothing.
  ASSERT_TRUE(patch_cursor_cli_config(dirs.agent).ok());
  // Patching is idempotent down to the bytes, so it can be repeated before later agent runs
  // without altering the file.
  EXPECT_EQ(read_text(path.value()), kFirstPatch);
}

TEST(CursorConfig, ExistingMembersKeptSortedAndAutoUpdateForcedOn) {
  FakeCursor f;
  auto dir = cursor_proxy_dirs().value().agent;
  // The input mixes nested objects, an object inside an array, an upper-case key and a non-ASCII
  // key, all out of order, to show how far the sorting reaches.
  write_text(dir + "/cli-config.json",
             R"({"zeta":{"b":1,"a":[{"y":1,"x":2}]},"Zulu":"upper","disableAutoUpdate":false,"authInfo":{"email":"w@x.cn","authId":"u-1"},"名字":"小说"})");
  ASSERT_TRUE(patch_cursor_cli_config(dir).ok());
  // Keys sort by byte value, so "Zulu" precedes "authInfo" and the Chinese key comes last.
  // `disableAutoUpdate` turns from false to true, while the defaults of a new file (`version`,
  // `editor`, `permissions`) are not added to an existing one.
  EXPECT_EQ(read_text(dir + "/cli-config.json"),
            "{\n"
            "  \"Zulu\": \"upper\",\n"
            "  \"authInfo\": {\n"
            "    \"authId\": \"u-1\",\n"
            "    \"email\": \"w@x.cn\"\n"
            "  },\n"
            "  \"disableAutoUpdate\": true,\n"
            "  \"zeta\": {\n"
            "    \"a\": [\n"
            "      {\n"
            "        \"x\": 2,\n"
            "        \"y\": 1\n"
            "      }\n"
            "    ],\n"
            "    \"b\": 1\n"
            "  },\n"
            "  \"名字\": \"小说\"\n"
            "}");
}

TEST(CursorConfig, UnreadableFileIsKeptAsideBeforeItIsReplaced) {
  FakeCursor f;
  auto dir = cursor_proxy_dirs().value().agent;
  // The rows fail for different reasons: JSON that is cut off, valid JSON that is not an object, a
  // second document after the first, and a byte that UTF-8 does not allow.
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"broken JSON", "{\"authInfo\": {\"authId\": \"u-1\"}, "},
      {"an array", "[1, 2]"},
      {"text after the document", "{} {}"},
      {"not UTF-8", "{\"a\": \"\xff\"}"},
  };
  for (const auto& c : cases) {
    // Copies from the row before are removed so that the count of 1 below speaks for this row
    // alone.
    for (auto& old : corrupt_copies(dir)) fs::remove(old);
    write_text(dir + "/cli-config.json", c.content);
    ASSERT_TRUE(patch_cursor_cli_config(dir).ok()) << c.what;
    // An unreadable file is treated as an empty object, not as a missing file: the result holds
    // the forced member and none of the first-patch defaults.
    EXPECT_EQ(read_text(dir + "/cli-config.json"), "{\n  \"disableAutoUpdate\": true\n}") << c.what;
    auto aside = corrupt_copies(dir);
    ASSERT_EQ(aside.size(), 1u) << c.what;
    // The copy must be exact, since the broken text may hold the one record of a login, as the
    // first row's `authId` does.
    EXPECT_EQ(read_text(aside[0]), c.content) << c.what << ": the old bytes survive";
  }
}

TEST(CursorConfig, SelectionGoldenFileAndPin) {
  FakeCursor f;
  auto dir = cursor_proxy_dirs().value().agent;
  ASSERT_TRUE(patch_cursor_cli_config(dir).ok());
  // Traces the conversions in one call: the id is trimmed, false becomes the text "false", the
  // effort comes before fast in the list, and the pin word "default" falls back to "composer-2.5".
  auto r = write_cursor_model_selection(dir, " composer-2.5 ", false, std::string("high"), std::string("default"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_text(dir + "/cli-config.json"),
            "{\n"
            "  \"disableAutoUpdate\": true,\n"
            "  \"editor\": {\n"
            "    \"vimMode\": false\n"
            "  },\n"
            "  \"hasChangedDefaultModel\": true,\n"
            "  \"model\": {\n"
            "    \"displayModelId\": \"composer-2.5\",\n"
            "    \"modelId\": \"composer-2.5\"\n"
            "  },\n"
            "  \"permissions\": {\n"
            "    \"allow\": [],\n"
            "    \"deny\": []\n"
            "  },\n"
            "  \"selectedModel\": {\n"
            "    \"modelId\": \"composer-2.5\",\n"
            "    \"parameters\": [\n"
            "      {\n"
            "        \"id\": \"effort\",\n"
            "        \"value\": \"high\"\n"
            "      },\n"
            "      {\n"
            "        \"id\": \"fast\",\n"
            "        \"value\": \"false\"\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"version\": 1\n"
            "}");
  EXPECT_EQ(read_text(dir + "/kavi-acp-model"), "composer-2.5");
  EXPECT_EQ(mode_of(dir + "/kavi-acp-model"), 0600u);
}

TEST(CursorConfig, SelectionRules) {
  FakeCursor f;
  auto dir = cursor_proxy_dirs().value().agent;
  std::string cfg = dir + "/cli-config.json";
  std::string pin = dir + "/kavi-acp-model";

  // A blank model changes neither file.
  write_text(cfg, R"({"model":{"modelId":"old","extra":1}})");
  write_text(pin, "old-pin");
  // `true` and "x" would have changed the configuration and the pin, so the unchanged files show
  // that the id is checked before either is written.
  auto blank = write_cursor_model_selection(dir, " \t ", true, std::nullopt, std::string("x"));
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "ACP model id is empty");
  EXPECT_EQ(read_text(cfg), R"({"model":{"modelId":"old","extra":1}})");
  EXPECT_EQ(read_text(pin), "old-pin");

  // Other members of `model` stay; no effort and no fast give an empty parameter list.
  ASSERT_TRUE(write_cursor_model_selection(dir, "gpt-5.5", std::nullopt, std::string("  "), std::nullopt).ok());
  // The effort given was two blanks, which counts as none; with no command-line model given, the
  // pin takes the id.
  auto doc = json::parse(read_text(cfg));
  EXPECT_EQ(doc["model"], (json{{"displayModelId", "gpt-5.5"}, {"extra", 1}, {"modelId", "gpt-5.5"}}));
  EXPECT_EQ(doc["selectedModel"], (json{{"modelId", "gpt-5.5"}, {"parameters", json::array()}}));
  EXPECT_EQ(read_text(pin), "gpt-5.5");

  // A `model` that is not an object is replaced; "fast" alone is the only parameter.
  write_text(cfg, R"({"model":"composer"})");
  ASSERT_TRUE(write_cursor_model_selection(dir, "m1", true, std::nullopt, std::string(" Auto ")).ok());
  doc = json::parse(read_text(cfg));
  EXPECT_EQ(doc["model"], (json{{"displayModelId", "m1"}, {"modelId", "m1"}}));
  EXPECT_EQ(doc["selectedModel"]["parameters"], (json{{{"id", "fast"}, {"value", "true"}}}));
  // " Auto " is trimmed, then kept because the comparison with "auto" is case-sensitive.
  EXPECT_EQ(read_text(pin), "Auto") << "only the exact lower-case words fall back to the id";

  // A missing, blank, "auto" or "default" value pins the trimmed id "m2"; another name is trimmed
  // and pinned as it is, so " gpt-5.5-fast " gives "gpt-5.5-fast".
  struct Pin {
    std::optional<std::string> cli;
    std::string pinned;
  } pins[] = {{std::string("auto"), "m2"}, {std::string("default"), "m2"}, {std::nullopt, "m2"}, {std::string("  "), "m2"},
              {std::string(" gpt-5.5-fast "), "gpt-5.5-fast"}};
  for (const auto& p : pins) {
    ASSERT_TRUE(write_cursor_model_selection(dir, " m2 ", std::nullopt, std::nullopt, p.cli).ok());
    EXPECT_EQ(read_text(pin), p.pinned) << p.cli.value_or("(none)");
  }
}

// Eight threads make ten edits each on one file, the odd ones selecting a model and the even ones
// patching. Each edit reads, changes and rewrites the whole document, so edits that overlapped
// could drop the login or read a partial file.
TEST(CursorConfig, LoginSurvivesConcurrentSelections) {
  FakeCursor f;
  auto dir = cursor_proxy_dirs().value().agent;
  write_text(dir + "/cli-config.json", R"({"authInfo":{"authId":"user-1","email":"w@x.cn"},"version":1})");
  std::vector<std::future<bool>> jobs;
  for (int i = 0; i < 8; ++i) {
    // `dir` is captured by reference, which holds because the futures are waited for before it
    // goes out of scope; `i` is copied since the loop changes it.
    jobs.push_back(std::async(std::launch::async, [&, i] {
      bool ok = true;
      // After a failure `ok &&` skips the remaining edits, and the thread reports false.
      for (int k = 0; k < 10; ++k) {
        if (i % 2)
          ok = ok && write_cursor_model_selection(dir, "m" + std::to_string(i), true, std::nullopt, std::nullopt).ok();
        else
          ok = ok && patch_cursor_cli_config(dir).ok();
      }
      return ok;
    }));
  }
  for (auto& j : jobs) EXPECT_TRUE(j.get());
  auto doc = json::parse(read_text(dir + "/cli-config.json"));
  // Which model ends up selected depends on the scheduling, so just the login is compared. A patch
  // that met a half-written file would have set it aside as corrupt, which the next check would
  // reveal.
  EXPECT_EQ(doc["authInfo"], (json{{"authId", "user-1"}, {"email", "w@x.cn"}}));
  EXPECT_TRUE(corrupt_copies(dir).empty()) << "no edit ever saw a half-written file";
}

TEST(CursorAuthInfo, CredentialPresenceTable) {
  FakeCursor f;
  auto dir = cursor_proxy_dirs().value().agent;
  std::string cfg = dir + "/cli-config.json";
  struct Case {
    const char* what;
    // No value means the file is absent. The fixture has cleared the key variable and no login
    // file exists yet, so these rows rest on the configuration alone.
    std::optional<std::string> file;
    bool yes;
  } cases[] = {
      {"email without authId", R"({"authInfo":{"email":"w@x.cn"}})", true},
      {"authId", R"({"authInfo":{"authId":"u-1"}})", true},
      {"blank authId hides the email", R"({"authInfo":{"authId":"","email":"w@x.cn"}})", false},
      {"authId not a string", R"({"authInfo":{"authId":7,"email":"w@x.cn"}})", false},
      {"authInfo a string", R"({"authInfo":"u-1"})", false},
      {"no authInfo", R"({"version":1})", false},
      {"broken file", "{", false},
      {"missing file", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Removing a file that is not there is no error, so the first row and the missing-file row
    // need no special case.
    fs::remove(cfg);
    if (c.file) write_text(cfg, *c.file);
    // An `authId` decides as soon as it is present, even when blank or a number; the email counts
    // when there is no `authId`, as the first row shows.
    EXPECT_EQ(read_cursor_auth_info(dir), c.yes) << c.what;
  }
  fs::remove(cfg);
  // The configuration is gone by now, so a yes from here on comes from another source.
  f.set("CURSOR_API_KEY", "key");
  EXPECT_TRUE(read_cursor_auth_info(dir)) << "a key in the environment";
  f.set("CURSOR_API_KEY", "   ");
  EXPECT_FALSE(read_cursor_auth_info(dir)) << "a blank variable counts as absent";
  // The variable still holds blanks here, which shows that a blank one lets the search go on to
  // the login file.
  write_text(f.home() + "/.cursor/auth.json", R"({"apiKey":" k "})");
  EXPECT_TRUE(read_cursor_auth_info(dir)) << "a key in the login file";
}

TEST(CursorCredentials, ShellExportTable) {
  struct Case {
    const char* what;
    std::string text;
    // No value means the name was not found with a usable value; an empty assignment is passed
    // over in favour of a later one.
    std::optional<std::string> value;
  } cases[] = {
      {"export with double quotes", "export CURSOR_API_KEY=\"sk-1\"\n", "sk-1"},
      {"single quotes", "export CURSOR_API_KEY='sk-1'\n", "sk-1"},
      {"no quotes, no export", "CURSOR_API_KEY=sk-1", "sk-1"},
      {"leading blanks, several spaces after export, CR LF", "   export    CURSOR_API_KEY=sk-1\r\n", "sk-1"},
      {"commented out", "# export CURSOR_API_KEY=sk-1\n", std::nullopt},
      {"empty first value, later one used", "export CURSOR_API_KEY=\nexport CURSOR_API_KEY=''\nCURSOR_API_KEY=sk-2\n", "sk-2"},
      {"first of two values wins", "CURSOR_API_KEY=sk-1\nCURSOR_API_KEY=sk-2\n", "sk-1"},
      {"longer name does not match", "CURSOR_API_KEY_OLD=sk-0\n", std::nullopt},
      {"trailing comment kept", "CURSOR_API_KEY=sk-1 # mine\n", "sk-1 # mine"},
      {"inner quotes kept", "CURSOR_API_KEY=\"a\"b\"\n", "a\"b"},
      {"mismatched quotes all dropped", "CURSOR_API_KEY='\"sk-1\"'\"\n", "sk-1"},
      {"export followed by a tab", "export\tCURSOR_API_KEY=sk-1\n", std::nullopt},
      {"spaces around =", "CURSOR_API_KEY = sk-1\n", std::nullopt},
      {"lower-case name", "cursor_api_key=sk-1\n", std::nullopt},
      {"last line without line feed", "A=1\nCURSOR_API_KEY=sk-3", "sk-3"},
      {"not UTF-8 anywhere", "X=\xff\nCURSOR_API_KEY=sk-1\n", std::nullopt},
  };
  // Quotes of both kinds are stripped from the two ends without being paired, so '"sk-1"'" gives
  // sk-1, while a quote inside stays: "a"b" gives a"b. The text is not read as a shell would read
  // it: a trailing comment remains part of the value. One invalid byte on another line makes the
  // whole text yield nothing.
  for (const auto& c : cases) EXPECT_EQ(read_shell_export_text(c.text, "CURSOR_API_KEY"), c.value) << c.what;

  TempDir dir;
  write_text(dir.sub("rc"), "export CURSOR_API_KEY=\"from-file\"\n");
  // The file reader adds just the reading to the rules above; a missing file gives the same answer
  // as a missing name.
  EXPECT_EQ(read_shell_export(dir.sub("rc"), "CURSOR_API_KEY"), "from-file");
  EXPECT_EQ(read_shell_export(dir.sub("missing"), "CURSOR_API_KEY"), std::nullopt);
}

TEST(CursorCredentials, PrecedenceAndTheChildEnvironment) {
  FakeCursor f;
  // Takes a new snapshot of the environment per call, so variables and files changed between calls
  // show up. The child starts as a full copy and is then edited in place, with `program` left as
  // the source to read from.
  auto child_of = [] {
    auto program = program_environment();
    runtime::Environment child = program;
    cursor_credentials_env(child, program);
    return child;
  };
  // Nothing anywhere: only the store, as "file".
  auto bare = child_of();
  // With no key found, the name is absent from the child rather than set to an empty string.
  EXPECT_FALSE(bare.contains("CURSOR_API_KEY"));
  EXPECT_EQ(bare.get("AGENT_CLI_CREDENTIAL_STORE"), "file");

  write_text(f.home() + "/.cursor/auth.json", R"({"apiKey":" from-auth "})");
  // The blanks around the key in the file are trimmed.
  EXPECT_EQ(child_of().get("CURSOR_API_KEY"), "from-auth");
  write_text(f.home() + "/.bashrc", "export CURSOR_API_KEY=from-bashrc\nexport AGENT_CLI_CREDENTIAL_STORE=keychain\nCURSOR_AUTH_TOKEN=tok\n");
  // auth.json still holds its key at this point, so the changed answer shows the order of the
  // sources and not a lack of choice.
  EXPECT_EQ(child_of().get("CURSOR_API_KEY"), "from-bashrc") << "a start-up file beats auth.json";
  write_text(f.home() + "/.zshrc", "export CURSOR_API_KEY=from-zshrc\n");
  auto both = child_of();
  EXPECT_EQ(both.get("CURSOR_API_KEY"), "from-zshrc") << ".zshrc is read before .bashrc";
  // The search runs per variable, not per file: .zshrc wins for the key, yet the store it does not
  // mention still comes from .bashrc.
  EXPECT_EQ(both.get("AGENT_CLI_CREDENTIAL_STORE"), "keychain");
  // Its line lacks `export`, but that form is accepted for the key, so it is the source that rules
  // the token out and not the way it is written.
  EXPECT_FALSE(both.contains("CURSOR_AUTH_TOKEN")) << "the token is taken from the environment only";
  // Both start-up files still hold a key, so the environment must beat them, and its value is
  // trimmed as well.
  f.set("CURSOR_API_KEY", " from-env ");
  f.set("CURSOR_AUTH_TOKEN", "t-env");
  auto env = child_of();
  EXPECT_EQ(env.get("CURSOR_API_KEY"), "from-env");
  EXPECT_EQ(env.get("CURSOR_AUTH_TOKEN"), "t-env");

  // A blank variable counts as absent; the child still inherits the blank when nothing is found.
  f.set("CURSOR_API_KEY", "  ");
  fs::remove(f.home() + "/.zshrc");
  fs::remove(f.home() + "/.bashrc");
  fs::remove(f.home() + "/.cursor/auth.json");
  // Nothing is found in the files and nothing overwrites the copied variable, so the child keeps
  // the two blanks untrimmed.
  EXPECT_EQ(child_of().get("CURSOR_API_KEY"), "  ");

  // Proxy variables go in both spellings; NO_PROXY stays.
  f.set("HTTPS_PROXY", "http://p:1");
  f.set("all_proxy", "http://p:2");
  f.set("NO_PROXY", "localhost");
  // One name is set in each spelling and the fixture cleared the rest; the loop still asks for all
  // six, so none may be added either.
  auto proxied = child_of();
  for (const char* k : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    EXPECT_FALSE(proxied.contains(k)) << k;
  EXPECT_EQ(proxied.get("NO_PROXY"), "localhost");

  // Without a home folder the store is still "file".
  f.set("HOME", "");
  f.set("USERPROFILE", std::nullopt);
  // The store's default does not depend on finding a file to read, so it must hold even when no
  // home can be resolved.
  EXPECT_EQ(child_of().get("AGENT_CLI_CREDENTIAL_STORE"), "file");
}

TEST(CursorCredentials, LinksOutOfHomeAreNotFollowed) {
  FakeCursor f;
  TempDir outside;
  // `outside` is a separate temporary folder beyond the fake home; both files there would yield a
  // key if the links to them were followed.
  write_text(outside.sub("profile"), "export CURSOR_API_KEY=planted\n");
  write_text(outside.sub("auth.json"), R"({"apiKey":"planted"})");
  fs::create_symlink(outside.sub("profile"), f.home() + "/.zshrc");
  fs::create_directories(f.home() + "/.cursor");
  fs::create_symlink(outside.sub("auth.json"), f.home() + "/.cursor/auth.json");
  // The fixture cleared the key variable, so the two links are the sole possible sources and no
  // value means both were refused.
  EXPECT_EQ(find_cursor_api_key(), std::nullopt);

  // A link that stays inside home (a dot-files folder) is read.
  write_text(f.home() + "/dotfiles/zshrc", "export CURSOR_API_KEY=mine\n");
  // Removes the link itself and leaves its target alone, which frees the name for the new link.
  fs::remove(f.home() + "/.zshrc");
  fs::create_symlink(f.home() + "/dotfiles/zshrc", f.home() + "/.zshrc");
  // The target decides, not the fact of being a link: refusing links altogether would break a home
  // whose start-up files are linked from a folder inside it.
  EXPECT_EQ(find_cursor_api_key(), "mine");
}

TEST(CursorRecords, AuthErrorAboutAndWriters) {
  // Matching ignores case and finds a phrase inside a longer message, as in "401 UNAUTHORIZED".
  for (const char* yes : {"Authentication Required", "NOT AUTHENTICATED", "401 UNAUTHORIZED", "method CURSOR_LOGIN",
                          "请先登录: Please run 'agent login'"})
    EXPECT_TRUE(is_cursor_auth_error(yes)) << yes;
  // The bare word "authentication" is not enough, so an unrelated failure that mentions it does
  // not ask the user to log in.
  for (const char* no : {"network unreachable", "authentication", "please run agent login", ""})
    EXPECT_FALSE(is_cursor_auth_error(no)) << no;

  struct About {
    const char* what;
    const char* output;
    // A row without a version expects the parser to return nothing at all: a blank, missing or
    // non-text version invalidates the output even if the status is good. Status and latest
    // version are optional, and null or blanks there count as absent.
    std::optional<std::string> version, status, latest;
  } abouts[] = {
      {"banner and hint", "Cursor Agent v1\n{\"cliVersion\":\" 1.2 \",\"latestStatus\":\"up_to_date\",\"latestVersion\":\"1.2\"}\nhint\n",
       "1.2", "up_to_date", "1.2"},
      {"status null, latest blank", R"({"cliVersion":"1.2","latestStatus":null,"latestVersion":"  "})", "1.2", std::nullopt,
       std::nullopt},
      {"version a number", R"({"cliVersion":1.2})", std::nullopt, std::nullopt, std::nullopt},
      {"version blank", R"({"cliVersion":" "})", std::nullopt, std::nullopt, std::nullopt},
      {"version missing", R"({"latestStatus":"up_to_date"})", std::nullopt, std::nullopt, std::nullopt},
      {"two objects", "{\"cliVersion\":\"1\"} {\"cliVersion\":\"2\"}", std::nullopt, std::nullopt, std::nullopt},
      {"no brace", "agent 1.2", std::nullopt, std::nullopt, std::nullopt},
      {"closing before opening", "} {", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& a : abouts) {
    // Other text may stand around the object, as with the banner and hint of the first row, but
    // two objects side by side are refused, and so is a closing brace ahead of the opening one.
    auto info = parse_cursor_about(a.output);
    EXPECT_EQ(info.has_value(), a.version.has_value()) << a.what;
    // Rows that expect nothing end here; going on would dereference an empty optional.
    if (!info || !a.version) continue;
    EXPECT_EQ(info->version, *a.version) << a.what;
    EXPECT_EQ(info->latest_status, a.status) << a.what;
    EXPECT_EQ(info->latest_version, a.latest) << a.what;
  }

  // The path stays one argument, blank and non-ASCII letters included, with no quotes added: the
  // list is handed over as arguments, not as a shell line.
  auto args = cursor_trust_args("/home/w/小说 工作区");
  EXPECT_EQ(args, (std::vector<std::string>{"--trust", "--workspace", "/home/w/小说 工作区", "--mode", "ask", "--output-format",
                                            "text", "-p", "ok"}));

  // Comparing the dumped text pins the key order, which is not alphabetical, and requires absent
  // values to appear as null instead of being left out.
  EXPECT_EQ(cursor_proxy_status_json({false, "http://127.0.0.1:8765", true, std::nullopt}).dump(),
            R"({"healthy":false,"base_url":"http://127.0.0.1:8765","managed":true,"error":null})");
  // Default-built records must already be complete answers, with each key present.
  EXPECT_EQ(cursor_cli_detect_json({}).dump(), R"({"installed":false,"version":null,"path":null,"model":null,"error":null})");
  EXPECT_EQ(cursor_cli_about_json({}).dump(),
            R"({"installed":false,"version":null,"latest_status":null,"latest_version":null,"path":null,"error":null})");
  EXPECT_EQ(cursor_cli_update_json({}).dump(), R"({"ok":false,"version":null,"output":"","error":null})");
  // The output holds a quote, a backslash and a line feed, and each must come out escaped.
  EXPECT_EQ(cursor_cli_update_json({true, "1", "a\"\\\n", "e"}).dump(), R"({"ok":true,"version":"1","output":"a\"\\\n","error":"e"})");
}

TEST(CursorLauncher, WrittenPairRunsTheBakedAgent) {
  FakeCursor f;
  auto dir = cursor_proxy_dirs().value().agent;
  // A real agent whose path holds blanks, non-ASCII letters, a backslash, a backtick and "${".
  std::string odd = f.agents.dir.sub("agent bin/小说 `x` ${y} a\\b");
  write_text(odd + "/agent", "#!/bin/sh\nprintf '%s|' \"$@\"\n", true);
  auto launcher = write_cursor_agent_launcher(dir, odd + "/agent");
  ASSERT_TRUE(launcher.ok()) << launcher.error();
  EXPECT_EQ(launcher.value(), dir + "/kavi-cursor-agent");
  // The shell half looks for the script beside itself through `$0`, so the two files must stay in
  // one folder. The quoted "$@" passes arguments with blanks through unsplit.
  EXPECT_EQ(read_text(launcher.value()), "#!/bin/sh\nexec node \"$(dirname \"$0\")/kavi-cursor-agent.cjs\" \"$@\"\n");
  EXPECT_EQ(mode_of(launcher.value()), 0700u);
  EXPECT_EQ(mode_of(dir + "/kavi-cursor-agent.cjs"), 0700u);

  // The script on disk is the program's copy of the source, with CR LF lines and the path baked.
  auto source = read_text(fakes_dir() + "/../../src/commands/cursor_cli/kavi-cursor-agent.cjs");
  ASSERT_FALSE(source.empty());
  // Rebuilds the expected script from the source: a carriage return goes in before each line feed,
  // then the marker gives way to the baked path. The marker is replaced once, and the last search
  // makes sure no second one remains.
  std::string expected;
  for (char c : source) {
    if (c == '\n') expected += '\r';
    expected += c;
  }
  auto at = expected.find("__KAVI_BAKED_AGENT__");
  // Without the marker, `replace` would be given a position past the end and throw, so the test
  // stops here first.
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, std::string("__KAVI_BAKED_AGENT__").size(), baked_agent_value(odd + "/agent"));
  EXPECT_EQ(read_text(dir + "/kavi-cursor-agent.cjs"), expected)
      << "launcher_script.inc is stale: run node src/commands/cursor_cli/gen_launcher_inc.mjs";
  EXPECT_EQ(expected.find("__KAVI_BAKED_AGENT__"), std::string::npos);

  // Run through the launcher with a pinned model: the baked path comes back intact.
  write_text(dir + "/kavi-acp-model", " gpt-5.5 ");
  runtime::Command cmd;
  cmd.program = launcher.value();
  cmd.args = {"--workspace", "W", "acp", "--mode", "ask"};
  // PATH is the only variable passed on; the launcher needs it to find `node` and `dirname`.
  // Neither the agent's path nor the model can therefore come from the environment: they must come
  // from the files.
  cmd.env = runtime::Environment::from_entries({"PATH=" + *program_environment().get("PATH")});
  auto run = runtime::run_captured(cmd, std::chrono::seconds(20));
  ASSERT_EQ(run.code, 0) << run.err;
  // The pinned model is trimmed and inserted directly after "acp"; the other arguments keep their
  // order. The output also proves that the odd path led to the right program.
  EXPECT_EQ(run.out, "--workspace|W|acp|--model|gpt-5.5|--mode|ask|");

  // Overwrites the same pair, so `cmd` needs no change for the second run. With no agent given, an
  // empty string is baked in.
  auto empty = write_cursor_agent_launcher(dir, std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_NE(read_text(dir + "/kavi-cursor-agent.cjs").find("String.raw`\"\"`"), std::string::npos);
  auto none = runtime::run_captured(cmd, std::chrono::seconds(20));
  // An empty baked path has to end in a clear message and exit code 1, not in an attempt to run
  // something.
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "KAVI cursor agent wrapper: no real agent path\n");

  // The error names the .cjs file although both files would go into the missing folder, so the
  // script is attempted before the shell half.
  auto missing = write_cursor_agent_launcher(f.agents.dir.sub("no-such-folder"), std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("Failed to write " + f.agents.dir.sub("no-such-folder") + "/kavi-cursor-agent.cjs: ", 0), 0u)
      << missing.error();
}

TEST(CursorLauncher, CmdWrapperRule) {
  // The last part of the path decides, split at either kind of slash and compared without regard
  // to case: "cmd" and "cmd.exe" need no wrapper. The whole name has to match, so "npx.cmd" and
  // "cmd.exe.bak" are wrapped, as are an empty string and a path ending in a slash, which leave no
  // name to compare.
  struct Case {
    const char* program;
    bool wrap;
  } cases[] = {{"C:\\Windows\\System32\\cmd.exe", false}, {"CMD.EXE", false}, {"/usr/bin/Cmd", false},
               {"C:\\nodejs\\npx.cmd", true},           {"/usr/bin/npx", true}, {"", true},
               {"C:\\dir\\", true},                     {"cmd.exe.bak", true}};
  for (const auto& c : cases) EXPECT_EQ(needs_cmd_wrapper(c.program), c.wrap) << c.program;
}
