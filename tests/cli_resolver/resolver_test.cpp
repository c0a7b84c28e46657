#include <gtest/gtest.h>

#include "support/agent_fixture.hpp"
#include "cli_resolver/cli_resolver.hpp"
#include "cli_resolver/redact.hpp"
#include "proxy/proxy_value.hpp"

using namespace kavi;
using namespace kavi::testing;

namespace {
const std::vector<std::string> kClaude = {"claude.cmd", "claude.exe"};
}

TEST(Resolver, PathOrderRules) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // folder/name, "x" executable or "-" not
    std::string path;                                        // ':'-joined folder names, "" = empty entry
    std::string want;                                        // folder/name, or "" for not found
  } cases[] = {
      {"first folder in PATH order wins", {{"a/claude", "x"}, {"b/claude", "x"}}, "a:b", "a/claude"},
      {"a file without an execute bit does not count", {{"a/claude", "-"}, {"b/claude", "x"}}, "a:b", "b/claude"},
      {"a folder named like the program does not count", {{"a/claude/inner", "x"}, {"b/claude", "x"}}, "a:b",
       "b/claude"},
      {"a launcher candidate anywhere beats the bare name", {{"a/claude", "x"}, {"b/claude.cmd", "x"}}, "a:b",
       "b/claude.cmd"},
      {"the candidates keep their order", {{"a/claude.exe", "x"}, {"b/claude.cmd", "x"}}, "a:b", "b/claude.cmd"},
      {"nothing executable anywhere", {{"a/claude", "-"}}, "a:b", ""},
      {"empty entries are skipped", {{"a/claude", "x"}}, ":a", "a/claude"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EnvGuard env;
    for (const auto& [rel, mode] : c.files) write_text(dir.sub(rel), "#!/bin/sh\n", mode == "x");
    std::string path;
    std::string entries = c.path;
    std::size_t start = 0;
    while (true) {
      auto colon = entries.find(':', start);
      std::string e = entries.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!path.empty() || start > 0) path += ":";
      path += e.empty() ? "" : dir.sub(e);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    env.set("PATH", path);
    cli_resolver::cli_path_cache().clear();
    auto r = cli_resolver::find_cli_on_path("claude", kClaude);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), "`claude` not found on PATH") << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(r.value(), dir.sub(c.want)) << c.what;
    }
  }
}

TEST(Resolver, RelativeAndWorkingFolderEntriesNeverRunAPlantedProgram) {
  TempDir dir;
  EnvGuard env;
  write_text(dir.sub("claude"), "#!/bin/sh\n", true);
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const char* path : {"", ":", ".", "./", "sub:."}) {
    env.set("PATH", std::string(path));
    auto r = cli_resolver::find_cli_on_path("claude", kClaude);
    EXPECT_FALSE(r) << "PATH=\"" << path << "\" found " << (r ? r.value() : "");
  }
  env.set("PATH", std::nullopt);
  EXPECT_FALSE(cli_resolver::find_cli_on_path("claude", kClaude));
  std::filesystem::current_path(old);
}

TEST(Resolver, ALinkToAnExecutableCounts) {
  TempDir dir;
  EnvGuard env;
  write_text(dir.sub("real/agent-binary"), "#!/bin/sh\n", true);
  std::filesystem::create_directories(dir.sub("bin"));
  std::filesystem::create_symlink(dir.sub("real/agent-binary"), dir.sub("bin/codex"));
  std::filesystem::create_symlink(dir.sub("real/missing"), dir.sub("bin/claude"));  // dangling
  env.set("PATH", dir.sub("bin"));
  auto codex = cli_resolver::find_cli_on_path("codex", {"codex.cmd", "codex.exe"});
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex.value(), dir.sub("bin/codex"));
  EXPECT_FALSE(cli_resolver::find_cli_on_path("claude", kClaude));
}

TEST(Resolver, CacheIsDroppedWhenTheProgramDisappearsAndFailuresAreNotKept) {
  TempDir dir;
  EnvGuard env;
  cli_resolver::cli_path_cache().clear();
  write_text(dir.sub("a/claude"), "#!/bin/sh\n", true);
  env.set("PATH", dir.sub("a") + ":" + dir.sub("b"));
  auto first = cli_resolver::resolve_cli_command("claude", kClaude);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.value(), dir.sub("a/claude"));

  // A hit answers the remembered path without searching: a newer file elsewhere is not seen.
  write_text(dir.sub("b/claude.cmd"), "#!/bin/sh\n", true);
  EXPECT_EQ(cli_resolver::resolve_cli_command("claude", kClaude).value(), dir.sub("a/claude"));

  // Uninstalled: the entry goes and the search runs again.
  std::filesystem::remove(dir.sub("a/claude"));
  EXPECT_EQ(cli_resolver::resolve_cli_command("claude", kClaude).value(), dir.sub("b/claude.cmd"));

  std::filesystem::remove(dir.sub("b/claude.cmd"));
  auto missing = cli_resolver::resolve_cli_command("claude", kClaude);
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.error(), "`claude` not found on PATH");
  EXPECT_FALSE(cli_resolver::cli_path_cache().lookup("claude").has_value());

  // Installed later: found at the next call.
  write_text(dir.sub("a/claude"), "#!/bin/sh\n", true);
  EXPECT_TRUE(cli_resolver::resolve_cli_command("claude", kClaude));
}

