// Native dialogs of the window: the start-up error box, the exit confirmation, and the page's
// message, open and save dialogs.
#include <future>
#include <memory>

#include <fmt/format.h>

#include "lib/command_table.hpp"
#include "platform/log.hpp"
#include "runtime/runtime.hpp"
#include "shell/app_scheme.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/message_buttons.hpp"

namespace kavi::desktop {

namespace {

// Set by show_exit_dialog and cleared by on_exit_response; both run on the user-interface thread,
// so it needs no lock.
GtkWidget* g_exit_dialog = nullptr;

// Null both before a host exists and once its window is destroyed; GTK takes a null parent and
// then shows a dialog that is not tied to a window.
GtkWindow* parent_window() {
  Host* h = host();
  return h ? h->window : nullptr;
}

// Runs `make` on the user-interface thread and waits here (a worker) for what it answers.
template <class T>
T ask_on_ui(std::function<void(std::function<void(T)>)> make) {
  // Shared because the answer callback is stored in a std::function, which needs a copyable
  // callable, and std::promise can only be moved.
  auto promise = std::make_shared<std::promise<T>>();
  auto fut = promise->get_future();
  runtime::instance().post_ui([make = std::move(make), promise] {
    // One flag for all copies of the callback: a second set_value would throw std::future_error
    // inside a GTK handler, so later answers are dropped.
    auto answered = std::make_shared<bool>(false);
    make([promise, answered](T v) {
      if (*answered) return;
      *answered = true;
      promise->set_value(std::move(v));
    });
  });
  // Calling this on the user-interface thread would deadlock, since the posted task could not run
  // while that thread waits. If the last copy of the callback goes away unanswered, get() throws a
  // broken promise error instead of waiting on.
  return fut.get();
}

// The match is exact; "info" and unknown kinds both give the plain information icon.
GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// Extensions are written without the dot, as "txt"; a lone "*" stands for every file.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  std::string default_path;
  bool multiple = false;
  bool directory = false;
  bool can_create_directories = true;
};

// The page sends the options as {options: {...}}; flat keys are taken as well.
FileDialogOptions read_file_options(const json& args) {
  // Both branches are const lvalues, so `o` refers into `args` without copying. The contains()
  // checks here and below must come first, because operator[] on a const json object may not be
  // used with a missing key.
  const json& o = args.is_object() && args.contains("options") && args["options"].is_object() ? args["options"] : args;
  FileDialogOptions opt;
  if (!o.is_object()) return opt;
  // A value of the wrong type counts as missing: `str` gives an empty string and `flag` its
  // default, so neither throws on odd input.
  auto str = [&](const char* k) { return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string(); };
  auto flag = [&](const char* k, bool dflt) { return o.contains(k) && o[k].is_boolean() ? o[k].get<bool>() : dflt; };
  opt.title = str("title");
  opt.default_path = str("defaultPath");
  opt.multiple = flag("multiple", false);
  opt.directory = flag("directory", false);
  opt.can_create_directories = flag("canCreateDirectories", true);
  if (o.contains("filters") && o["filters"].is_array()) {
    for (const auto& f : o["filters"]) {
      if (!f.is_object()) continue;
      FileFilter ff;
      ff.name = f.value("name", "");
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& e : f["extensions"])
          if (e.is_string()) ff.extensions.push_back(e.get<std::string>());
      opt.filters.push_back(std::move(ff));
    }
  }
  return opt;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    // The new filter has a floating reference which gtk_file_chooser_add_filter takes over, so it
    // is not unreferenced here.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // "txt" becomes "*.txt", but "*" has its own case: "*.*" would hide files whose names hold
      // no dot.
      if (ext == "*")
        gtk_file_filter_add_pattern(filter, "*");
      else
        gtk_file_filter_add_pattern(filter, fmt::format("*.{}", ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// An existing folder only sets where the dialog starts. Otherwise the path is split: when saving,
// "/home/u/a.txt" starts in /home/u, if that exists, with a.txt filled in, while a bare "a.txt"
// only fills in the name.
void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
  if (path.empty()) return;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  char* dir = g_path_get_dirname(path.c_str());
  char* base = g_path_get_basename(path.c_str());
  if (g_path_is_absolute(path.c_str()) && g_file_test(dir, G_FILE_TEST_IS_DIR))
    gtk_file_chooser_set_current_folder(chooser, dir);
  // A suggested name is valid only in save mode; "." and "/" are what g_path_get_basename gives
  // when the path has no file name.
  if (saving && base && std::string(base) != "." && std::string(base) != "/")
    gtk_file_chooser_set_current_name(chooser, base);
  g_free(dir);
  g_free(base);
}

void on_file_response(GtkNativeDialog* d, gint response, gpointer) {
  // A reference to the callback the dialog owns, so finish() has to run before the unref at the
  // end.
  auto& finish = *static_cast<std::function<void(json)>*>(g_object_get_data(G_OBJECT(d), "kavi-done"));
  bool multiple = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "kavi-multiple"));
  // Null tells the page that nothing was chosen. An accepted dialog gives an array when multiple
  // choice was on, even for one file, and otherwise a single path string.
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The caller owns the list and each string in it: push_back copies the text, so the string is
    // freed at once and the list cells after the loop.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
    json list = json::array();
    for (GSList* f = files; f; f = f->next) {
      list.push_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    if (multiple)
      answer = list;
    else if (!list.empty())
      answer = list[0];
  }
  finish(answer);
  g_object_unref(d);
}

