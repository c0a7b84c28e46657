/*
 * Hands addresses and files to the desktop through a replaceable Launcher. open_url() checks the
 * address against the opener scope before launching; reveal_item_in_dir() asks the file manager to
 * select the item and falls back to opening its folder. Both report failure by throwing
 * CommandError, while the launchers and ShellOpener return a Done, so errors are converted where
 * the two styles meet. The launcher slot is shared state guarded by launcher_mu.
 */
#include "shell/plugins/opener.hpp"

#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <gio/gio.h>

#include "lib/command_table.hpp"
#include "platform/log.hpp"
#include "shell/plugins/permissions.hpp"

namespace kavi::plugins {

namespace {

// Copies the message before freeing the error, so it consumes `err`; a null error is accepted.
std::string take_error(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

class GioLauncher : public Launcher {
 public:
  Done open_uri(const std::string& uri) override {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return done();
    return fail(take_error(err));
  }

  Done show_items(const std::string& file_uri) override {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) return fail(take_error(err));
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", file_uri.c_str());
    // Waits up to 5000 ms for the file manager; a timeout or a missing service gives a null reply,
    // which the caller sees as a failure. g_variant_new consumes the `items` builder.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    g_object_unref(bus);
    if (!reply) return fail(take_error(err));
    g_variant_unref(reply);
    return done();
  }
};

std::mutex launcher_mu;
std::shared_ptr<Launcher>& launcher_slot() {
  static std::shared_ptr<Launcher> slot;
  return slot;
}

// Returns a shared_ptr copy, so the slow desktop call runs outside the lock and the launcher
// outlives a set_launcher() made meanwhile.
std::shared_ptr<Launcher> launcher() {
  std::lock_guard lk(launcher_mu);
  return launcher_slot() ? launcher_slot() : system_launcher();
}

// Gives an empty string when the path cannot be converted, as with a relative one;
// reveal_item_in_dir() tests for an absolute path first.
std::string file_uri(const std::filesystem::path& p) {
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

namespace {

// The shell's opener: the desktop's default handler for a folder, the file manager's
// "show items" for an item.
class ShellOpener final : public platform::FileOpener {
 public:
  Done open_path(const std::string& path) override {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // g_filename_to_uri returns null for a relative path.
    if (!uri) return fail("not an absolute path: " + path);
    std::string text = uri;
    g_free(uri);
    return system_launcher()->open_uri(text);
  }
  // Turns the exception of reveal_item_in_dir() into the Done that this interface promises.
  Done reveal_item(const std::string& path) override {
    try {
      reveal_item_in_dir(path);
      return done();
    } catch (const CommandError& e) {
      return fail(e.what());
    }
  }
};

}  // namespace

std::shared_ptr<platform::FileOpener> shell_file_opener() { return std::make_shared<ShellOpener>(); }

std::shared_ptr<Launcher> system_launcher() {
  static auto gio = std::make_shared<GioLauncher>();
  return gio;
}

void set_launcher(std::shared_ptr<Launcher> l) {
  std::lock_guard lk(launcher_mu);
  launcher_slot() = std::move(l);
}

void open_url(const std::string& url) {
  // The scope is checked here too: this function is the only door to the system's handlers.
  if (auto refusal = check_opener_url("plugin:opener|open_url", url)) throw kavi::CommandError(*refusal);
  if (auto opened = launcher()->open_uri(url); !opened) {
    // Logs only the scheme, since the rest of an address may be private: in a tel: address the
    // colon is at 3, so "tel" is written.
    kavi::log_line(
        fmt::format("[opener] could not open a {} address: {}", url.substr(0, url.find(':')), opened.error()));
    throw kavi::CommandError(fmt::format("Failed to open the address: {}", opened.error()));
  }
}

void reveal_item_in_dir(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  std::error_code ec;
  if (path.empty() || !p.is_absolute() || !fs::exists(p, ec))
    throw kavi::CommandError(fmt::format("Failed to reveal {}: no such file or folder", path));
  // Normalising "/a/./b/" gives "/a/b/", which has no file name; the next line then makes it
  // "/a/b", so that the folder itself is shown and the fallback opens "/a".
  p = p.lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  // Fetched once, so both attempts go to the same launcher even if it is replaced in between.
  auto l = launcher();
  auto shown = l->show_items(file_uri(p));
  if (shown) return;
  kavi::log_line(fmt::format("[opener] file manager could not show the item ({}); opening its folder", shown.error()));
  fs::path folder = p.has_parent_path() ? p.parent_path() : p;
  if (auto opened = l->open_uri(file_uri(folder)); !opened)
    throw kavi::CommandError(fmt::format("Failed to reveal {}: {}", path, opened.error()));
}

}  // namespace kavi::plugins

// Both commands use Mode::B because they wait for the desktop to answer.
KAVI_PLUGIN_OPS(opener_plugin_ops) {
  using kavi::Mode;
  return {
      kavi::command("plugin:opener|open_url", Mode::B, kavi::unguarded(), {"url"},
                    [](const kavi::Ctx&, std::string url) { kavi::plugins::open_url(url); }),
      kavi::command("plugin:opener|reveal_item_in_dir", Mode::B, kavi::unguarded(), {"path"},
                    [](const kavi::Ctx&, std::string path) { kavi::plugins::reveal_item_in_dir(path); }),
  };
}
