// The page follows the desktop's dark mode: the settings portal's colour scheme is mirrored into
// GTK's prefer-dark setting, which the web view turns into the page's prefers-color-scheme. Read
// once at start and again whenever the desktop changes it; every call is asynchronous, so a
// missing or slow portal never holds up the window.
#include <gtk/gtk.h>

#include "color_scheme.h"

namespace vel::shell {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";

// color-scheme: 0 no preference, 1 prefer dark, 2 prefer light.
void apply(GVariant* value) {
  if (!value) return;
  g_variant_ref(value);
  while (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    const gboolean dark = g_variant_get_uint32(value) == 1;
    if (GtkSettings* s = gtk_settings_get_default()) g_object_set(s, "gtk-application-prefer-dark-theme", dark, nullptr);
  }
  g_variant_unref(value);
}

void on_read(GObject* src, GAsyncResult* res, gpointer) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
  if (!reply) return;
  GVariant* v = nullptr;
  g_variant_get(reply, "(v)", &v);
  apply(v);
  if (v) g_variant_unref(v);
  g_variant_unref(reply);
}

void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer) {
  const gchar *ns = nullptr, *key = nullptr;
  GVariant* v = nullptr;
  g_variant_get(params, "(&s&sv)", &ns, &key, &v);
  if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0) apply(v);
  if (v) g_variant_unref(v);
}

void on_bus(GObject*, GAsyncResult* res, gpointer) {
  GDBusConnection* bus = g_bus_get_finish(res, nullptr);
  if (!bus) return;
  g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_changed, nullptr, nullptr);
  g_dbus_connection_call(bus, kPortal, kPath, kSettings, "ReadOne",
                         g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, on_read, nullptr);
  // The connection lives for the program's life, with the subscription on it.
}

}  // namespace

void follow_desktop_color_scheme() { g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr); }

}  // namespace vel::shell
