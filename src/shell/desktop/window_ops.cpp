// The window operations and application facts the page uses: the title bar's buttons, moving
// and resizing a window without a system frame, and its state.
#include <map>

#include <fmt/format.h>

#include "lib/command_table.hpp"
#include "shell/desktop/desktop.hpp"

namespace kavi::desktop {

namespace {

// Looks the window up afresh on each call instead of keeping a pointer, because the window can go
// away while the page still sends commands. Throwing here means the GTK calls below need no null
// check of their own.
Host& live_host() {
  Host* h = host();
  if (!h || !h->window) throw CommandError("窗口已经关闭");
  return *h;
}

// The GdkWindow exists only once the widget is realized. Before that the empty flags are returned,
// so the state questions answer false instead of failing.
GdkWindowState window_state(Host& h) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(h.window));
  return gw ? gdk_window_get_state(gw) : GdkWindowState{};
}

// The state is a bit mask, and several flags can be set at once, so the flag is masked out and not
// compared for equality.
bool has_state(GdkWindowState flag) { return (window_state(live_host()) & flag) != 0; }

// GTK measures in logical pixels, and the page is given device pixels: 800 by 600 at scale 2
// becomes 1600 by 1200.
json size_of(int w, int hgt, int scale) { return json{{"width", w * scale}, {"height", hgt * scale}}; }

// Where the pointer is now, for drags that start from a press the page has already seen.
struct PointerAt {
  int x = 0, y = 0;
};
// The result is in root window coordinates, which is what both begin-drag calls expect, so it must
// not be translated to the widget's own origin.
PointerAt pointer_position(GtkWidget* widget) {
  PointerAt p;
  GdkDisplay* display = gtk_widget_get_display(widget);
  // A display may have no seat, and a seat no pointer; the position then stays 0, 0.
  if (GdkSeat* seat = gdk_display_get_default_seat(display))
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) gdk_device_get_position(pointer, nullptr, &p.x, &p.y);
  return p;
}

// Built once, on first use, and shared by later calls. The keys are matched exactly, case
// included.
const std::map<std::string, GdkWindowEdge>& edges() {
  static const std::map<std::string, GdkWindowEdge> m = {
      {"North", GDK_WINDOW_EDGE_NORTH},         {"South", GDK_WINDOW_EDGE_SOUTH},
      {"East", GDK_WINDOW_EDGE_EAST},           {"West", GDK_WINDOW_EDGE_WEST},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST}, {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
  };
  return m;
}

// GTK passes the request on to the window manager, which may act later or not at all, so
// is_maximized asked straight afterwards can still give the old state.
void toggle_maximize() {
  Host& h = live_host();
  if (gtk_window_is_maximized(h.window))
    gtk_window_unmaximize(h.window);
  else
    gtk_window_maximize(h.window);
}

