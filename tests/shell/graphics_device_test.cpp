/*
 * Checks the choice between hardware and software drawing against made-up device folders, so the
 * result does not depend on the machine's own graphics. Each case fills a temporary folder with
 * empty files named like device nodes, asks for the verdict and removes the folder. Since these
 * are ordinary files, the decision can rest only on names and places, not on opening a device.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "shell/graphics_device.hpp"

namespace fs = std::filesystem;

namespace {

struct Case {
  const char* what;
  std::vector<std::string> nodes;  // made under a fake /dev
  // nullptr stands for a variable that is not set; empty, "0" and "false" must give the same
  // verdict as that.
  const char* always_software;
  bool expected;
};

TEST(GraphicsDevice, HardwareGlOnlyWithARenderNodeOrNvidiaDevice) {
  // A render node needs digits after "renderD" and must sit in dri/, so "renderDx1" and a
  // top-level "renderD128" do not count.
  const std::vector<Case> cases = {
      {"no /dev/dri at all (a virtual X server, a container)", {}, nullptr, false},
      {"a DRM render node", {"dri/card0", "dri/renderD128"}, nullptr, true},
      {"a display node without a render node", {"dri/card0"}, nullptr, false},
      {"a render node by another name", {"dri/renderD", "dri/renderDx1", "renderD128"}, nullptr, false},
      {"NVIDIA's own device", {"nvidia0", "nvidiactl"}, nullptr, true},
      {"only NVIDIA's control device", {"nvidiactl", "nvidia-modeset"}, nullptr, false},
      {"Mesa asked for software", {"dri/renderD128"}, "1", false},
      {"Mesa asked for software by word", {"dri/renderD128"}, "true", false},
      {"software request switched off", {"dri/renderD128"}, "0", true},
      {"software request switched off by word", {"dri/renderD128"}, "false", true},
      {"software request empty", {"dri/renderD128"}, "", true},
  };
  for (const Case& c : cases) {
    fs::path dev = fs::temp_directory_path() / ("kavi-dev-" + std::to_string(::getpid()));
    // Clears what an interrupted run with the same process id may have left, since one stray node
    // would change the verdict.
    fs::remove_all(dev);
    fs::create_directories(dev);
    for (const auto& n : c.nodes) {
      // Nodes such as "dri/card0" need their subfolder first; without it the stream would fail
      // silently and no file would appear.
      fs::create_directories((dev / n).parent_path());
      std::ofstream(dev / n) << "";
    }
    EXPECT_EQ(kavi::shell::hardware_gl_possible(dev.string(), c.always_software), c.expected) << c.what;
    fs::remove_all(dev);
  }
}

TEST(GraphicsDevice, MissingDeviceFolderMeansSoftware) {
  // A folder that cannot be listed must give false, not throw.
  EXPECT_FALSE(kavi::shell::hardware_gl_possible("/nonexistent/kavi-dev", nullptr));
}

}  // namespace
