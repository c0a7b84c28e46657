// The web view of the window "main": our pages over the app scheme, the command bridge and the
// delivery of events, and the rule that the window never navigates away from our pages.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <glib/gstdio.h>

#include "lib/dispatcher.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "runtime/runtime.hpp"
#include "shell/app_scheme.hpp"
#include "shell/binary_call.hpp"
#include "shell/loopback/server.hpp"
#include "shell/file_route.hpp"
#include "shell/graphics_device.hpp"
#include "shell/assets.hpp"
#include "shell/desktop/desktop.hpp"

namespace kavi::desktop {

namespace {

// The bridge lives in a script world of its own that exists only in the top frame, so no other
// frame, and no page from elsewhere, can reach the message handler.
constexpr const char* kWorld = "kavi-bridge";
constexpr const char* kHandler = "kavi";
constexpr const char* kPaintedHandler = "kaviPainted";

// Runs in the bridge's world of the top frame. The page and the bridge meet through events on
// the document carrying JSON text: "kavi:invoke" out, "kavi:reply" and "kavi:event" in, and
// "kavi:probe", which the bridge claims so the page knows it is there.
constexpr const char* kBridgeScript = R"JS((() => {
  if (location.protocol !== 'kavi:' || location.host !== 'app') return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kavi;
  if (!handler) return;
  const reply = (text) => document.dispatchEvent(new CustomEvent('kavi:reply', { detail: text }));
  const SECRET = '@BRIDGE_SECRET@';
  document.addEventListener('kavi:probe', (e) => e.preventDefault());
  // The window is held back until the page's first real screen is drawn ("screen"); the page's
  // first contentful paint ("paint") is only reported, for the start-up probe.
  const painted = window.webkit.messageHandlers.kaviPainted;
  if (painted) {
    document.addEventListener('kavi:first-screen', () => painted.postMessage('screen'), { once: true });
    try {
      new PerformanceObserver((list, obs) => {
        if (list.getEntries().some((e) => e.name === 'first-contentful-paint')) { obs.disconnect(); painted.postMessage('paint'); }
      }).observe({ type: 'paint', buffered: true });
    } catch (_) { /* no paint timing: nothing to report */ }
  }
  document.addEventListener('kavi:invoke', (e) => {
    const text = e.detail;
    if (typeof text !== 'string') return;
    let id = null;
    try { id = JSON.parse(text).id; } catch (_) { return; }
    handler.postMessage(text).then((answer) => reply(String(answer)), (err) =>
      reply(JSON.stringify({ id, ok: false, value: String((err && err.message) || err) })));
  });
  // A call with a binary body: the detail (JSON text and the bytes) arrives here as a copy made
  // for this world, and goes out as a request to our scheme carrying the bridge's own secret, which
  // only this world knows. Claiming the event tells the page the bytes went out raw.
  document.addEventListener('kavi:invoke-binary', (e) => {
    const d = e.detail;
    if (!d || typeof d.text !== 'string' || !(d.bytes instanceof Uint8Array)) return;
    let call;
    try { call = JSON.parse(d.text); } catch (_) { return; }
    if (!call || typeof call.cmd !== 'string') return;
    e.preventDefault();
    const id = JSON.stringify(call.id === undefined ? null : call.id);
    fetch('/ipc/' + encodeURIComponent(call.cmd), {
      method: 'POST',
      headers: { 'Content-Type': 'application/octet-stream', 'X-Kavi-Bridge': SECRET,
                 'X-Kavi-Args': encodeURIComponent(JSON.stringify(call.args || {})) },
      body: d.bytes,
    }).then((res) => res.text().then((text) =>
      reply('{"id":' + id + ',"ok":' + (res.status === 200) + ',"value":' + text + '}')))
      .catch((err) => reply(JSON.stringify({ id: call.id, ok: false, value: String((err && err.message) || err) })));
  });
})();)JS";

bool probe_enabled() {
  const char* v = std::getenv("KAVI_BRIDGE_PROBE");
  return v && *v && std::string_view(v) != "0";
}

