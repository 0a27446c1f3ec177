/* The peer for lumara-desktop's memory figure: a GLib program that does
 * nothing but connect to the session bus and wait in its main loop. */
#include <gio/gio.h>

int main(void)
{
    GError *error = NULL;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
    if (!bus) {
        g_printerr("bare-glib: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_object_unref(bus);
    return 0;
}
