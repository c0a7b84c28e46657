// The desktop host of kavi-writer: one GTK application holding the window "main" with its web
// view. Everything here runs on the GTK main thread, which is the user-interface thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/result.hpp"
#include "shell/app_config.hpp"
#include "shell/close_coordinator.hpp"

namespace kavi::desktop {

// What the composition root hands the window: the start-up once the window "main" exists, and
// the settings flush of the exit path.
struct Lifecycle {
  std::function<void()> setup;
  std::function<void()> persist_on_exit;
  // Taken once this instance owns the window, before it opens it. A failure says why it may not
  // run (another program holds the settings folder); the program then stops with 1.
  std::function<Done()> claim;
};

struct Host {
  shell::AppContext ctx;
  Lifecycle lifecycle;
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;  // the window "main"; null once destroyed
  WebKitWebView* view = nullptr;
  shell::CloseCoordinator close;
  bool setup_done = false;
  bool shown = false;             // the window "main" was shown once
  bool veiled = false;            // mapped fully transparent until the page paints
  gint64 created_us = 0;          // monotonic time the window was made, for the start-up probe
  // Known to the bridge's script world alone: its binary calls to our scheme carry it.
  std::string bridge_secret;
};

// The running host, or null before the application exists (and in programs without a window).
Host* host();

// Runs the application until its window is gone; gives the process exit code.
int run_app(shell::AppContext ctx, Lifecycle lifecycle, int argc, char** argv);

// Builds the web view showing our front end, with the bridge and the navigation rules.
WebKitWebView* create_web_view(Host& h);
// Sends an event to the page's top frame. `on_answer` (optional) learns whether a listener of the
// page took it (true), or false when the page did not receive it.
void deliver_event(Host& h, const std::string& name, const std::string& payload_json,
                   std::function<void(bool taken)> on_answer = {});

// A close request of the window "main", from the window manager or from the page.
void request_close(Host& h, shell::CloseCoordinator::Source src);

// The error message box of the start-up: a GTK dialog when a display exists.
void show_error_message_box(const std::string& text, const std::string& caption);

// Flushes the settings store; a failure is logged and the caller goes on.
void persist_settings_on_exit();

// Makes the window "main" visible the first time it is asked (the page has painted, or the
// ceiling passed); later calls do nothing. `why` goes to the start-up probe's log line.
void show_main_window(Host& h, const char* why);

// Un-minimise, show, focus. Nothing when the window is gone.
void focus_main_window(Host& h);

// The exit dialog; `done` gets true only for OK. Gives false when the dialog could not be shown.
bool show_exit_dialog(Host& h, std::function<void(bool confirmed)> done);
void present_exit_dialog();

// Opens an http, https, mailto or tel address with the system's handler; refuses any other.
bool open_external(const std::string& uri);

}  // namespace kavi::desktop
