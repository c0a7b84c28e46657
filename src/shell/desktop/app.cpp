#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "lib/events.hpp"
#include "platform/log.hpp"
#include "runtime/runtime.hpp"
#include "shell/desktop/desktop.hpp"


namespace kavi::desktop {

namespace {

Host* g_host = nullptr;



// The GTK main loop is the user-interface thread: inline commands and every answer to the page
// run there. Called on the main thread, the task runs at once.
void install_ui_thread() {
  runtime::instance().set_ui_poster([](runtime::Runtime::Task t) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          (*static_cast<runtime::Runtime::Task*>(d))();
          return G_SOURCE_REMOVE;
        },
        new runtime::Runtime::Task(std::move(t)), [](gpointer d) { delete static_cast<runtime::Runtime::Task*>(d); });
  });
}

void forward_events(Host& h) {
  events().add_listener([&h](const std::string& name, const ordered_json& payload) {
    std::string body = payload.dump(-1, ' ', false, json::error_handler_t::replace);
    runtime::instance().post_ui([&h, name, body = std::move(body)] {
      if (h.view) deliver_event(h, name, body);
    });
  });
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  // The window never closes at once: the request goes through the exit confirmation.
  request_close(*static_cast<Host*>(data), shell::CloseCoordinator::Source::WindowManager);
  return TRUE;
}

void emit_resized(Host& h) {
  if (!h.window) return;
  int w = 0, hgt = 0;
  gtk_window_get_size(h.window, &w, &hgt);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(h.window));
  events().emit("kavi://resize", json{{"width", w * scale}, {"height", hgt * scale}});
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto& h = *static_cast<Host*>(data);
  static int last_w = 0, last_h = 0;
  int w = 0, hgt = 0;
  gtk_window_get_size(h.window, &w, &hgt);
  if (w != last_w || hgt != last_h) {
    last_w = w, last_h = hgt;
    emit_resized(h);
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  // Maximising and full screen change what the title bar draws even when the size stays.
  if (ev->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))
    emit_resized(*static_cast<Host*>(data));
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto& h = *static_cast<Host*>(data);
  h.window = nullptr;
  h.view = nullptr;
}

void set_icon(Host& h) {
  auto* bytes = g_bytes_new(h.ctx.icon.data(), h.ctx.icon.size());
  GdkPixbuf* pix = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, shell::kIconSize, shell::kIconSize,
                                              shell::kIconSize * 4);
  g_bytes_unref(bytes);
  gtk_window_set_icon(h.window, pix);
  gtk_window_set_default_icon(pix);
  g_object_unref(pix);
}

// Longest wait for the page's first paint before the window is shown anyway.
constexpr guint kShowCeilingMs = 1500;

// The default skin's canvas under the page, so that whatever shows before the page's own colours
// is the skin's background, never white.
constexpr GdkRGBA kCanvas{0xed / 255.0, 0xf1 / 255.0, 0xec / 255.0, 1.0};

void paint_background(Host& h, bool see_through) {
  if (see_through) return;
  webkit_web_view_set_background_color(h.view, &kCanvas);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #edf1ec; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(h.window)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void create_main_window(Host& h) {
  const auto& wc = h.ctx.window;
  auto* win = GTK_WINDOW(gtk_application_window_new(h.app));
  h.window = win;
  gtk_window_set_title(win, wc.title.c_str());
  gtk_window_set_default_size(win, wc.width, wc.height);
  GdkGeometry geo{};
  geo.min_width = wc.min_width;
  geo.min_height = wc.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(win, wc.resizable);
  gtk_window_set_decorated(win, wc.decorations);
  gtk_window_set_deletable(win, wc.closable);
  set_icon(h);
  // A see-through window lets the page's rounded frame show, where a compositor can draw it.
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(win));
  bool see_through = false;
  if (wc.transparent && gdk_screen_is_composited(screen)) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(GTK_WIDGET(win), rgba);
      gtk_widget_set_app_paintable(GTK_WIDGET(win), TRUE);
      see_through = true;
    }
  }
  h.view = create_web_view(h);
  if (see_through) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(h.view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(h.view));
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), &h);
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), &h);
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), &h);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), &h);
  paint_background(h, see_through);
  // The page paints only into a mapped window, so the window is mapped at once; where a
  // compositor can do it, it stays fully transparent until the page has drawn (the page tells
  // us), so its first visible frame is the page. Without one its first frame is the skin's
  // canvas. A page that never says so still gets its window after a short while.
  h.created_us = g_get_monotonic_time();
  h.veiled = gdk_screen_is_composited(screen);
  if (h.veiled) gtk_widget_set_opacity(GTK_WIDGET(win), 0.0);
  gtk_widget_show_all(GTK_WIDGET(win));
  if (wc.focus) gtk_window_present(win);
  g_timeout_add(kShowCeilingMs, [](gpointer data) -> gboolean {
    show_main_window(*static_cast<Host*>(data), "ceiling");
    return G_SOURCE_REMOVE;
  }, &h);
  webkit_web_view_load_uri(h.view, h.ctx.start_url.c_str());
}

