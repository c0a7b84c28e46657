// The peer kavi-writer's start-up is measured against: a bare GTK window with a WebKitGTK view
// showing the same embedded page over a custom scheme, with just enough of a bridge for the
// page's first command to arrive and be answered, and word of the page's first paint. No back
// end, no settings, no checks.
#include <cstdio>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/assets.hpp"

namespace {

// The page's half of the bridge. Each kavi:invoke event carries a JSON string with an id. The
// string goes to the kavi handler, and when its promise settles, a kavi:reply with the same id and
// a null value is dispatched, whatever the command was. The paint observer asks for buffered
// entries, so a first paint that came before it started still counts, and it disconnects so that
// word is sent once.
constexpr const char* kScript = R"JS((() => {
  const h = window.webkit.messageHandlers.kavi;
  document.addEventListener('kavi:probe', (e) => e.preventDefault());
  new PerformanceObserver((list, obs) => {
    if (list.getEntries().some((e) => e.name === 'first-contentful-paint')) {
      obs.disconnect();
      window.webkit.messageHandlers.kaviPainted.postMessage('');
    }
  }).observe({ type: 'paint', buffered: true });
  document.addEventListener('kavi:invoke', (e) => {
    const req = JSON.parse(e.detail);
    h.postMessage(e.detail).then(() => document.dispatchEvent(new CustomEvent('kavi:reply',
      { detail: JSON.stringify({ id: req.id, ok: true, value: null }) })));
  });
})();)JS";

void serve(WebKitURISchemeRequest* req, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(req);
  if (path.empty() || path == "/") path = "/index.html";
  const kavi::shell::Asset* a = kavi::shell::find(path);
  if (!a) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  // The stream may be read after this function has returned, so the body lives on the heap and the
  // GBytes deletes it with its last reference.
  auto* body = new std::string(kavi::shell::contents(*a));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
  std::string mime(a->mime);
  // The request keeps its own reference to the stream, and the stream one to the bytes, so both
  // can be dropped here.
  webkit_uri_scheme_request_finish(req, s, static_cast<gint64>(g_bytes_get_size(bytes)), mime.c_str());
  g_object_unref(s);
  g_bytes_unref(bytes);
}

// Replies before returning, which settles the promise postMessage gave the page. The message is
// used only for its JavaScript context, and TRUE marks it as handled.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  static bool first = true;
  JSCValue* v = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  if (first) {
    std::fprintf(stderr, "[bridge] first command answered: bare\n");
    std::fflush(stderr);
  }
  first = false;
  return TRUE;
}

void on_painted(WebKitUserContentManager*, JSCValue*, gpointer) {
  std::fprintf(stderr, "[bridge] page painted\n");
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web, "kavi", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web), "kavi");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Registered with a reply, since the script calls then() on what postMessage returns;
  // kaviPainted below is one-way.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kavi", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::kavi", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "kaviPainted");
  g_signal_connect(content, "script-message-received::kaviPainted", G_CALLBACK(on_painted), nullptr);
  // Injected at document start, so the listeners exist before the page's own scripts send a
  // command.
  WebKitUserScript* us = webkit_user_script_new(kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, us);
  webkit_user_script_unref(us);
  // Both properties can be set only while the view is constructed.
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1200, 800);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  // Loading comes last, once the scheme, handlers and script are in place.
  webkit_web_view_load_uri(view, "kavi://app/index.html");
  gtk_main();
  return 0;
}
