#include "bridge.h"
#include "glib_holders.h"
#include "keys.h"
#include "mirror_map.h"
#include "mirror_state.h"
#include "write_gsettings.h"
#include "write_pcmanfm.h"
#include "write_plasma.h"
#include "write_sway.h"
#include "write_xfconf.h"

#include <X11/Xlib.h>
#include <gio/gio.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Bridge {
    DesktopKind kind;
    const char *display_name;
    GDBusConnection *bus;
    guint pending;         // source id of a scheduled mirror, 0 if none
    bool once;             // one pass, no main loop
    int not_ready_passes;  // in a row, while plasmashell has no desktop yet
    // The fresh name made for a picture that has not reached the desktop
    // yet (empty if it could not be made), so that asking plasmashell again
    // does not make another each time.
    std::string unsent_source, unsent_copy;
};

// plasmashell takes its bus name before it has made its desktops (within a
// second or two of its start); it is asked again this often, for this long.
const guint kPlasmaRetryMs = 250;
const int kPlasmaRetries = 120;

void say(const std::string &text)
{
    fprintf(stderr, "lumara-desktop: %s\n", text.c_str());
}

std::string sway_socket()
{
    const char *path = getenv("SWAYSOCK");
    return path ? path : "";
}

bool file_exists(const std::string &path)
{
    return !path.empty() && g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR);
}

// The picture to give the desktop: a fresh name for a changed picture,
// else the one given before while it is still there. Empty when none is
// needed or none can be made (*usable false then).
std::string desktop_picture(Bridge *bridge, const GconfValues &now, const MirrorState &state,
                            bool *usable)
{
    *usable = true;
    bool changed = key_changed(now, state.mirrored, GconfKey::PictureFilename);
    bool needed = picture_needed(bridge->kind, now, state.mirrored);
    const auto &source = now[GconfKey::PictureFilename];
    if (!needed || !source || source->empty() || !g_path_is_absolute(source->c_str()))
        return "";
    if (!changed && file_exists(state.picture_copy))
        return state.picture_copy;
    if (bridge->not_ready_passes > 0 && bridge->unsent_source == *source) {
        *usable = file_exists(bridge->unsent_copy);
        return *usable ? bridge->unsent_copy : "";
    }
    std::string made, error;
    bridge->unsent_source = *source;
    bridge->unsent_copy.clear();
    if (make_fresh_picture(*source, bridge_picture_dir(), &made, &error)) {
        bridge->unsent_copy = made;
        return made;
    }
    say(error + "; not passing it on");
    *usable = false;
    return "";
}

gboolean mirror_pending(gpointer data);

// plasmashell is there but not ready: another pass shortly, unless a key
// change has already asked for one.
void retry_plasma(Bridge *bridge, const std::string &error)
{
    if (bridge->once) {
        say(error + "; nothing was changed");
        return;
    }
    if (++bridge->not_ready_passes > kPlasmaRetries) {
        say(error + " after " + std::to_string(kPlasmaRetries * kPlasmaRetryMs / 1000) +
            " s; it is tried again at the next change");
        bridge->not_ready_passes = 0;
        return;
    }
    if (!bridge->pending)
        bridge->pending = g_timeout_add(kPlasmaRetryMs, mirror_pending, bridge);
}

bool mirror(Bridge *bridge)
{
    GconfValues now;
    if (!read_set_values(&now))
        return false;
    std::string state_file = bridge_state_file(), error;
    MirrorState state;
    if (!load_mirror_state(state_file, bridge->kind, &state, &error))
        say(error + "; taking everything as new");
    bool picture_usable;
    std::string picture = desktop_picture(bridge, now, state, &picture_usable);
    GconfValues passed = now;
    if (!picture_usable)  // tried again at the next change
        passed[GconfKey::PictureFilename] = state.mirrored[GconfKey::PictureFilename];
    std::vector<std::string> problems;
    std::vector<DesktopWrite> writes =
        map_background(bridge->kind, passed, state.mirrored, picture, &problems);
    bool written = true;
    if (bridge->kind == DesktopKind::Xfce) {
        if (!writes.empty() && !write_xfconf(bridge->bus, writes,
                                             read_xfce_screen(bridge->display_name), &error)) {
            say(error);
            written = false;
        }
    } else if (bridge->kind == DesktopKind::Lxqt) {
        // Quietly tried again when pcmanfm-qt appears on the bus.
        if (!writes.empty() && !write_pcmanfm(bridge->bus, writes, &error))
            written = false;
    } else if (bridge->kind == DesktopKind::Sway) {
        if (!writes.empty() && !write_sway(sway_socket(), writes, &error)) {
            say(error);
            written = false;
        }
    } else if (bridge->kind == DesktopKind::Kde) {
        // Absent: quietly tried again when plasmashell appears on the bus.
        PlasmaResult result = writes.empty() ? PlasmaResult::Done
                                             : write_plasma(bridge->bus, writes, &error);
        if (result == PlasmaResult::Refused)
            say(error + "; nothing was changed, it is tried again at the next change");
        if (result == PlasmaResult::NotReady)
            retry_plasma(bridge, error);
        else
            bridge->not_ready_passes = 0;
        written = result == PlasmaResult::Done;
    } else if (!writes.empty()) {
        write_gsettings(writes, &problems);
    }
    for (const auto &problem : problems)
        say(problem);
    if (!written)
        return false;
    std::string previous = state.picture_copy;
    record_mirrored(passed, &state);
    if (!picture.empty())
        state.picture_copy = picture;
    if (!save_mirror_state(state_file, bridge->kind, state, &error))
        say(error);
    // The picture shown and the one before it, which a desktop may still be
    // reading; older ones go.
    if (!picture.empty())
        prune_pictures(bridge_picture_dir(), {state.picture_copy, previous});
    return true;
}

