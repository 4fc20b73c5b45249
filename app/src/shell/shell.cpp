/*
 * Builds the GTK window around one WebKit view, answers the page's file requests from the embedded
 * assets and moves events and exit requests onto the main loop. open_window calls build_view,
 * which registers the scheme, message handlers and bridge script before the view exists, and loads
 * the start address last. Messages from the page go to on_invoke; events for it pass from emit to
 * emit_on_main, which runs a script in the view. Closing goes through the delete-event guard, then
 * destroy, exit and finish. The ended_ flag links these paths: it fixes the exit code, stops later
 * events and keeps run from entering a finished loop.
 */
#include "shell.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libsoup/soup.h>

#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "color_scheme.h"
#include "commands.h"
#include "page_assets.h"
#include "page_files.h"
#include "platform.h"
#include "startup.h"

namespace vel::shell {

namespace {

constexpr int kWidth = 1180, kHeight = 760, kMinWidth = 900, kMinHeight = 600;

bool is_page_uri(const char* uri) {
  const std::string prefix = std::string(kScheme) + "://";
  return uri && std::string_view(uri).starts_with(prefix);
}

void delete_string(gpointer p) { delete static_cast<std::string*>(p); }

// A null path becomes "", which load_asset treats as the page itself. Every branch must finish the
// request, or the page would wait for it forever.
void serve_page_file(WebKitURISchemeRequest* req, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  auto asset = load_asset(path ? path : "");
  if (!asset) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  // WebKit reads the stream after this function returns, so the bytes move to a heap string owned
  // by the GBytes. delete_string frees it when the last reference goes, which may be well after
  // the unrefs below.
  auto* data = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(data->data(), data->size(), delete_string, data);
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  if (!asset->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
  g_bytes_unref(bytes);
}

// Links the user may take out of the window, to the desktop's own handler.
bool is_outside_link(const char* uri) {
  const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;  // interned, lower case
  if (!scheme) return false;
  std::string_view s(scheme);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

// A click on such a link that asks for a new window ("_blank", or Ctrl or Shift held) goes to the
// system launcher, the address as one argument and never through a shell; nothing waits for it.
void open_outside_if_asked(WebKitNavigationAction* nav, bool new_window) {
  // Only a real link click counts, so a script that opens a window or changes the location cannot
  // start the desktop's handler. A plain click on an https link in the same window stops at the
  // next check: nothing is launched, and the caller still ignores the navigation.
  if (webkit_navigation_action_get_navigation_type(nav) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return;
  const guint held = webkit_navigation_action_get_modifiers(nav);
  if (!new_window && !(held & (GDK_CONTROL_MASK | GDK_SHIFT_MASK))) return;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  // This also rules out a null address before it is made into a string. The thread gets its own
  // copy because the address belongs to the request and may be gone by the time the launcher runs.
  if (!is_outside_link(uri)) return;
  // Off the main loop: the launcher may wait for the session bus. Its answer changes nothing here.
  std::thread([link = std::string(uri)] { (void)vel::platform::launch_default_handler(link); }).detach();
}

// Only the page's own scheme is ever shown: links, redirects and scripts cannot take the window
// to another address, open a second window or start a download.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // TRUE tells WebKit the decision was made here; FALSE leaves it to the default handling, which
  // lets the load go on.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
      const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
      // A new-window request is refused even for the page's own scheme; is_outside_link does not
      // accept that scheme either, so nothing is launched for it.
      if (!new_window && is_page_uri(uri)) return FALSE;
      open_outside_if_asked(nav, new_window);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

// With null no view is created, so a script's window.open gets null back.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page's alert and confirm are the toolkit's own message boxes (WebKit's default handler:
// confirm offers OK and Cancel and yields true for OK). prompt and the leave-page question are
// not used by the page and never show.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      return FALSE;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // The question is answered with "stay", without showing anything.
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      return TRUE;
    default:
      return TRUE;
  }
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
  webkit_permission_request_deny(req);
  return TRUE;
}

// TRUE claims the reply for on_invoke, which may then answer after this handler has returned,
// provided it holds its own reference to the reply.
gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<Shell*>(self)->on_invoke(value, reply);
  return TRUE;
}

void on_test_message_cb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  static_cast<Shell*>(self)->on_test_message(webkit_javascript_result_get_js_value(result));
}

// TRUE keeps the window open and leaves the question to the page through "ask-quit". FALSE lets
// GTK destroy the window, whose destroy handler ends the loop with code 0. Before set_app there is
// no state to ask, so closing is allowed.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  if (!s->app() || close_allowed(*s->app())) return FALSE;
  s->emit("ask-quit", "null");
  return TRUE;
}

// gtk_window_close raises delete-event, so a close requested by script meets the same guard as the
// window's own button.
void on_view_close(WebKitWebView*, gpointer self) { gtk_window_close(static_cast<Shell*>(self)->window()); }

// The driver gets the window's existing view, not a new one. WebKit accepts it only because
// build_view created it with is-controlled-by-automation set.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<Shell*>(self)->view();
}

// The driver matches the name and version against the capabilities it was asked for, so they must
// be set before this handler returns.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Velantra");
  webkit_application_info_set_version(info, 1, 2, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

GdkPixbuf* window_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon_png.data()), icon_png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so a reference is taken before the loader is released. The
    // caller must unref the result, which is null when the image does not decode.
    if (icon) g_object_ref(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

}  // namespace

