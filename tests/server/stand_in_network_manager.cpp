// A stand-in for NetworkManager, which cannot run here: it owns
// org.freedesktop.NetworkManager on the bus DBUS_SYSTEM_BUS_ADDRESS names
// and answers its Metered property with the number in the file argv[1],
// read afresh at each question, so that a test can change it. Says
// "ready" on standard output once it owns the name.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

static const char kIntrospection[] =
    "<node><interface name='org.freedesktop.NetworkManager'>"
    "<property name='Metered' type='u' access='read'/>"
    "</interface></node>";

static GVariant *get_property(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                              const gchar *property, GError **error, gpointer user_data)
{
    if (g_strcmp0(property, "Metered") != 0) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return nullptr;
    }
    gchar *text = nullptr;
    guint32 metered = 0;
    if (g_file_get_contents(static_cast<const char *>(user_data), &text, nullptr, nullptr))
        metered = static_cast<guint32>(std::strtoul(text, nullptr, 10));
    g_free(text);
    return g_variant_new_uint32(metered);
}

static void name_acquired(GDBusConnection *, const gchar *, gpointer)
{
    std::printf("ready\n");
    std::fflush(stdout);
}

static void name_lost(GDBusConnection *, const gchar *, gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s METERED-FILE\n", argv[0]);
        return 2;
    }
    GError *error = nullptr;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "stand_in_network_manager: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {nullptr, get_property, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/NetworkManager", node->interfaces[0], &vtable,
                                      argv[1], nullptr, &error);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name_on_connection(bus, "org.freedesktop.NetworkManager", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 name_acquired, name_lost, loop, nullptr);
    g_main_loop_run(loop);
    return 0;
}
