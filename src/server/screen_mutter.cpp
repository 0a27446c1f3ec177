// GNOME: Mutter's org.gnome.Mutter.DisplayConfig on the session bus.
// GetCurrentState lists each monitor's modes in physical pixels and the
// logical monitors that show them; MonitorsChanged says when to ask again.
#include "screen_parts.h"

#include "glib_holders.h"

#include <gio/gio.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace lumara {

static const char kName[] = "org.gnome.Mutter.DisplayConfig";
static const char kPath[] = "/org/gnome/Mutter/DisplayConfig";

struct VariantDeleter {
    void operator()(GVariant *v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// A monitor's current mode: its width and height, from the mode whose
// properties say is-current.
static bool current_mode(GVariant *modes, ScreenSize *out)
{
    for (gsize i = 0; i < g_variant_n_children(modes); i++) {
        Variant mode(g_variant_get_child_value(modes, i));
        Variant props(g_variant_get_child_value(mode.get(), 6));
        gboolean current = FALSE;
        if (!g_variant_lookup(props.get(), "is-current", "b", &current) || !current)
            continue;
        gint32 w = 0, h = 0;
        g_variant_get_child(mode.get(), 1, "i", &w);
        g_variant_get_child(mode.get(), 2, "i", &h);
        if (w <= 0 || h <= 0 || w > 65535 || h > 65535)
            return false;
        *out = {w, h};
        return true;
    }
    return false;
}

// The monitor of that (connector, vendor, product, serial), its current
// mode.
static bool monitor_mode(GVariant *monitors, GVariant *identity, ScreenSize *out)
{
    for (gsize i = 0; i < g_variant_n_children(monitors); i++) {
        Variant monitor(g_variant_get_child_value(monitors, i));
        Variant its_identity(g_variant_get_child_value(monitor.get(), 0));
        if (!g_variant_equal(its_identity.get(), identity))
            continue;
        Variant modes(g_variant_get_child_value(monitor.get(), 1));
        return current_mode(modes.get(), out);
    }
    return false;
}

bool mutter_state_largest(GVariant *state, ScreenSize *out, std::string *error)
{
    if (!state || !g_variant_is_of_type(state, G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})"
                                                              "a(iiduba(ssss)a{sv})a{sv})"))) {
        *error = "Mutter's display state is not of the kind GNOME sends";
        return false;
    }
    Variant monitors(g_variant_get_child_value(state, 1));
    Variant logical(g_variant_get_child_value(state, 2));
    ScreenSize best;
    for (gsize i = 0; i < g_variant_n_children(logical.get()); i++) {
        Variant lm(g_variant_get_child_value(logical.get(), i));
        guint32 transform = 0;
        g_variant_get_child(lm.get(), 3, "u", &transform);
        Variant shown(g_variant_get_child_value(lm.get(), 5));
        for (gsize j = 0; j < g_variant_n_children(shown.get()); j++) {
            Variant identity(g_variant_get_child_value(shown.get(), j));
            ScreenSize size;
            if (!monitor_mode(monitors.get(), identity.get(), &size))
                continue;
            // The odd transforms are the quarter turns, flipped or not.
            if (transform & 1)
                size = {size.height, size.width};
            best = larger_screen(best, size);
        }
    }
    if (best.width <= 0) {
        *error = "Mutter shows no monitor";
        return false;
    }
    *out = best;
    return true;
}

bool mutter_read(ScreenWatch *watch, ScreenSize *size, std::string *error)
{
    GError *raw = nullptr;
    // Never started for us: a session without GNOME has no Mutter to ask.
    Variant state(g_dbus_connection_call_sync(watch->bus, kName, kPath, kName, "GetCurrentState", nullptr,
                                              nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &raw));
    if (!state) {
        GErrorPtr e(raw);
        *error = std::string("Mutter does not answer: ") + e->message;
        return false;
    }
    return mutter_state_largest(state.get(), size, error);
}

static void monitors_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                             GVariant *, gpointer data)
{
    screen_watch_reread(static_cast<ScreenWatch *>(data));
}

// Whether there is a session bus to ask, without GLib's fallback of
// starting one through the X display.
static bool session_bus_known()
{
    const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st;
    return runtime && *runtime && stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool mutter_open(ScreenWatch *watch, ScreenSize *size, std::string *error)
{
    if (!session_bus_known()) {
        *error = "no session bus";
        return false;
    }
    GError *raw = nullptr;
    watch->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    if (!watch->bus) {
        GErrorPtr e(raw);
        *error = std::string("no session bus: ") + e->message;
        return false;
    }
    // Subscribed first, so that no change between the reading and the
    // subscription goes unheard.
    watch->mutter_signal = g_dbus_connection_signal_subscribe(watch->bus, kName, kName, "MonitorsChanged", kPath,
                                                              nullptr, G_DBUS_SIGNAL_FLAGS_NONE, monitors_changed,
                                                              watch, nullptr);
    if (!mutter_read(watch, size, error)) {
        mutter_close(watch);
        return false;
    }
    return true;
}

void mutter_close(ScreenWatch *watch)
{
    if (watch->mutter_signal)
        g_dbus_connection_signal_unsubscribe(watch->bus, watch->mutter_signal);
    watch->mutter_signal = 0;
    if (watch->bus)
        g_object_unref(watch->bus);
    watch->bus = nullptr;
}

} // namespace lumara
