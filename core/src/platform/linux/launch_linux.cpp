#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "open_files.h"
#include "platform.h"

namespace vel::platform {

namespace {

// Runs in the handler's process between fork and exec: only system calls.
void child_setup(gpointer) { restore_open_file_limit_in_child(); }

}  // namespace

Status launch_default_handler(const std::string& uri) {
  GError* err = nullptr;
  bool ok = false;
  GFile* file = g_file_new_for_uri(uri.c_str());
  GAppInfo* app = g_file_query_default_handler(file, nullptr, nullptr);
  g_object_unref(file);
  GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
  if (app && G_IS_DESKTOP_APP_INFO(app)) {
    // The handler is a program we start: it gets the open-file limit we were started with. (One
    // started by the session bus is not our child and never had ours.)
    ok = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(app), &uris, nullptr, G_SPAWN_SEARCH_PATH,
                                                   child_setup, nullptr, nullptr, nullptr, &err);
  } else {
    // No handler of our own to start (or none at all): the launcher's own way, and its own
    // answer when nothing takes the address.
    ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err);
  }
  if (app) g_object_unref(app);
  if (ok) return {};
  std::string msg = err && err->message ? err->message : "";
  if (err) g_error_free(err);
  return fail(std::move(msg));
}

}  // namespace vel::platform
