/*
 * Checks what the shell hands its window at start-up: fixed identity and geometry, a script policy
 * built from the embedded assets, a generated icon and a per-user data folder. The first two tests
 * each build a fresh context, and the policy test compares it with the hash list the asset table
 * reports. The icon and folder tests call plain functions, with the folder's environment values
 * passed as arguments, so nothing here depends on the real environment.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "shell/app_config.hpp"
#include "shell/assets.hpp"

namespace {

TEST(AppConfig, TheOneWindow) {
  auto ctx = kavi::shell::build_app_context();
  EXPECT_EQ(ctx.app.identifier, "com.tarnwick.writer");
  EXPECT_EQ(ctx.app.name, "澜笺AI写作");
  EXPECT_EQ(ctx.app.version, "4.0.4");
  EXPECT_EQ(ctx.window.label, "main");
  EXPECT_EQ(ctx.window.title, "澜笺AI写作");
  EXPECT_EQ(ctx.window.width, 1200);
  EXPECT_EQ(ctx.window.height, 800);
  EXPECT_EQ(ctx.window.min_width, 1100);
  EXPECT_EQ(ctx.window.min_height, 700);
  EXPECT_FALSE(ctx.window.center);
  EXPECT_TRUE(ctx.window.decorations);
  EXPECT_EQ(ctx.start_url, "kavi://app/index.html");
}

TEST(AppConfig, PolicyCarriesEveryScriptHash) {
  auto ctx = kavi::shell::build_app_context();
  EXPECT_TRUE(ctx.csp.starts_with("default-src 'self'; connect-src 'self' https: http:; img-src 'self' asset:"))
      << ctx.csp;
  auto hashes = kavi::shell::script_hashes();
  ASSERT_FALSE(hashes.empty());
  // substr throws when find gives npos, so a policy without script-src fails here. The cut runs to
  // the end of the policy, so the later search for "unsafe" covers the directives after it too.
  auto script_src = ctx.csp.substr(ctx.csp.find("script-src"));
  for (const auto& h : hashes) EXPECT_NE(script_src.find(h), std::string::npos) << h;
  EXPECT_EQ(script_src.find("unsafe"), std::string::npos);
}

TEST(AppConfig, IconIsOpaqueInsideAndTransparentAtTheCorners) {
  auto px = kavi::shell::window_icon_pixels();
  // 16 × 16 pixels of 4 bytes each.
  ASSERT_EQ(px.size(), 1024u);
  // Rows come first and alpha is the fourth byte: (8, 8) reads (8 * 16 + 8) * 4 + 3 = 547.
  auto alpha = [&](int x, int y) { return px[static_cast<std::size_t>((y * 16 + x) * 4 + 3)]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(15, 15), 0);
  EXPECT_EQ(alpha(8, 8), 0xff);
  EXPECT_EQ(alpha(0, 8), 0xff);
}

TEST(AppConfig, DataFolderFollowsXdg) {
  const std::string id = "com.tarnwick.writer";
  EXPECT_EQ(kavi::shell::app_data_dir_for("/x/data", "/home/a", id), "/x/data/com.tarnwick.writer");
  EXPECT_EQ(kavi::shell::app_data_dir_for(nullptr, "/home/a", id), "/home/a/.local/share/com.tarnwick.writer");
  EXPECT_EQ(kavi::shell::app_data_dir_for("", "/home/a", id), "/home/a/.local/share/com.tarnwick.writer");
  // A relative XDG value counts as unset, while a relative home leaves no folder at all.
  EXPECT_EQ(kavi::shell::app_data_dir_for("relative", "/home/a", id), "/home/a/.local/share/com.tarnwick.writer");
  EXPECT_EQ(kavi::shell::app_data_dir_for(nullptr, nullptr, id), std::nullopt);
  EXPECT_EQ(kavi::shell::app_data_dir_for(nullptr, "relative", id), std::nullopt);
}

}  // namespace
