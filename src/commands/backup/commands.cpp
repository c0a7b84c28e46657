// The four backup and export commands. Export and restore read and write whole project trees,
// so they run on the blocking pool rather than holding a worker for minutes.
#include "commands/backup/export.hpp"
#include "commands/backup/export_file.hpp"
#include "commands/backup/manifest.hpp"
#include "commands/backup/restore.hpp"
#include "lib/command_table.hpp"

namespace {

using kavi::Ctx;
using kavi::Mode;
namespace backup = kavi::backup;

}  // namespace

KAVI_COMMANDS(backup_commands) {
  return {
      kavi::command("export_backup", Mode::B, kavi::guarded(), {"params"},
                    [](const Ctx&, backup::ExportParams params) { return backup::to_json(backup::run_export_backup(params)); }),
      kavi::command("import_backup", Mode::B, kavi::guarded(), {"params"},
                    [](const Ctx&, backup::ImportParams params) { return backup::to_json(backup::run_import_backup(params)); }),
      kavi::command("read_backup_manifest", Mode::A, kavi::guarded(), {"zipPath"},
                    [](const Ctx&, std::string zip_path) { return backup::to_json(backup::read_backup_manifest(zip_path)); }),
      kavi::command("write_export_file", Mode::B, kavi::guarded(), {"path", "contentsBase64"},
                    [](const Ctx&, std::string path, kavi::BinaryArg contents) {
                      // A bridge that carries a binary body sends the document's bytes raw.
                      if (contents.raw)
                        backup::write_export_bytes(path, *contents.raw);
                      else
                        backup::decode_export_data(path, contents.base64);
                    }),
  };
}
