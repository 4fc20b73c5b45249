#pragma once
// The window shell: one GTK window holding one web view that shows the embedded page, carries
// the page's commands to the core and the core's events back. Everything here runs on the GTK
// main thread unless a function says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

#include "app.h"

namespace vel::shell {

struct ShellOptions {
  bool automation = false;  // let WebKitWebDriver drive the window (tests only)
};

class Shell {
 public:
  explicit Shell(ShellOptions opt);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates the window "main" and starts loading the page.
  void open_window();
  // From now on the page's commands are served with this state.
  void set_app(AppPtr app) { app_ = std::move(app); }
  // Wires the core's hooks (exit, events, pickers) to this shell.
  void install_hooks();

  // Runs the main loop; the exit code that ended it.
  int run();

  // Any thread: sends an event to the page (payload is JSON text).
  void emit(const std::string& event, const std::string& payload_json);
  // Any thread: ends the main loop with this exit code.
  void exit(int code);
  // Main thread: the first call decides the exit code and ends the loop.
  void finish(int code);

  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  const AppPtr& app() const { return app_; }
  bool automation() const { return opt_.automation; }

  // Dropped files (drops.cpp).
  void attach_drops();
  void detach_drops();
  void deliver_drag_enter(const std::vector<std::string>& paths);
  void deliver_drag_leave();
  void deliver_drop(const std::vector<std::string>& paths);

  // Handling of one message from the page's bridge (bridge.cpp).
  void on_invoke(JSCValue* value, WebKitScriptMessageReply* reply);
  void on_test_message(JSCValue* value);

 private:
  void build_view();
  void emit_on_main(const std::string& event, const std::string& payload_json);

  ShellOptions opt_;
  AppPtr app_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  int exit_code_ = 0;
  bool ended_ = false;

 public:
  struct DragState;
  DragState* drag_ = nullptr;
};

// Local paths of the file URIs in a drop (other URIs are left out); names that are not UTF-8
// become text with the invalid bytes replaced.
std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris);
std::string json_paths_payload(const std::vector<std::string>& paths);

// The native file panel on the main loop, waited for by the calling (worker) thread.
std::vector<std::string> run_picker(GtkWindow* parent, const std::string& kind,
                                    const std::optional<std::string>& title);

}  // namespace vel::shell