// The braces after the guard name the argument that the lambda takes after Ctx, and stay empty
// where it takes none. GTK's gboolean is an int, so the casts to bool are what make those commands
// return a real boolean.
KAVI_PLUGIN_OPS(desktop_window_ops) {
  return {
      command("plugin:window|minimize", Mode::I, unguarded(), {},
              [](const Ctx&) { gtk_window_iconify(live_host().window); }),
      command("plugin:window|toggle_maximize", Mode::I, unguarded(), {}, [](const Ctx&) { toggle_maximize(); }),
      command("plugin:window|internal_toggle_maximize", Mode::I, unguarded(), {},
              [](const Ctx&) { toggle_maximize(); }),
      // A close from the page is a close request like the window manager's.
      command("plugin:window|close", Mode::I, unguarded(), {},
              [](const Ctx&) { request_close(live_host(), shell::CloseCoordinator::Source::Page); }),
      command("plugin:window|start_dragging", Mode::I, unguarded(), {},
              [](const Ctx&) {
                Host& h = live_host();
                auto p = pointer_position(GTK_WIDGET(h.window));
                // Button 1 is the primary button, whose release ends the drag. The time is that of
                // the event being handled, or GDK_CURRENT_TIME when there is none.
                gtk_window_begin_move_drag(h.window, 1, p.x, p.y, gtk_get_current_event_time());
              }),
      command("plugin:window|start_resize_dragging", Mode::I, unguarded(), {"value"},
              [](const Ctx&, std::string direction) {
                // The name is checked before the window is looked up, so an unknown edge is
                // reported as such even when the window is gone, and no drag begins.
                auto it = edges().find(direction);
                if (it == edges().end()) throw CommandError(fmt::format("未知的窗口边缘：{}", direction));
                Host& h = live_host();
                auto p = pointer_position(GTK_WIDGET(h.window));
                // The edge decides which sides follow the pointer: "SouthEast" moves the bottom
                // and right sides, while the top left corner stays put.
                gtk_window_begin_resize_drag(h.window, it->second, 1, p.x, p.y, gtk_get_current_event_time());
              }),
      command("plugin:window|set_decorations", Mode::I, unguarded(), {"value"},
              [](const Ctx&, bool on) { gtk_window_set_decorated(live_host().window, on); }),
      // The shadow comes with the frame on this platform: nothing to switch separately.
      command("plugin:window|set_shadow", Mode::I, unguarded(), {"value"}, [](const Ctx&, bool) { live_host(); }),
      command("plugin:window|set_title", Mode::I, unguarded(), {"value"},
              [](const Ctx&, std::string title) { gtk_window_set_title(live_host().window, title.c_str()); }),
      command("plugin:window|title", Mode::I, unguarded(), {},
              [](const Ctx&) {
                // The title is null until one is set, and the string belongs to the window, so it
                // is copied before returning.
                const char* t = gtk_window_get_title(live_host().window);
                return std::string(t ? t : "");
              }),
      command("plugin:window|is_maximized", Mode::I, unguarded(), {},
              [](const Ctx&) { return static_cast<bool>(gtk_window_is_maximized(live_host().window)); }),
      command("plugin:window|is_fullscreen", Mode::I, unguarded(), {},
              [](const Ctx&) { return has_state(GDK_WINDOW_STATE_FULLSCREEN); }),
      command("plugin:window|is_minimized", Mode::I, unguarded(), {},
              [](const Ctx&) { return has_state(GDK_WINDOW_STATE_ICONIFIED); }),
      command("plugin:window|is_decorated", Mode::I, unguarded(), {},
              [](const Ctx&) { return static_cast<bool>(gtk_window_get_decorated(live_host().window)); }),
      command("plugin:window|is_focused", Mode::I, unguarded(), {},
              [](const Ctx&) { return static_cast<bool>(gtk_window_is_active(live_host().window)); }),
      command("plugin:window|is_visible", Mode::I, unguarded(), {},
              [](const Ctx&) { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(live_host().window))); }),
      command("plugin:window|is_resizable", Mode::I, unguarded(), {},
              [](const Ctx&) { return static_cast<bool>(gtk_window_get_resizable(live_host().window)); }),
      command("plugin:window|scale_factor", Mode::I, unguarded(), {},
              [](const Ctx&) { return gtk_widget_get_scale_factor(GTK_WIDGET(live_host().window)); }),
      command("plugin:window|inner_size", Mode::I, unguarded(), {},
              [](const Ctx&) {
                Host& h = live_host();
                int w = 0, hgt = 0;
                // This size leaves out the frame the window manager draws; outer_size includes it.
                gtk_window_get_size(h.window, &w, &hgt);
                return size_of(w, hgt, gtk_widget_get_scale_factor(GTK_WIDGET(h.window)));
              }),
      command("plugin:window|outer_size", Mode::I, unguarded(), {},
              [](const Ctx&) {
                Host& h = live_host();
                GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(h.window));
                int scale = gtk_widget_get_scale_factor(GTK_WIDGET(h.window));
                // Without a GdkWindow there are no frame extents to ask for, so an unrealized
                // window answers 0 by 0 and not an error.
                if (!gw) return size_of(0, 0, scale);
                GdkRectangle r{};
                gdk_window_get_frame_extents(gw, &r);
                return size_of(r.width, r.height, scale);
              }),
  };
}

// These values are read through the host too, so they fail like the window commands once the
// window is closed.
KAVI_PLUGIN_OPS(desktop_app_ops) {
  return {
      command("plugin:app|name", Mode::I, unguarded(), {}, [](const Ctx&) { return live_host().ctx.app.name; }),
      command("plugin:app|version", Mode::I, unguarded(), {}, [](const Ctx&) { return live_host().ctx.app.version; }),
      command("plugin:app|identifier", Mode::I, unguarded(), {},
              [](const Ctx&) { return live_host().ctx.app.identifier; }),
  };
}

}  // namespace

}  // namespace kavi::desktop
