// The updater's build settings, compiled into this one file (see CMakeLists.txt).
#include <sys/utsname.h>

#include "shell/plugins/updater.hpp"

#ifndef KAVI_UPDATER_ENDPOINT
#define KAVI_UPDATER_ENDPOINT ""
#endif
#ifndef KAVI_UPDATER_PUBKEY
#define KAVI_UPDATER_PUBKEY ""
#endif

namespace kavi::plugins {

UpdaterConfig built_in_updater_config() {
  UpdaterConfig c;
  c.endpoint = KAVI_UPDATER_ENDPOINT;
  c.pubkey = KAVI_UPDATER_PUBKEY;
  c.current_version = "4.0.4";
  utsname u{};
  std::string arch = ::uname(&u) == 0 ? u.machine : "x86_64";
  c.platform = "linux-" + arch;
  return c;
}

}  // namespace kavi::plugins
