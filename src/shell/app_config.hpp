// The application's fixed configuration: identity, the one window, where the window's pages come
// from and the policy they are served with. Built once at start-up from literals.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_data_dir.hpp"

namespace kavi::shell {

struct AppInfo {
  std::string identifier = platform::kAppIdentifier;
  std::string name = "澜笺AI写作";
  std::string version = "4.0.4";
  std::string description = "KAVI - AI writing system for long-form novels";
  std::string package = "kavi";
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 1200;
  int height = 800;
  int min_width = 1100;
  int min_height = 700;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = true;
  bool zoom_hotkeys = false;
};

// The window's pages are served under this scheme and host: "kavi://app/index.html".
inline constexpr std::string_view kAppScheme = "kavi";
// The host of the app scheme that serves files of the open project (the file route).
inline constexpr std::string_view kAssetOrigin = "kavi://asset";
inline constexpr std::string_view kAppOrigin = "kavi://app";

// The default window icon: 16×16 pixels, four bytes (RGBA) each.
inline constexpr int kIconSize = 16;
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

struct AppContext {
  AppInfo app;
  WindowConfig window;
  std::string start_url;  // the window's first page, under our scheme
  std::string csp;        // the policy every page of ours is served with
  IconPixels icon{};
};

// Builds the context from the literals and the embedded front end's script hashes.
AppContext build_app_context();

IconPixels window_icon_pixels();

// The per-user application data folder: $XDG_DATA_HOME/<identifier>, $XDG_DATA_HOME defaulting
// to ~/.local/share. Nothing when neither XDG_DATA_HOME nor HOME gives an absolute path.
std::optional<std::string> app_data_dir_for(const char* xdg_data_home, const char* home,
                                            const std::string& identifier);

}  // namespace kavi::shell
