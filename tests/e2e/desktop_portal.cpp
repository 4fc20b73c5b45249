// A stand-in for the desktop's settings portal as Debian 12 ships it: interface version 1, with
// Read and ReadAll and no ReadOne. It owns org.freedesktop.portal.Desktop on the bus that started
// it (else the session bus) and gives the appearance namespace's color-scheme as the number it is
// given. Every method it is asked for is appended, one name a line, to LOG when one is named;
// "ready" on its output says the name is its own.
//
// Usage: velantra-desktop-portal COLOR_SCHEME [LOG]
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kXml =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='ReadAll'><arg type='as' name='namespaces' direction='in'/>"
    "<arg type='a{sa{sv}}' name='value' direction='out'/></method>"
    "<method name='Read'><arg type='s' name='namespace' direction='in'/><arg type='s' name='key' "
    "direction='in'/>"
    "<arg type='v' name='value' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s' name='namespace'/><arg type='s' name='key'/>"
    "<arg type='v' name='value'/></signal>"
    "<property name='version' type='u' access='read'/>"
    "</interface></node>";

guint32 scheme_ = 0;
std::string log_path_;
GMainLoop* loop_ = nullptr;

void note(const char* method) {
  if (log_path_.empty()) return;
  if (FILE* f = std::fopen(log_path_.c_str(), "a")) {
    std::fprintf(f, "%s\n", method);
    std::fclose(f);
  }
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* call, gpointer) {
  note(method);
  if (g_strcmp0(method, "Read") == 0) {
    const gchar *ns = nullptr, *key = nullptr;
    g_variant_get(params, "(&s&s)", &ns, &key);
    if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.portal.Error.NotFound",
                                                 "Requested setting not found");
      return;
    }
    // Version 1 wraps the value in one variant more than the signature asks for.
    g_dbus_method_invocation_return_value(
        call, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(scheme_))));
    return;
  }
  // ReadAll: the one namespace this stand-in knows, whatever the filter.
  GVariantBuilder inner;
  g_variant_builder_init(&inner, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&inner, "{sv}", "color-scheme", g_variant_new_uint32(scheme_));
  GVariantBuilder outer;
  g_variant_builder_init(&outer, G_VARIANT_TYPE("a{sa{sv}}"));
  g_variant_builder_add(&outer, "{sa{sv}}", "org.freedesktop.appearance", &inner);
  g_dbus_method_invocation_return_value(call, g_variant_new("(a{sa{sv}})", &outer));
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                 gpointer) {
  return g_variant_new_uint32(1);
}

const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};

void on_bus(GDBusConnection* bus, const gchar*, gpointer info) {
  GError* err = nullptr;
  if (!g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                         static_cast<GDBusInterfaceInfo*>(info), &kVtable, nullptr, nullptr,
                                         &err)) {
    std::fprintf(stderr, "desktop portal: %s\n", err->message);
    g_error_free(err);
    std::exit(1);
  }
}

void on_named(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "desktop portal: the name is taken or the bus is gone\n");
  g_main_loop_quit(loop_);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s COLOR_SCHEME [LOG]\n", argv[0]);
    return 2;
  }
  scheme_ = static_cast<guint32>(std::strtoul(argv[1], nullptr, 10));
  if (argc == 3) log_path_ = argv[2];
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  loop_ = g_main_loop_new(nullptr, FALSE);
  const guint owner =
      g_bus_own_name(g_getenv("DBUS_STARTER_ADDRESS") ? G_BUS_TYPE_STARTER : G_BUS_TYPE_SESSION,
                     "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_named, on_lost,
                     node->interfaces[0], nullptr);
  g_main_loop_run(loop_);
  g_bus_unown_name(owner);
  g_main_loop_unref(loop_);
  g_dbus_node_info_unref(node);
  return 1;
}
