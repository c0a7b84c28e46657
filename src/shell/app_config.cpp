#include "shell/app_config.hpp"

#include <algorithm>
#include <cmath>

#include "shell/assets.hpp"
#include "shell/csp.hpp"

namespace kavi::shell {

AppContext build_app_context() {
  AppContext ctx;
  ctx.window.title = ctx.app.name;
  ctx.start_url = std::string(kAppOrigin) + "/" + ctx.window.url;
  // Local files of the open project come through the app scheme's file route (kavi://asset).
  ctx.csp = content_security_policy(shell::script_hashes(), std::string(kAssetOrigin));
  ctx.icon = window_icon_pixels();
  return ctx;
}

IconPixels window_icon_pixels() {
  // A rounded ink-green tile with a pale page on it, drawn rather than shipped as a file.
  IconPixels px{};
  auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    auto* p = &px[static_cast<std::size_t>((y * kIconSize + x) * 4)];
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
  };
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      double cx = std::max({0.0, 2.5 - x, x - 12.5}), cy = std::max({0.0, 2.5 - y, y - 12.5});
      bool inside = std::hypot(cx, cy) <= 3.0;
      if (!inside) continue;
      bool page = x >= 4 && x <= 11 && y >= 3 && y <= 12;
      bool line = page && x >= 5 && x <= 10 && (y == 5 || y == 7 || y == 9);
      if (line)
        put(x, y, 0x34, 0x48, 0x3b, 0xff);
      else if (page)
        put(x, y, 0xf4, 0xf1, 0xe8, 0xff);
      else
        put(x, y, 0x34, 0x48, 0x3b, 0xff);
    }
  }
  return px;
}

std::optional<std::string> app_data_dir_for(const char* xdg_data_home, const char* home,
                                            const std::string& identifier) {
  // A relative XDG_DATA_HOME is invalid and is ignored.
  if (xdg_data_home && xdg_data_home[0] == '/') return std::string(xdg_data_home) + "/" + identifier;
  if (home && home[0] == '/') return std::string(home) + "/.local/share/" + identifier;
  return std::nullopt;
}

}  // namespace kavi::shell