// Blocks the calling worker until on_file_response answers. `opt` is captured by value into the
// task that builds the dialog on the other thread.
json run_file_dialog(const FileDialogOptions& opt, bool saving) {
  return ask_on_ui<json>([opt, saving](std::function<void(json)> done) {
    // `saving` wins over `directory`, so a save request never turns into a folder chooser.
    GtkFileChooserAction action = saving          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : opt.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = !opt.title.empty() ? opt.title : saving ? "保存" : opt.directory ? "选择文件夹" : "打开";
    GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), parent_window(), action,
                                                               saving ? "保存" : "选择", "取消");
    auto* chooser = GTK_FILE_CHOOSER(native);
    // on_file_response reads plain file paths, which only local files are sure to have.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // GTK does not allow multiple selection in save mode, so the flag is masked here and again for
    // "kavi-multiple", which decides the shape of the answer.
    gtk_file_chooser_set_select_multiple(chooser, !saving && opt.multiple);
    gtk_file_chooser_set_create_folders(chooser, opt.can_create_directories);
    if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!opt.directory) add_filters(chooser, opt.filters);
    apply_default_path(chooser, opt.default_path, saving);
    // The dialog owns this heap copy: the destroy function deletes it when the dialog is
    // finalised, after the response handler has used it.
    auto* cb = new std::function<void(json)>(std::move(done));
    g_object_set_data_full(G_OBJECT(native), "kavi-done", cb,
                           [](gpointer p) { delete static_cast<std::function<void(json)>*>(p); });
    g_object_set_data(G_OBJECT(native), "kavi-multiple", GINT_TO_POINTER(!saving && opt.multiple));
    g_signal_connect(native, "response", G_CALLBACK(on_file_response), nullptr);
    // Returns at once. The reference from gtk_file_chooser_native_new keeps the dialog alive until
    // on_file_response drops it.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  });
}

using MessageState = std::pair<shell::MessageButtons, std::function<void(json)>>;

// Response ids are button indexes: with two buttons, 1 answers with the second one's value. Escape
// or closing the dialog gives a negative GTK id, which falls through to `dismissed`. The state
// belongs to the dialog, so the answer is given before it is destroyed.
void on_message_response(GtkDialog* dlg, gint response, gpointer) {
  auto& [buttons, finish] = *static_cast<MessageState*>(g_object_get_data(G_OBJECT(dlg), "kavi-state"));
  if (response >= 0 && static_cast<std::size_t>(response) < buttons.buttons.size())
    finish(buttons.buttons[static_cast<std::size_t>(response)].answer);
  else
    finish(buttons.dismissed);
  gtk_widget_destroy(GTK_WIDGET(dlg));
}

json run_message_dialog(std::string text, std::string title, std::string kind, shell::MessageButtons mb) {
  return ask_on_ui<json>([=](std::function<void(json)> done) {
    // The text goes in as an argument to "%s", so a percent sign in the page's message is not read
    // as a format.
    GtkWidget* d = gtk_message_dialog_new(parent_window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          message_type(kind), GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.empty() ? (host() ? host()->ctx.app.name.c_str() : "") : title.c_str());
    for (std::size_t i = 0; i < mb.buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(d), mb.buttons[i].label.c_str(), static_cast<gint>(i));
    // Response 0 is the first button, so Enter picks the first label in the list.
    gtk_dialog_set_default_response(GTK_DIALOG(d), 0);
    auto* state = new MessageState(mb, std::move(done));
    g_object_set_data_full(G_OBJECT(d), "kavi-state", state, [](gpointer p) { delete static_cast<MessageState*>(p); });
    g_signal_connect(d, "response", G_CALLBACK(on_message_response), nullptr);
    gtk_widget_show_all(d);
  });
}


