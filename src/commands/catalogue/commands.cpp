// The project catalogue's two commands: a project's (or one folder's) rows, and what changed
// since a version. Both may open the project (a scan), so they run on the blocking pool.
#include "commands/catalogue/catalogues.hpp"
#include "commands/catalogue/inputs.hpp"
#include "lib/command_table.hpp"

namespace {

using kavi::Ctx;
using kavi::Mode;
using kavi::catalogue::Since;
namespace cat = kavi::catalogue;

kavi::RawJson answer(kavi::Result<kavi::RawJson> r) {
  if (!r) throw kavi::CommandError(r.error());
  return std::move(r.value());
}

}  // namespace

KAVI_COMMANDS(catalogue_commands) {
  return {
      kavi::command("catalogue_snapshot", Mode::B, kavi::guarded(), {"projectPath", "folder"},
                    [](const Ctx&, std::string project, std::optional<std::string> folder) {
                      return answer(cat::shared_catalogues()->snapshot(project, folder.value_or("")));
                    }),
      kavi::command("catalogue_changes", Mode::B, kavi::guarded(), {"projectPath", "since"},
                    [](const Ctx&, std::string project, Since since) {
                      return answer(cat::shared_catalogues()->changes(project, since.value));
                    }),
  };
}