void on_activate(GApplication*, gpointer data) {
  auto& h = *static_cast<Host*>(data);
  if (h.setup_done) {
    // A second launch handed over to us.
    focus_main_window(h);
    return;
  }
  create_main_window(h);
  if (h.lifecycle.setup) h.lifecycle.setup();
  h.setup_done = true;
}

void on_shutdown(GApplication*, gpointer) {
  // The last window is gone and the loop is about to end: the settings are flushed once more.
  persist_settings_on_exit();
}

}  // namespace

void persist_settings_on_exit() {
  if (g_host && g_host->lifecycle.persist_on_exit) g_host->lifecycle.persist_on_exit();
}

Host* host() { return g_host; }

void show_main_window(Host& h, const char* why) {
  if (h.shown || !h.window) return;
  h.shown = true;
  if (h.veiled) gtk_widget_set_opacity(GTK_WIDGET(h.window), 1.0);
  if (const char* v = std::getenv("KAVI_BRIDGE_PROBE"); v && *v && std::string_view(v) != "0")
    log_line(fmt::format("[window] shown ({}) {} ms after it was made", why, (g_get_monotonic_time() - h.created_us) / 1000));
}

void focus_main_window(Host& h) {
  if (!h.window) return;
  show_main_window(h, "second launch");
  gtk_window_deiconify(h.window);
  gtk_widget_show(GTK_WIDGET(h.window));
  gtk_window_present(h.window);
}

int run_app(shell::AppContext ctx, Lifecycle lifecycle, int argc, char** argv) {
  static Host h;
  h.ctx = std::move(ctx);
  h.lifecycle = std::move(lifecycle);
  g_host = &h;
  g_set_prgname(h.ctx.app.identifier.c_str());
  g_set_application_name(h.ctx.app.name.c_str());
  h.app = gtk_application_new(h.ctx.app.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(h.app, "activate", G_CALLBACK(on_activate), &h);
  g_signal_connect(h.app, "shutdown", G_CALLBACK(on_shutdown), &h);

  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(h.app), nullptr, &err)) {
    std::string text = fmt::format("应用程序启动失败: {}", err ? err->message : "unknown error");
    if (err) g_error_free(err);
    log_line(text);
    show_error_message_box(text, "启动错误");
    g_object_unref(h.app);
    return 1;
  }
  if (g_application_get_is_remote(G_APPLICATION(h.app))) {
    // Another instance owns the window: running hands the launch over to it (it brings its
    // window forward) and returns without opening one here.
    g_application_run(G_APPLICATION(h.app), 0, nullptr);
    g_object_unref(h.app);
    return 0;
  }
  if (h.lifecycle.claim) {
    if (auto claimed = h.lifecycle.claim(); !claimed) {
      log_line(claimed.error());
      show_error_message_box(claimed.error(), "启动错误");
      g_object_unref(h.app);
      h.app = nullptr;
      return 1;
    }
  }
  install_ui_thread();
  forward_events(h);
  // The program takes no arguments.
  int code = g_application_run(G_APPLICATION(h.app), 0, nullptr);
  (void)argc;
  (void)argv;
  g_object_unref(h.app);
  h.app = nullptr;
  return code;
}

}  // namespace kavi::desktop
