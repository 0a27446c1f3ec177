// A stand-in for the session manager, which is not under test: it takes
// org.gnome.SessionManager on the session bus and says the session runs,
// which Cinnamon's csd-background waits for before it draws. Prints
// "ready" once it owns the name.
#include <gio/gio.h>

#include <cstdio>

namespace {

const char kInterface[] =
    "<node><interface name='org.gnome.SessionManager'>"
    "<method name='IsSessionRunning'><arg type='b' direction='out'/></method>"
    "<method name='RegisterClient'><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
    "<signal name='SessionRunning'/>"
    "</interface></node>";

void on_call(GDBusConnection *, const char *, const char *, const char *, const char *method,
             GVariant *, GDBusMethodInvocation *invocation, gpointer)
{
    if (g_str_equal(method, "IsSessionRunning"))
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", TRUE));
    else
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(o)", "/org/gnome/SessionManager/Client1"));
}

void on_name(GDBusConnection *, const char *, gpointer)
{
    printf("ready\n");
    fflush(stdout);
}

void on_lost(GDBusConnection *, const char *, gpointer)
{
    fprintf(stderr, "stand-in session manager: cannot own org.gnome.SessionManager\n");
    exit(1);
}

void on_bus(GDBusConnection *bus, const char *, gpointer data)
{
    auto *info = static_cast<GDBusNodeInfo *>(data);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/gnome/SessionManager", info->interfaces[0],
                                      &vtable, nullptr, nullptr, nullptr);
}

}  // namespace

int main()
{
    GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.gnome.SessionManager", G_BUS_NAME_OWNER_FLAGS_NONE,
                   on_bus, on_name, on_lost, info, nullptr);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
