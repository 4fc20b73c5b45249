#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "child.h"
#include "fs_util.h"
#include "platform.h"
#include "reveal.h"
#include "rt/pool.h"

namespace vel::platform {

namespace {

// Opens a folder with the desktop's default handler; the launcher's own failure text when none
// takes it.
Status launch_folder(const std::string& folder) {
  GFile* f = g_file_new_for_path(folder.c_str());
  gchar* uri = g_file_get_uri(f);
  g_object_unref(f);
  Status st;
  if (auto ok = launch_default_handler(uri); !ok)
    st = fail(fmt::format("Launcher \"{}\" failed with {}", uri, ok.error().message().empty() ? "?" : ok.error().message()));
  g_free(uri);
  return st;
}

// The file browser's own "select this item" call; false when no file browser answers.
bool show_item(const std::string& path) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GFile* f = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(f);
  g_object_unref(f);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  g_free(uri);
  GVariant* res = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  g_object_unref(bus);
  if (!res) return false;
  g_variant_unref(res);
  return true;
}

// Selecting an item reports nothing back: a browser that cannot select it opens its folder.
void select_item(const std::string& path) {
  if (show_item(path)) return;
  (void)launch_folder(std::filesystem::path(path).parent_path().string());
}

}  // namespace

std::string os_error_text(int errnum) { return vel::os_error_text(errnum); }

Result<RevealPlan> plan_reveal(const std::string& path) {
  // Past a NUL the system would show another item than the one named.
  if (has_nul(path)) return fail(os_error_text(ENOENT));
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return RevealPlan{path, true};
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return fail(os_error_text(errno));
  return RevealPlan{buf, false};
}

Status reveal_path(const std::string& path) {
  auto plan = plan_reveal(path);
  if (!plan) return std::unexpected(plan.error());
  // A folder is opened here, so that a desktop with nothing to open folders is told; the caller
  // is on the pool already. Selecting an item answers nothing, and may wait seconds for a file
  // browser to start: that happens in the background.
  if (plan->open_folder) return launch_folder(plan->target);
  rt::spawn([p = plan->target] { select_item(p); });
  return {};
}

}  // namespace vel::platform
