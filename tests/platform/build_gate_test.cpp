/*
 * Checks the gate that lets the program start only on a new enough Windows build. It returns the
 * exit code and, on refusal, reports through a message box callback and standard error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/build_gate.hpp"

namespace {

// No build number stands for one that could not be found out; exit code 0 lets the program go on.
struct GateCase {
  std::optional<std::uint32_t> build;
  int exit_code;
};

TEST(BuildGate, RefusesOldOrUnknownBuildsWithTheMessageBox) {
  // 19041 is the lowest build let through and 19040 the highest refused. An unknown build is
  // refused like an old one.
  const std::vector<GateCase> cases = {
      {19040, 1}, {std::nullopt, 1}, {0, 1}, {19041, 0}, {22000, 0}, {26100, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> shown;
    testing::internal::CaptureStderr();
    int code = kavi::platform::run_build_gate(c.build, [&](const std::string& t, const std::string& cap) { shown.emplace_back(t, cap); });
    std::string err = testing::internal::GetCapturedStderr();
    SCOPED_TRACE(c.build ? std::to_string(*c.build) : "unknown");
    EXPECT_EQ(code, c.exit_code);
    if (c.exit_code == 0) {
      EXPECT_TRUE(shown.empty());
      EXPECT_EQ(err, "");
    } else {
      // Stops here if nothing was shown, since the next lines read the first entry.
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].first, "澜笺AI写作需要 Windows 10 2004 (20H1) 或更高版本。");
      EXPECT_EQ(shown[0].second, "澜笺AI写作");
      EXPECT_EQ(err, "澜笺AI写作需要 Windows 10 2004 (20H1) 或更高版本。\n");
    }
  }
}

TEST(BuildGate, StderrLineIsWrittenEvenWithoutAMessageBox) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(kavi::platform::run_build_gate(19040, nullptr), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("20H1"), std::string::npos);
}

TEST(BuildGate, ThisPlatformAlwaysPasses) {
  // Uses the number of the system the test runs on, not a made-up one.
  EXPECT_TRUE(kavi::platform::build_supported(kavi::platform::platform_build_number()));
}

}  // namespace