// kavi://asset/file?path=…: a file of the open project, read-only, with byte ranges for media.
void serve_project_file(WebKitURISchemeRequest* req, std::string_view uri) {
  auto q = uri.find('?');
  std::string file = q == std::string_view::npos ? std::string() : shell::file_route_query_path(uri.substr(q + 1));
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(req);
  const char* range = in ? soup_message_headers_get_one(in, "Range") : nullptr;
  shell::FileRouteAnswer a = shell::answer_file_route(file, range ? range : "");
  auto* body = new std::string(std::move(a.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(res, static_cast<guint>(a.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // A file opened on its own is a sandboxed document that runs nothing, as on the loopback bridge.
  for (const auto& [name, value] : shell::file_route_headers(a))
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  if (a.status == 206 || a.status == 416) {
    std::string cr = a.status == 206 ? "bytes " + std::to_string(a.first) + "-" + std::to_string(a.last) + "/" + std::to_string(a.total)
                                     : "bytes */" + std::to_string(a.total);
    soup_message_headers_append(headers, "Content-Range", cr.c_str());
  }
  if (!a.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(res, a.content_type.c_str());
    soup_message_headers_append(headers, "Content-Type", a.content_type.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(res, headers);
  webkit_uri_scheme_request_finish_with_response(req, res);
  g_object_unref(res);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Ends a request of our scheme with a JSON answer.
void finish_json(WebKitURISchemeRequest* req, int status, const std::string& text) {
  auto* body = new std::string(text);
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(res, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(res, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/json");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(res, headers);
  webkit_uri_scheme_request_finish_with_response(req, res);
  g_object_unref(res);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The whole request body, or nothing when it is longer than `limit` or cannot be read.
std::optional<std::string> read_body(WebKitURISchemeRequest* req, std::uint64_t limit) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
  std::string out;
  if (!in) return out;
  char chunk[64 * 1024];
  bool ok = true;
  for (;;) {
    gssize n = g_input_stream_read(in, chunk, sizeof chunk, nullptr, nullptr);
    if (n < 0 || out.size() + static_cast<std::uint64_t>(n) > limit) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  g_object_unref(in);
  if (!ok) return std::nullopt;
  return out;
}

// kavi://app/ipc/<command>: a call with a binary body from the bridge's world. It is refused
// unless it carries the bridge's secret, our page is the window's top frame, and the command
// takes bytes; the same checks and the same answer as a call through the message handler.
void serve_binary_call(Host& h, WebKitURISchemeRequest* req, std::string_view uri) {
  auto refuse = [&](int status, const std::string& message) { finish_json(req, status, json(message).dump()); };
  const char* page = h.view ? webkit_web_view_get_uri(h.view) : nullptr;
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(req);
  const char* secret = in ? soup_message_headers_get_one(in, "X-Kavi-Bridge") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  std::string_view rest = uri.substr(std::string(shell::kAppOrigin).size() + 5);
  std::string name = shell::percent_decode(rest.substr(0, rest.find('?')));
  if (auto no = shell::window_binary_call_refusal(secret, h.bridge_secret, page, method, name))
    return refuse(no->status, no->message);
  const char* field = in ? soup_message_headers_get_one(in, shell::kBinaryArgsField) : nullptr;
  auto args = shell::binary_call_args(field ? field : "");
  if (!args) return refuse(400, "invalid JSON arguments");
  auto body = read_body(req, loopback::command_body_limit(name));
  if (!body) return refuse(413, "payload too large");
  Call call;
  call.name = std::move(name);
  call.payload = std::move(*args);
  call.binary = std::make_shared<const std::string>(std::move(*body));
  call.window = CallerWindow{h.ctx.window.label, true};
  auto* held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req));
  call.reply = Responder::with_text_sink([held](bool ok, std::string&& v) {
    runtime::instance().post_ui([held, ok, text = std::move(v)] {
      finish_json(held, ok ? 200 : 400, text);
      g_object_unref(held);
    });
  });
  dispatch(std::move(call));
}

void serve_app_scheme(WebKitURISchemeRequest* req, gpointer data) {
  auto& h = *static_cast<Host*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  std::string_view u = uri ? uri : "";
  const std::string asset_prefix = std::string(shell::kAssetOrigin) + "/";
  if (u.substr(0, asset_prefix.size()) == asset_prefix) return serve_project_file(req, u);
  const std::string ipc_prefix = std::string(shell::kAppOrigin) + "/ipc/";
  if (u.substr(0, ipc_prefix.size()) == ipc_prefix) return serve_binary_call(h, req, u);
  auto path = shell::app_asset_path(uri ? uri : "");
  const shell::Asset* a = path ? shell::find(*path) : nullptr;
  if (!a) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "没有这个页面文件：%s", path ? path->c_str() : "");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  auto* body = new std::string(shell::contents(*a));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  std::string mime(a->mime);
  webkit_uri_scheme_response_set_status(res, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(res, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", h.ctx.csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(res, headers);
  webkit_uri_scheme_request_finish_with_response(req, res);
  g_object_unref(res);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Hands an answer back to the page on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  void send(const std::string& text) {
    // Taken with its length: a plain text answer may hold NUL.
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* v = jsc_value_new_string_from_bytes(js, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

std::string envelope(const json& id, bool ok, const json& value) {
  return json{{"id", id}, {"ok", ok}, {"value", value}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A plain string answer goes to the page as it stands after "~<id>\n", so neither side quotes or
// parses a whole novel as JSON (a JSON reply always starts with "{").
std::string plain_reply(std::int64_t id, std::string&& text) {
  text.insert(0, "~" + std::to_string(id) + "\n");
  return std::move(text);
}

// The answer arrives as JSON text already; wrap it without parsing it again.
std::string envelope_text(const json& id, bool ok, const std::string& value_text) {
  return "{\"id\":" + id.dump(-1, ' ', false, json::error_handler_t::replace) + ",\"ok\":" + (ok ? "true" : "false") +
         ",\"value\":" + value_text + "}";
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& h = *static_cast<Host*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  const char* page = h.view ? webkit_web_view_get_uri(h.view) : nullptr;
  if (!page || !shell::caller_allowed(page, true) || !jsc_value_is_string(value)) {
    pending->send(envelope(nullptr, false, "此页面不能调用后台命令"));
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  json msg = json::parse(raw ? raw : "", nullptr, false);
  g_free(raw);
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    pending->send(envelope(msg.is_object() ? msg.value("id", json()) : json(), false, "无效的命令调用"));
    return TRUE;
  }
  json id = msg.value("id", json());
  Call call;
  call.name = msg["cmd"].get<std::string>();
  // Moved, not copied: a copy recurses once per level of the page's value.
  call.payload = msg.contains("args") ? std::move(msg["args"]) : json::object();
  call.window = CallerWindow{h.ctx.window.label, true};
  // The reply and its JavaScript context are WebKit's and must be let go of on the main thread:
  // the sink runs on a worker and the worker's copy of the call can outlive the answer, so the
  // sink hands its only reference to the main-thread task instead of keeping a copy.
  // Both sinks share the one reply: whichever the answer takes hands it to the main thread.
  auto deliver = [pending = std::move(pending), name = call.name](std::string&& text) mutable {
    runtime::instance().post_ui([pending = std::move(pending), text = std::move(text), name] {
      pending->send(text);
      static bool first = true;
      if (first && probe_enabled()) log_line(fmt::format("[bridge] first command answered: {}", name));
      first = false;
    });
  };
  auto shared_deliver = std::make_shared<decltype(deliver)>(std::move(deliver));
  Responder::PlainTextSink plain;
  if (id.is_number_integer())
    plain = [shared_deliver, n = id.get<std::int64_t>()](std::string&& v) {
      // The page's string is made from UTF-8, which must be whole.
      if (!is_valid_utf8(v)) v = plain_text_of(v);
      (*shared_deliver)(plain_reply(n, std::move(v)));
    };
  call.reply = Responder::with_text_sink(
      [shared_deliver, id](bool ok, std::string&& v) { (*shared_deliver)(envelope_text(id, ok, v)); }, std::move(plain));
  dispatch(std::move(call));
  return TRUE;
}

void on_page_painted(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& h = *static_cast<Host*>(data);
  const char* page = h.view ? webkit_web_view_get_uri(h.view) : nullptr;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!page || !shell::caller_allowed(page, true) || !jsc_value_is_string(value)) return;
  char* raw = jsc_value_to_string(value);
  std::string what = raw ? raw : "";
  g_free(raw);
  if (what == "paint") {
    if (probe_enabled()) log_line("[bridge] page painted");
  } else if (what == "screen") {
    if (probe_enabled()) log_line("[bridge] first screen drawn");
    show_main_window(h, "first screen");
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Nothing is downloaded into the window.
    auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(r)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  std::string target = uri ? uri : "";
  switch (shell::decide_navigation(target)) {
    case shell::Navigation::Allow:
      // One window: our pages never open a second one.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        webkit_policy_decision_ignore(decision);
      else
        webkit_policy_decision_use(decision);
      return TRUE;
    case shell::Navigation::OpenExternal:
      webkit_policy_decision_ignore(decision);
      // A link the user followed goes to the system; a frame or script loading the address
      // on its own does not get to start other programs.
      if (webkit_navigation_action_is_user_gesture(nav)) open_external(target);
      return TRUE;
    case shell::Navigation::Block:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  log_line(fmt::format("[window] 页面进程意外结束（{}），正在重新载入", static_cast<int>(reason)));
  webkit_web_view_reload(view);
  return FALSE;
}

std::string website_data_dir(const Host& h) {
  auto base = shell::app_data_dir_for(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), h.ctx.app.identifier);
  if (!base) return {};
  return *base + "/webview";
}

}  // namespace

WebKitWebView* create_web_view(Host& h) {
  std::string data_dir = website_data_dir(h);
  WebKitWebsiteDataManager* data = nullptr;
  if (!data_dir.empty()) {
    // Browser storage holds the user's memory, skins and widths: it must outlive the run. The
    // folder holds what the user wrote, so it is the user's alone.
    g_mkdir_with_parents(data_dir.c_str(), 0700);
    std::string cache = data_dir + "/cache";
    data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  } else {
    log_line("[window] 无法确定应用数据目录，网页存储只在本次运行中保留");
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web, std::string(shell::kAppScheme).c_str(), serve_app_scheme, &h, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(shell::kAppScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, kWorld);
  g_signal_connect(content, "script-message-with-reply-received::kavi", G_CALLBACK(on_script_message), &h);
  g_signal_connect(content, "script-message-received::kaviPainted", G_CALLBACK(on_page_painted), &h);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kPaintedHandler, kWorld);
  h.bridge_secret = loopback::random_secret();
  std::string bridge = kBridgeScript;
  bridge.replace(bridge.find("@BRIDGE_SECRET@"), std::string_view("@BRIDGE_SECRET@").size(), h.bridge_secret);
  WebKitUserScript* script =
      webkit_user_script_new_for_world(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, std::getenv("KAVI_DEVTOOLS") != nullptr);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // With no graphics processor, compositing through GL means Mesa's software rasteriser in the
  // web process: a hundred megabytes more, and no faster than painting into memory.
  if (!shell::hardware_gl_possible("/dev", std::getenv("LIBGL_ALWAYS_SOFTWARE"))) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (probe_enabled()) log_line("[window] 没有图形处理器：网页不用硬件加速绘制");
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                            "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &h);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &h);
  return view;
}

void deliver_event(Host& h, const std::string& name, const std::string& payload_json,
                   std::function<void(bool)> on_answer) {
  if (!h.view) {
    if (on_answer) on_answer(false);
    return;
  }
  std::string detail = fmt::format("{{\"event\":{},\"payload\":{}}}", json(name).dump(), payload_json);
  std::string script = fmt::format(
      "!document.dispatchEvent(new CustomEvent('kavi:event', {{ detail: {}, cancelable: true }}))",
      json(detail).dump(-1, ' ', false, json::error_handler_t::replace));
  auto* cb = on_answer ? new std::function<void(bool)>(std::move(on_answer)) : nullptr;
  webkit_web_view_evaluate_javascript(
      h.view, script.c_str(), static_cast<gssize>(script.size()), kWorld, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        bool taken = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
        if (v) g_object_unref(v);
        if (err) g_error_free(err);
        if (done) (*done)(taken);
      },
      cb);
}

}  // namespace kavi::desktop