Shell::Shell(ShellOptions opt) : opt_(opt) {}

Shell::~Shell() {
  // Only the content manager is held by a reference of our own. The context is WebKit's shared
  // default, and the view belongs to the window that contains it.
  if (content_) g_object_unref(content_);
  detach_drops();
}

void Shell::build_view() {
  context_ = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context_, kScheme, serve_page_file, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
  // A secure scheme gives the page a secure context (the asynchronous clipboard needs one).
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  if (opt_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  content_ = webkit_user_content_manager_new();
  // The signal is connected before the handler is registered, so no message can arrive without a
  // receiver.
  g_signal_connect(content_, "script-message-with-reply-received::velantra", G_CALLBACK(on_invoke_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "velantra", nullptr);
  if (opt_.automation) {
    g_signal_connect(content_, "script-message-received::velantraTest", G_CALLBACK(on_test_message_cb), this);
    webkit_user_content_manager_register_script_message_handler(content_, "velantraTest");
  }
  // The script is passed as a C string without a length, so bridge_js has to end in a null byte.
  // It runs in the top frame only.
  WebKitUserScript* bridge =
      webkit_user_script_new(bridge_js.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, bridge);
  webkit_user_script_unref(bridge);

  // These three properties can be set only at construction, hence g_object_new; the context and
  // content manager must be ready by now.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       content_, "is-controlled-by-automation", opt_.automation ? TRUE : FALSE,
                                       nullptr));
  WebKitSettings* s = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(s, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
}

void Shell::open_window() {
  follow_desktop_color_scheme();
  build_view();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, "main");
  gtk_window_set_role(GTK_WINDOW(window_), "main");
  gtk_window_set_title(GTK_WINDOW(window_), "Velantra");
  gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
  gtk_widget_set_size_request(GTK_WIDGET(view_), kMinWidth, kMinHeight);
  GdkGeometry geo{};
  geo.min_width = kMinWidth;
  geo.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geo, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<Shell*>(self)->exit(0);
                   }),
                   this);
  attach_drops();
  webkit_web_view_load_uri(view_, kStartUri);
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

// The hooks capture this shell, so it must outlive their last call. The pick hook blocks until the
// panel is answered and must not be called on the main thread: the loop that delivers the answer
// would be stuck waiting for it.
void Shell::install_hooks() {
  auto& h = cmd::shell_hooks();
  h.exit_app = [this](int code) { exit(code); };
  h.emit = [this](const std::string& event, const std::string& payload) { emit(event, payload); };
  h.pick = [this](const std::string& kind, const std::optional<std::string>& title) {
    return run_picker(window(), kind, title);
  };
}

int Shell::run() {
  // If finish ran before the loop started, gtk_main is skipped, since nothing would be left to end
  // it.
  if (!ended_) gtk_main();
  return exit_code_;
}

namespace {
struct ExitCall {
  Shell* shell;
  int code;
};
}  // namespace

void Shell::exit(int code) {
  // Hooks may fire on any thread; the loop is ended from its own thread.
  g_main_context_invoke(
      nullptr,
      +[](gpointer p) -> gboolean {
        auto* c = static_cast<ExitCall*>(p);
        c->shell->finish(c->code);
        delete c;
        return G_SOURCE_REMOVE;
      },
      new ExitCall{this, code});
}

void Shell::finish(int code) {
  // The first code wins: after finish(3), the exit(0) from the window's destroy handler changes
  // nothing, and run returns 3.
  if (ended_) return;
  ended_ = true;
  exit_code_ = code;
  if (gtk_main_level() > 0) gtk_main_quit();
}

namespace {
struct EmitCall {
  Shell* shell;
  std::string event, payload;
};
}  // namespace

// Both strings are copied into the call, so the caller's may go away at once.
void Shell::emit(const std::string& event, const std::string& payload_json) {
  g_main_context_invoke(
      nullptr,
      +[](gpointer p) -> gboolean {
        auto* c = static_cast<EmitCall*>(p);
        c->shell->emit_on_main(c->event, c->payload);
        delete c;
        return G_SOURCE_REMOVE;
      },
      new EmitCall{this, event, payload_json});
}

void Shell::emit_on_main(const std::string& event, const std::string& payload_json) {
  // Events sent before the view exists or after the end are dropped, not queued.
  if (!view_ || ended_) return;
  // The payload is re-serialised so only a JSON value, never arbitrary script, reaches the page.
  nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
  // Text that does not parse still delivers the event, with null as its payload: "{\"a\":1"
  // without its closing brace arrives as null.
  if (payload.is_discarded()) payload = nullptr;
  // By default dump throws on invalid UTF-8; here the bad bytes become replacement characters, so
  // an odd event name cannot throw inside a main-loop callback.
  const auto dump = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  // For "ask-quit" with "null" the call's arguments are ("ask-quit",null). The && makes the script
  // do nothing while the page has no such function.
  const std::string script = "window.__velantra_emit && window.__velantra_emit(" + dump(nlohmann::json(event)) +
                             "," + dump(payload) + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace vel::shell
