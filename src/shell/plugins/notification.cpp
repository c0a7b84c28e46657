// Notifications: permission is always granted (the desktop has no per-program consent), and a
// notification goes through GNotification when the program is a registered GApplication, else
// straight to the notification service on the session bus, else nowhere.
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gio/gio.h>

#include "lib/command_table.hpp"
#include "platform/log.hpp"

namespace {

struct NotifyOptions {
  std::string title;
  std::string body;
};

// Tries the registered application first and returns there, so a notification is not shown twice.
// Failures on the bus route are logged or dropped, not reported to the caller.
void send_notification(const NotifyOptions& n) {
  GApplication* app = g_application_get_default();
  if (app && g_application_get_is_registered(app)) {
    GNotification* note = g_notification_new(n.title.c_str());
    if (!n.body.empty()) g_notification_set_body(note, n.body.c_str());
    // Without an id the notification cannot be withdrawn or replaced later. Sending does not take
    // over our reference, so it is released below.
    g_application_send_notification(app, nullptr, note);
    g_object_unref(note);
    return;
  }
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    // No session bus (a server without a desktop): nothing to show the notification on.
    if (err) g_error_free(err);
    return;
  }
  // Both containers stay empty, but the call's signature requires them; g_variant_new consumes the
  // builders, so they need no clearing.
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Blocks for at most 2000 ms. In the arguments, 0 means that no earlier notification is
  // replaced, and -1 leaves the display time to the notification service.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", "澜笺AI写作", 0u, "", n.title.c_str(), n.body.c_str(), &actions, &hints, -1),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  // This drops only our reference; the session connection is shared within the process.
  g_object_unref(bus);
  if (reply) {
    g_variant_unref(reply);
  } else {
    kavi::log_line(fmt::format("[notification] not shown: {}", err ? err->message : "unknown error"));
    if (err) g_error_free(err);
  }
}

}  // namespace

namespace kavi {
template <>
struct Reader<NotifyOptions> {
  static NotifyOptions read(const json& v) {
    if (!v.is_object()) fail_invalid_type(v, "struct NotificationData");
    NotifyOptions n;
    // A missing or null field becomes empty text; any other value goes through the string reader.
    auto text = [&](const char* key) -> std::string {
      auto it = v.find(key);
      return it == v.end() || it->is_null() ? std::string() : Reader<std::string>::read(*it);
    };
    n.title = text("title");
    n.body = text("body");
    return n;
  }
};
}  // namespace kavi

// The permission answers are constants, while notify runs in Mode::B because its bus call can wait
// up to two seconds.
KAVI_PLUGIN_OPS(notification_plugin_ops) {
  using kavi::Mode;
  return {
      kavi::command("plugin:notification|is_permission_granted", Mode::A, kavi::unguarded(), {},
                    [](const kavi::Ctx&) { return true; }),
      kavi::command("plugin:notification|request_permission", Mode::A, kavi::unguarded(), {},
                    [](const kavi::Ctx&) { return std::string("granted"); }),
      kavi::command("plugin:notification|permission_state", Mode::A, kavi::unguarded(), {},
                    [](const kavi::Ctx&) { return std::string("granted"); }),
      kavi::command("plugin:notification|notify", Mode::B, kavi::unguarded(), {"options"},
                    [](const kavi::Ctx&, NotifyOptions n) { send_notification(n); }),
  };
}
