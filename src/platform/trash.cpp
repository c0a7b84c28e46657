/*
 * Hands a path to GIO's trash call and turns its error into one of two sentences, releasing the
 * GFile and GError on the way.
 */
#include "platform/trash.hpp"

#include <string>

#include <fmt/format.h>
#include <gio/gio.h>

namespace kavi::platform {

Done move_to_trash(const std::filesystem::path& p) {
  GFile* file = g_file_new_for_path(p.c_str());
  GError* err = nullptr;
  gboolean ok = g_file_trash(file, nullptr, &err);
  g_object_unref(file);
  if (ok) return done();
  bool unavailable = false;
  std::string why;
  if (err) {
    // Domain and code are tested together because code numbers repeat between error domains.
    unavailable = err->domain == G_IO_ERROR && err->code == G_IO_ERROR_NOT_SUPPORTED;
    why = err->message ? err->message : "";
    g_error_free(err);
  }
  if (unavailable) return fail(fmt::format("无法打开系统回收站：{}", why));
  return fail(fmt::format("移入系统回收站失败：{}", why));
}

}  // namespace kavi::platform
