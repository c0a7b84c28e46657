/*
 * Keeps a system awake over D-Bus through two independent holds: a descriptor from logind and a
 * cookie from the session's screen saver. inhibit tries both and reports failure only when neither
 * is held, with both error texts joined. uninhibit gives back whatever the fields say is held and
 * resets each one, so it can run again without effect, as it does from the destructor.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "platform/inhibit.hpp"

namespace kavi::platform {

namespace {

// A D-Bus call that never waits longer than this: the keeper must stay responsive.
constexpr int kCallTimeoutMs = 5000;

// Takes ownership of err and frees it, so a caller must not touch it afterwards; null is accepted.
std::string take_error(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

class DbusInhibit final : public InhibitBackend {
 public:
  ~DbusInhibit() override { uninhibit(); }

  Done inhibit(const InhibitRequest& request) override {
    std::vector<std::string> errors;
    if (auto logind = inhibit_logind(request); !logind) errors.push_back(fmt::format("logind: {}", logind.error()));
    if (auto saver = inhibit_screensaver(request); !saver)
      errors.push_back(fmt::format("ScreenSaver: {}", saver.error()));
    if (logind_fd_ >= 0 || screensaver_) return done();
    return fail(fmt::format("{}", fmt::join(errors, "; ")));
  }

  void uninhibit() override {
    if (logind_fd_ >= 0) {
      ::close(logind_fd_);  // logind drops the lock when its descriptor closes
      logind_fd_ = -1;
    }
    if (screensaver_) {
      GVariant* r = g_dbus_connection_call_sync(session_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                "org.freedesktop.ScreenSaver", "UnInhibit",
                                                g_variant_new("(u)", cookie_), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                kCallTimeoutMs, nullptr, nullptr);
      if (r) g_variant_unref(r);
      screensaver_ = false;
    }
    // The connection can be open without a cookie, when the screen saver refused the request, so
    // it is released apart from the flag.
    if (session_) {
      g_object_unref(session_);
      session_ = nullptr;
    }
  }

 private:
  Done inhibit_logind(const InhibitRequest& request) {
    GError* err = nullptr;
    GDBusConnection* system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!system) return fail(take_error(err));
    GUnixFDList* fds = nullptr;
    // The floating arguments from g_variant_new are taken over by the call and need no unref.
    GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
        system, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "idle:sleep", request.application.c_str(), request.reason.c_str(), "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &err);
    // The lock lives in the returned descriptor, so the bus connection need not be kept, unlike
    // the session one below.
    g_object_unref(system);
    if (!r) return fail(take_error(err));
    gint32 index = -1;
    // The reply holds an index into fds, not a descriptor.
    g_variant_get(r, "(h)", &index);
    g_variant_unref(r);
    // g_unix_fd_list_get returns a duplicate, which outlives the list and is ours to close. With
    // no list, err stays null and the text becomes "unknown error".
    int fd = fds ? g_unix_fd_list_get(fds, index, &err) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) return fail(take_error(err));
    logind_fd_ = fd;
    return done();
  }

  Done inhibit_screensaver(const InhibitRequest& request) {
    GError* err = nullptr;
    // The screen saver ties the request to this connection: keep it open while it holds.
    if (!session_) session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!session_) return fail(take_error(err));
    GVariant* r = g_dbus_connection_call_sync(
        session_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
        "Inhibit", g_variant_new("(ss)", request.application.c_str(), request.reason.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    if (!r) return fail(take_error(err));
    g_variant_get(r, "(u)", &cookie_);
    g_variant_unref(r);
    screensaver_ = true;
    return done();
  }

  int logind_fd_ = -1;
  GDBusConnection* session_ = nullptr;
  bool screensaver_ = false;
  guint32 cookie_ = 0;
};

}  // namespace

std::unique_ptr<InhibitBackend> make_system_inhibit_backend() { return std::make_unique<DbusInhibit>(); }

}  // namespace kavi::platform
