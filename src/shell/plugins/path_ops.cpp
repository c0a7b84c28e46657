// The path plugin's directory lookup, as far as the page needs it: the user's home folder, where
// the bookshelf proposes its default novel folder on Linux.
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "cli_resolver/cli_resolver.hpp"
#include "lib/command_table.hpp"

namespace {

// The number the page's path plugin gives the home folder among its base directories.
constexpr std::int64_t kHomeDirectory = 21;

std::string home_folder() {
  if (auto home = kavi::cli_resolver::home_dir()) return *home;
  // No HOME in the environment (a service start, for instance): the password database knows it.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  throw kavi::CommandError("unknown path");
}

}  // namespace

KAVI_PLUGIN_OPS(path_plugin_ops) {
  using kavi::Mode;
  return {
      kavi::command("plugin:path|resolve_directory", Mode::I, kavi::unguarded(), {"directory"},
                    [](const kavi::Ctx&, std::int64_t directory) -> std::string {
                      if (directory != kHomeDirectory) throw kavi::CommandError("unknown path");
                      return home_folder();
                    }),
  };
}