KAVI_PLUGIN_OPS(desktop_dialog_ops) {
  return {
      command("plugin:dialog|message", Mode::A, unguarded(),
              {"message", "title", "kind", "buttons", "okButtonLabel", "cancelButtonLabel"},
              [](const Ctx&, std::string message, std::optional<std::string> title, std::optional<std::string> kind,
                 std::optional<json> buttons, std::optional<std::string> ok_label,
                 std::optional<std::string> cancel_label) {
                // Only the keys the page gave are copied, so message_buttons sees a left-out
                // option as missing and not as null.
                json spec = json::object();
                if (buttons) spec["buttons"] = *buttons;
                if (ok_label) spec["okButtonLabel"] = *ok_label;
                if (cancel_label) spec["cancelButtonLabel"] = *cancel_label;
                auto mb = shell::message_buttons(spec);
                // Thrown before a dialog is built, so a bad button spec fails the command without
                // showing anything.
                if (!mb) throw CommandError("对话框按钮的写法无法识别");
                return run_message_dialog(std::move(message), title.value_or(""), kind.value_or("info"),
                                          std::move(*mb));
              }),
      command("plugin:dialog|open", Mode::A, unguarded(), {"options"},
              [](const Ctx&, std::optional<json> options) {
                // Wrapped again because read_file_options looks for the "options" key; with no
                // options at all it gets an empty object and every default applies.
                return run_file_dialog(read_file_options(json{{"options", options.value_or(json::object())}}), false);
              }),
      command("plugin:dialog|save", Mode::A, unguarded(), {"options"},
              [](const Ctx&, std::optional<json> options) {
                return run_file_dialog(read_file_options(json{{"options", options.value_or(json::object())}}), true);
              }),
  };
}

void on_exit_response(GtkDialog* dlg, gint response, gpointer) {
  auto* finish = static_cast<std::function<void(bool)>*>(g_object_get_data(G_OBJECT(dlg), "kavi-done"));
  // Moved out so the call at the end does not depend on the dialog, which owns the original.
  auto answer = std::move(*finish);
  g_exit_dialog = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dlg));
  // Called last: the answer goes back into the close handling, which may start destroying the
  // window, and by now this dialog is already forgotten. Any response but OK counts as a refusal.
  answer(response == GTK_RESPONSE_OK);
}

}  // namespace

void show_error_message_box(const std::string& text, const std::string& caption) {
  // The standard-error line is the caller's; the box needs a display.
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                        text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), caption.c_str());
  // Runs its own nested main loop until the box is answered, so it works before the application's
  // loop has started.
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

// On false, `done` is never called and the caller has to handle the failure itself; on true, the
// answer comes later through on_exit_response.
bool show_exit_dialog(Host& h, std::function<void(bool)> done) {
  if (!h.window) return false;
  GtkWidget* d = gtk_message_dialog_new(h.window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                        GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", "确定要退出澜笺AI写作吗？");
  if (!d) return false;
  gtk_window_set_title(GTK_WINDOW(d), "确认退出");
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  auto* cb = new std::function<void(bool)>(std::move(done));
  g_object_set_data_full(G_OBJECT(d), "kavi-done", cb, [](gpointer p) { delete static_cast<std::function<void(bool)>*>(p); });
  // Escape and the dialog's own close button answer like a Cancel button would.
  g_signal_connect(d, "response", G_CALLBACK(on_exit_response), nullptr);
  g_exit_dialog = d;
  gtk_widget_show_all(d);
  gtk_window_present(GTK_WINDOW(d));
  return true;
}

// Brings the open confirmation to the front on a repeated close request instead of stacking a
// second one; does nothing when none is open.
void present_exit_dialog() {
  if (g_exit_dialog) gtk_window_present(GTK_WINDOW(g_exit_dialog));
}

bool open_external(const std::string& uri) {
  if (!shell::externally_openable(uri)) return false;
  GError* err = nullptr;
  // Stays null without a display, and the launch then goes ahead without a context. Otherwise the
  // context is a new reference, released after the launch.
  GdkAppLaunchContext* launch = nullptr;
  if (GdkDisplay* display = gdk_display_get_default()) launch = gdk_display_get_app_launch_context(display);
  bool ok = g_app_info_launch_default_for_uri(uri.c_str(), launch ? G_APP_LAUNCH_CONTEXT(launch) : nullptr, &err);
  if (launch) g_object_unref(launch);
  if (!ok) {
    // The address itself may carry a key in its query: it stays out of the log.
    log_line(fmt::format("[opener] 无法用系统程序打开链接: {}", err ? err->message : "unknown error"));
    if (err) g_error_free(err);
  }
  // True means the handler was started, not that it managed to open the address.
  return ok;
}

}  // namespace kavi::desktop
