#include "platform/trash.hpp"

#include <gio/gio.h>

namespace kavi::platform {

std::optional<TrashFailure> move_to_trash(const std::filesystem::path& p) {
  GFile* file = g_file_new_for_path(p.c_str());
  GError* err = nullptr;
  gboolean ok = g_file_trash(file, nullptr, &err);
  g_object_unref(file);
  if (ok) return std::nullopt;
  TrashFailure f;
  if (err) {
    f.unavailable = err->domain == G_IO_ERROR && err->code == G_IO_ERROR_NOT_SUPPORTED;
    f.error = err->message ? err->message : "";
    g_error_free(err);
  }
  return f;
}

}  // namespace kavi::platform