TEST(ChildEnvironment, HomeFallsBackToUserProfile) {
  struct Case {
    std::optional<std::string> home, profile, want;
  } cases[] = {
      {"/home/a", "/profile", "/home/a"},
      {std::nullopt, "/profile", "/profile"},
      {"", "/profile", "/profile"},
      {"", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    runtime::Environment env;
    if (c.home) env.set("HOME", *c.home);
    if (c.profile) env.set("USERPROFILE", *c.profile);
    EXPECT_EQ(cli_resolver::home_dir(env), c.want);
    cli_resolver::cli_child_env(env);
    // The child always sees HOME when there is a home folder at all.
    if (c.want) {
      EXPECT_EQ(env.get("HOME"), c.want);
    }
  }
}

TEST(ChildEnvironment, ProxyVariablesFollowTheUpperThenLowerRule) {
  using Vars = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    Vars source;
    Vars want;  // the eight spellings that are present afterwards
  } cases[] = {
      {"only the lower-case https spelling", {{"https_proxy", "http://p:1"}},
       {{"HTTPS_PROXY", "http://p:1"}, {"https_proxy", "http://p:1"}}},
      {"a blank upper-case value does not fall back", {{"HTTP_PROXY", " "}, {"http_proxy", "http://p:1"}}, {}},
      {"an empty upper-case value does not fall back", {{"HTTP_PROXY", ""}, {"http_proxy", "http://p:1"}}, {}},
      {"upper case wins and is passed untrimmed",
       {{"ALL_PROXY", " http://a:1 "}, {"all_proxy", "http://b:2"}},
       {{"ALL_PROXY", " http://a:1 "}, {"all_proxy", " http://a:1 "}}},
      {"no proxy at all", {}, {}},
      {"a value that is not UTF-8 counts as unset", {{"NO_PROXY", "\xff"}, {"no_proxy", "localhost"}},
       {{"NO_PROXY", "localhost"}, {"no_proxy", "localhost"}}},
  };
  for (const auto& c : cases) {
    runtime::Environment env;
    // Stale values in the child's starting environment never survive.
    for (const char* k : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                          "NO_PROXY", "no_proxy"})
      env.set(k, "http://stale:9");
    cli_resolver::apply_proxy_vars(env, [&](const std::string& k) -> std::optional<std::string> {
      auto it = c.source.find(k);
      if (it == c.source.end()) return std::nullopt;
      return it->second;
    });
    Vars got;
    for (const auto& [k, v] : env.vars()) got[k] = v;
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(ChildEnvironment, TheChildGetsTheProgramsCurrentProxySetting) {
  EnvGuard env;
  env.set("HTTP_PROXY", "http://from-the-shell:1");  // not what the user chose in the settings
  proxy::set_current_proxy(proxy::ProxyValue{"http://user:pw@proxy:8080", "localhost,127.0.0.0/8"});
  auto with = cli_resolver::agent_environment();
  proxy::set_current_proxy(std::nullopt);
  auto without = cli_resolver::agent_environment();
  for (const char* k : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    EXPECT_EQ(with.get(k), "http://user:pw@proxy:8080") << k;
    EXPECT_FALSE(without.contains(k)) << k;
  }
  EXPECT_EQ(with.get("no_proxy"), "localhost,127.0.0.0/8");
  EXPECT_FALSE(without.contains("NO_PROXY"));
}

TEST(ChildEnvironment, SetBothCases) {
  runtime::Environment env;
  cli_resolver::set_env_both_cases(env, "HTTP_PROXY", "http://x:1");
  EXPECT_EQ(env.get("http_proxy"), "http://x:1");
  cli_resolver::set_env_both_cases(env, "HTTP_PROXY", "");
  EXPECT_FALSE(env.contains("HTTP_PROXY"));
  EXPECT_FALSE(env.contains("http_proxy"));
}

TEST(Redaction, LogLinesHideCredentialsAndQueryStrings) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Authorization: Bearer abc", "[敏感内容已隐藏]"},
      {"using key sk-proj-123", "[敏感内容已隐藏]"},
      {"OPENAI_API_KEY missing", "[敏感内容已隐藏]"},
      {"refresh Token expired", "[敏感内容已隐藏]"},
      {"GET https://h.example/v1/models?key=abc&x=1 failed", "GET https://h.example/v1/models?[敏感内容已隐藏] failed"},
      {"see http://a/b and https://c/d?q=1", "see http://a/b and https://c/d?[敏感内容已隐藏]"},
      {"plain warning: retrying", "plain warning: retrying"},
      {"what? no address here?", "what? no address here?"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_resolver::redact_log_line(c.in), c.out) << c.in;
}

TEST(Redaction, SummaryKeepsEightTrimmedLinesCutTo500Characters) {
  EXPECT_EQ(cli_resolver::summarize_stderr_lines("Authorization: Bearer x\r\n\n  W  \n"), "[敏感内容已隐藏] | W");
  EXPECT_EQ(cli_resolver::summarize_stderr_lines(" \n\r\n"), std::nullopt);
  std::string many;
  for (int i = 1; i <= 20; ++i) many += (i == 2 ? std::string(700, 'y') : "l" + std::to_string(i)) + "\n";
  EXPECT_EQ(*cli_resolver::summarize_stderr_lines(many),
            "l1 | " + std::string(500, 'y') + " | l3 | l4 | l5 | l6 | l7 | l8");
  // Characters, not bytes.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "字";
  std::string cut;
  for (int i = 0; i < 500; ++i) cut += "字";
  EXPECT_EQ(*cli_resolver::summarize_stderr_lines(wide), cut);
}