gboolean mirror_pending(gpointer data)
{
    auto *bridge = static_cast<Bridge *>(data);
    bridge->pending = 0;
    mirror(bridge);
    return G_SOURCE_REMOVE;
}

// gtk-lumara writes several keys in a row; one pass shortly after the last
// is enough.
void schedule_mirror(Bridge *bridge)
{
    if (bridge->pending)
        g_source_remove(bridge->pending);
    bridge->pending = g_timeout_add(50, mirror_pending, bridge);
}

void on_key_changed(void *data)
{
    schedule_mirror(static_cast<Bridge *>(data));
}

// pcmanfm-qt and plasmashell may start after the bridge, or again: what
// they have not had yet is passed on once they are there.
void on_desktop_appeared(GDBusConnection *, const char *, const char *, gpointer data)
{
    schedule_mirror(static_cast<Bridge *>(data));
}

int on_display_lost(Display *)
{
    exit(0);
}

gboolean on_display_readable(GIOChannel *, GIOCondition, gpointer data)
{
    auto *display = static_cast<Display *>(data);
    XEvent event;
    while (XPending(display))  // nothing is asked for; this only notices the end
        XNextEvent(display, &event);
    return G_SOURCE_CONTINUE;
}

// In an X session the bridge ends with the display, as the session's other
// programs do; without one (GNOME on Wayland) it ends with the session bus.
void end_with_display(const char *display_name)
{
    if (!display_name && !getenv("DISPLAY"))
        return;
    Display *display = XOpenDisplay(display_name);
    if (!display)
        return;
    XSetIOErrorHandler(on_display_lost);
    GIOChannel *channel = g_io_channel_unix_new(ConnectionNumber(display));
    g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                   on_display_readable, display);
    g_io_channel_unref(channel);
}

gboolean on_sway_readable(GIOChannel *channel, GIOCondition, gpointer)
{
    char ignored[256];
    if (read(g_io_channel_unix_get_fd(channel), ignored, sizeof ignored) > 0)
        return G_SOURCE_CONTINUE;
    exit(0);
}

// Under sway the bridge ends with sway, which has no X display and may run
// without a session bus that ends with it: an idle IPC connection is closed
// when sway quits.
void end_with_sway()
{
    std::string error;
    int fd = sway_connect(sway_socket(), &error);
    if (fd < 0)
        return;
    GIOChannel *channel = g_io_channel_unix_new(fd);
    g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                   on_sway_readable, nullptr);
    g_io_channel_unref(channel);
}

// Whether the desktop's settings can be written here; says why not.
bool desktop_reachable(const Bridge &bridge)
{
    const char *schema = desktop_schema(bridge.kind);
    if (bridge.kind == DesktopKind::Lxqt || bridge.kind == DesktopKind::Kde)
        return true;  // waited for on the bus
    if (bridge.kind == DesktopKind::Sway) {
        std::string error;
        int fd = sway_connect(sway_socket(), &error);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        say(sway_socket().empty()
                ? std::string("SWAYSOCK is not set, so sway cannot be reached; nothing to do")
                : error + "; nothing to do");
        return false;
    }
    if (bridge.kind == DesktopKind::Xfce) {
        if (xfconf_available(bridge.bus))
            return true;
        say("XFCE's settings daemon xfconfd cannot be reached on the session bus; nothing to do");
        return false;
    }
    if (gsettings_schema_installed(schema))
        return true;
    say(std::string("the GSettings schema ") + schema + " of " + desktop_name(bridge.kind) +
        " is not installed; nothing to do");
    return false;
}

}  // namespace

int run_bridge(DesktopKind kind, bool once, const char *display_name)
{
    if (!desktop_schema(kind)) {
        say(std::string(desktop_name(kind)) +
            " draws its own background and cannot be given the GNOME 2 keys; nothing to do");
        return 0;
    }
    GError *error = nullptr;
    // The shared connection ends the process when the bus goes away.
    GObj<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        GErrorPtr owner(error);
        say(std::string("no D-Bus session bus: ") + error->message);
        return 1;
    }
    Bridge bridge{kind, display_name, bus.get(), 0, once, 0, "", ""};
    if (!desktop_reachable(bridge))
        return 0;
    if (once)
        return mirror(&bridge) ? 0 : 1;
    // Watching before the first pass means no change can slip in between.
    if (!watch_background_keys(on_key_changed, &bridge))
        return 1;
    end_with_display(display_name);
    if (kind == DesktopKind::Sway)
        end_with_sway();
    if (kind == DesktopKind::Lxqt || kind == DesktopKind::Kde)
        g_bus_watch_name_on_connection(bridge.bus,
                                       kind == DesktopKind::Kde ? kPlasmashellName : kPcmanfmName,
                                       G_BUS_NAME_WATCHER_FLAGS_NONE, on_desktop_appeared, nullptr,
                                       &bridge, nullptr);
    mirror(&bridge);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}
