#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "reveal.h"
#include "rt/pool.h"

namespace vel::platform {

namespace {

bool launch_folder(const std::string& folder) {
  GFile* f = g_file_new_for_path(folder.c_str());
  gchar* uri = g_file_get_uri(f);
  g_object_unref(f);
  const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  g_free(uri);
  return ok;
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

void show(const RevealPlan& plan) {
  if (plan.open_folder) {
    launch_folder(plan.target);
    return;
  }
  if (show_item(plan.target)) return;
  launch_folder(std::filesystem::path(plan.target).parent_path().string());
}

}  // namespace

std::string os_error_text(int errnum) {
  return fmt::format("{} (os error {})", std::generic_category().message(errnum), errnum);
}

Result<RevealPlan> plan_reveal(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return RevealPlan{path, true};
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return fail(os_error_text(errno));
  return RevealPlan{buf, false};
}

Status reveal_path(const std::string& path) {
  auto plan = plan_reveal(path);
  if (!plan) return std::unexpected(plan.error());
  // D-Bus and the launcher may take seconds (a file browser being started); that waiting happens
  // on the pool, never on the thread that asked.
  rt::spawn([p = *plan] { show(p); });
  return {};
}

}  // namespace vel::platform
