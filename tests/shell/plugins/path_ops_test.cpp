/*
 * Checks that directory code 21 resolves to the home folder: from HOME when it is set, otherwise
 * from the user's password database entry, while the other codes tried are refused. The cases
 * change the process-wide HOME, so the fixture saves it beforehand and restores it even after a
 * failed assertion.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/ipc_harness.hpp"

namespace {

using kavi::testing::call;

// Puts HOME back as it was after each case.
class HomeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  void TearDown() override {
    if (saved_) setenv("HOME", saved_->c_str(), 1);
    else unsetenv("HOME");
  }
  // No value means HOME was unset, which differs from HOME set to an empty string; TearDown then
  // unsets it again.
  std::optional<std::string> saved_;
};

TEST_F(HomeFolder, AnswersHomeFromTheEnvironment) {
  setenv("HOME", "/home/writer", 1);
  auto a = call("plugin:path|resolve_directory", {{"directory", 21}});
  ASSERT_TRUE(a.ok) << a.message();
  EXPECT_EQ(a.value, "/home/writer");
}

TEST_F(HomeFolder, FallsBackToThePasswordDatabaseWithoutHome) {
  unsetenv("HOME");
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  auto a = call("plugin:path|resolve_directory", {{"directory", 21}});
  ASSERT_TRUE(a.ok) << a.message();
  EXPECT_EQ(a.value, std::string(pw->pw_dir));
}

TEST_F(HomeFolder, OtherDirectoriesAreRefused) {
  for (int dir : {1, 6, 20, 22}) {
    auto a = call("plugin:path|resolve_directory", {{"directory", dir}});
    EXPECT_FALSE(a.ok) << dir;
    EXPECT_EQ(a.message(), "unknown path") << dir;
  }
  EXPECT_FALSE(call("plugin:path|resolve_directory", {{"directory", "home"}}).ok);
}

}  // namespace
