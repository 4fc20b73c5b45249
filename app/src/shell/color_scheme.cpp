// The page follows the desktop's dark mode: the settings portal's colour scheme is mirrored into
// GTK's prefer-dark setting, which the web view turns into the page's prefers-color-scheme. Read
// once at start and again whenever the desktop changes it; every call is asynchronous, so a
// missing or slow portal never holds up the window. The portal is started by the bus when it is
// not yet running (on many desktops nothing else has asked for it when the window opens), and a
// portal older than ReadOne (interface version 1, as on Debian 12) is asked with Read.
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

void read_setting(GDBusConnection* bus, const char* method);

// `fall_back`: the reply is ReadOne's, and a failed ReadOne is asked again with Read (a failure
// for any other reason costs one more call that fails the same way).
void on_read(GObject* src, GAsyncResult* res, gpointer fall_back) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
  if (!reply) {
    if (fall_back) read_setting(G_DBUS_CONNECTION(src), "Read");
    return;
  }
  GVariant* v = nullptr;
  g_variant_get(reply, "(v)", &v);
  apply(v);  // Read's value is one variant deeper than ReadOne's; apply unwraps both.
  if (v) g_variant_unref(v);
  g_variant_unref(reply);
}

void read_setting(GDBusConnection* bus, const char* method) {
  const bool read_one = g_strcmp0(method, "ReadOne") == 0;
  // Long enough for the bus to start the portal and the portal its backends.
  g_dbus_connection_call(bus, kPortal, kPath, kSettings, method,
                         g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 15000, nullptr, on_read, read_one ? GINT_TO_POINTER(1) : nullptr);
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
  read_setting(bus, "ReadOne");
  // The connection lives for the program's life, with the subscription on it.
}

}  // namespace

void follow_desktop_color_scheme() { g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr); }

}  // namespace vel::shell
