#include "bridge.h"
#include "glib_holders.h"
#include "keys.h"
#include "mirror_map.h"
#include "mirror_state.h"
#include "settle.h"
#include "picture_copies.h"
#include "write_gsettings.h"
#include "write_pcmanfm.h"
#include "write_plasma.h"
#include "write_sway.h"
#include "write_xfconf.h"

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
    Settle settle;  // a pass shortly after the last of a row of changes
    bool once;      // one pass, no main loop
    // The desktop's settings service went away and may have come back
    // without what it was given: the next pass gives it everything.
    bool forget_mirrored = false;
    bool service_seen = false;
    guint plasma_retry = 0;    // source id of a pass asking plasmashell again, 0 if none
    int not_ready_passes = 0;  // in a row, while plasmashell has no desktop yet
    // The fresh name made for a picture that has not reached the desktop
    // yet (empty if it could not be made), so that asking plasmashell again
    // does not make another each time.
    std::string unsent_source, unsent_copy;
};

// How long a pass waits for another bridge of the user to finish its own.
const double kStateLockWaitSeconds = 30;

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
// else the one given before while it is still there; the picture's own path
// where no fresh name can be made (may_copy says whether one may be made,
// and why_not why not, when that is still to be said). Empty when none is
// needed or the picture cannot be given at all (*usable false then).
std::string desktop_picture(Bridge *bridge, const BackgroundValues &now, const MirrorState &state,
                            bool may_copy, const std::string &why_not, bool *usable)
{
    *usable = true;
    bool changed = key_changed(now, state.mirrored, BackgroundKey::PictureFilename);
    bool needed = picture_needed(bridge->kind, now, state.mirrored);
    const auto &source = now[BackgroundKey::PictureFilename];
    if (!needed || !source || source->empty() || !g_path_is_absolute(source->c_str()))
        return "";
    if (!changed && file_exists(state.picture_copy))
        return state.picture_copy;
    // A picture that has not reached the desktop yet keeps the name made for
    // it, however often it is tried again.
    if (!bridge->unsent_source.empty() && bridge->unsent_source == *source &&
        file_exists(bridge->unsent_copy))
        return bridge->unsent_copy;
    std::string made, error;
    if (!picture_source_usable(*source, &error)) {
        say(error + "; not passing it on");
        *usable = false;
        return "";
    }
    bridge->unsent_source = *source;
    bridge->unsent_copy.clear();
    if (!may_copy)
        error = why_not;
    else if (make_fresh_picture(*source, bridge_picture_dir(), &made, &error)) {
        bridge->unsent_copy = made;
        return made;
    }
    if (!error.empty())
        say(error + "; passing the picture on by its own name");
    bridge->unsent_copy = *source;
    return *source;
}

bool mirror(Bridge *bridge);

gboolean plasma_retry_due(gpointer data)
{
    auto *bridge = static_cast<Bridge *>(data);
    bridge->plasma_retry = 0;
    mirror(bridge);
    return G_SOURCE_REMOVE;
}

// plasmashell is there but not ready: another pass shortly, unless one is
// already waiting.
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
    if (!bridge->plasma_retry)
        bridge->plasma_retry = g_timeout_add(kPlasmaRetryMs, plasma_retry_due, bridge);
}

// Writes to the desktop; false when it did not take them.
bool write_desktop(Bridge *bridge, const std::vector<DesktopWrite> &writes,
                   const XfceBackdrops &backdrops, std::vector<std::string> *problems)
{
    std::string error;
    if (bridge->kind == DesktopKind::Kde) {
        // Absent: quietly tried again when plasmashell appears on the bus.
        PlasmaResult result = writes.empty() ? PlasmaResult::Done
                                             : write_plasma(bridge->bus, writes, &error);
        if (result == PlasmaResult::Refused)
            say(error + "; nothing was changed, it is tried again at the next change");
        if (result == PlasmaResult::NotReady)
            retry_plasma(bridge, error);
        else
            bridge->not_ready_passes = 0;
        return result == PlasmaResult::Done;
    }
    if (writes.empty())
        return true;
    if (bridge->kind == DesktopKind::Xfce) {
        if (write_xfconf(bridge->bus, writes, backdrops.paths, &error))
            return true;
        say(error);
        return false;
    }
    if (bridge->kind == DesktopKind::Lxqt)  // quietly tried again when pcmanfm-qt appears
        return write_pcmanfm(bridge->bus, writes, &error);
    if (bridge->kind == DesktopKind::Sway) {
        if (write_sway(sway_socket(), writes, &error))
            return true;
        say(error);
        return false;
    }
    write_gsettings(writes, problems);
    return true;
}

bool same_state(const MirrorState &a, const MirrorState &b)
{
    bool same = a.picture_copy == b.picture_copy && a.previous_copy == b.previous_copy;
    for (BackgroundKey key : kAllBackgroundKeys)
        same = same && a.mirrored[key] == b.mirrored[key];
    return same;
}

// Saves kind's state; then, when may_prune, removes the pictures of ours no
// desktop's record names any more. What a record names stays: the picture
// and the one before it, which the desktop may still be reading. Pruning
// needs the lock, since another bridge holds it between making a picture
// and naming it, and a record read whole, naming every desktop's pictures.
// unsent is a copy made for a desktop that has not taken it yet: kept too,
// for the next try.
void keep_state(DesktopKind kind, const MirrorState &state, bool may_prune, const std::string &unsent)
{
    std::string file = bridge_state_file(), error;
    if (!save_mirror_state(file, kind, state, &error)) {
        say(error);
        return;
    }
    std::vector<std::string> keep = {state.picture_copy, state.previous_copy, unsent};
    if (may_prune && recorded_copies(file, &keep, &error))
        prune_pictures(bridge_picture_dir(), keep);
}

bool mirror(Bridge *bridge)
{
    BackgroundValues now;
    if (!read_set_values(&now))
        return false;
    std::string lock_error;
    StateLock lock;
    bool locked = lock_bridge_state(&lock, kStateLockWaitSeconds, &lock_error);
    std::string error;
    MirrorState state;
    bool state_known = load_mirror_state(bridge_state_file(), bridge->kind, &state, &error);
    // A fresh name no record can name would be pruned by the next pass of
    // any bridge, or never.
    if (!state_known)
        say(error + "; taking everything as new, pictures by their own names");
    MirrorState before = state;
    bool written = true;
    XfceBackdrops backdrops;
    if (bridge->kind == DesktopKind::Xfce) {
        written = read_xfce_backdrops(bridge->bus, read_xfce_screen(bridge->display_name),
                                      &backdrops, &error);
        if (!written)
            say(error);
        // A path made now has nothing yet: it gets everything.
        if (backdrops.created)
            state.mirrored = BackgroundValues();
    }
    if (bridge->forget_mirrored)
        state.mirrored = BackgroundValues();
    bool picture_usable = true;
    std::string picture;
    BackgroundValues passed = now;
    std::vector<std::string> problems;
    if (written) {
        picture = desktop_picture(bridge, now, state, locked && state_known,
                                  state_known ? lock_error : "", &picture_usable);
        if (!picture_usable)  // tried again at the next change
            passed[BackgroundKey::PictureFilename] = state.mirrored[BackgroundKey::PictureFilename];
        written = write_desktop(
            bridge, map_background(bridge->kind, passed, state.mirrored, picture, &problems),
            backdrops, &problems);
    }
    for (const auto &problem : problems)
        say(problem);
    if (written) {
        record_mirrored(passed, &state);
        bridge->forget_mirrored = false;
    } else {
        // What the desktop holds is not known now (a service that restarted
        // or timed out may have lost or missed any of it): the next pass
        // gives it the whole of the current settings.
        state.mirrored = BackgroundValues();
    }
    // Even when the write failed part of the desktop may show the new name,
    // where it is written piece by piece; Plasma and pcmanfm-qt take all or
    // nothing.
    bool all_or_nothing = bridge->kind == DesktopKind::Kde || bridge->kind == DesktopKind::Lxqt;
    if (written || !all_or_nothing)
        record_picture_given(picture, &state);
    if (written) {
        bridge->unsent_source.clear();
        bridge->unsent_copy.clear();
    }
    if (!state_known || !same_state(state, before))
        keep_state(bridge->kind, state, locked && state_known, bridge->unsent_copy);
    return written;
}

void mirror_settled(void *data)
{
    mirror(static_cast<Bridge *>(data));
}

// pcmanfm-qt and plasmashell may start after the bridge, or again: what
// they have not had yet is passed on once they are there.
void on_desktop_appeared(GDBusConnection *, const char *, const char *, gpointer data)
{
    settle_later(&static_cast<Bridge *>(data)->settle);
}

void on_service_appeared(GDBusConnection *, const char *, const char *, gpointer data)
{
    static_cast<Bridge *>(data)->service_seen = true;
}

// xfconfd keeps what it is given in memory for a while: one that ends
// before saving it comes back without it.
void on_service_vanished(GDBusConnection *, const char *, gpointer data)
{
    auto *bridge = static_cast<Bridge *>(data);
    if (bridge->service_seen)
        bridge->forget_mirrored = true;
}

// In an X session the bridge ends with the display, as the session's other
// programs do; without one (GNOME on Wayland) it ends with the session bus.
void follow_display(const char *display_name)
{
    if (display_name || getenv("DISPLAY"))
        end_with_display(display_name, nullptr, nullptr);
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
    Bridge bridge{kind, display_name, bus.get(), {}, once, false, false, 0, 0, "", ""};
    bridge.settle = {mirror_settled, &bridge, 0};
    if (!desktop_reachable(bridge))
        return 0;
    if (once)
        return mirror(&bridge) ? 0 : 1;
    // Watching before the first pass means no change can slip in between.
    if (!settle_on_key_changes(&bridge.settle))
        return 1;
    follow_display(display_name);
    if (kind == DesktopKind::Sway)
        end_with_sway();
    if (kind == DesktopKind::Lxqt || kind == DesktopKind::Kde)
        g_bus_watch_name_on_connection(bridge.bus,
                                       kind == DesktopKind::Kde ? kPlasmashellName : kPcmanfmName,
                                       G_BUS_NAME_WATCHER_FLAGS_NONE, on_desktop_appeared, nullptr,
                                       &bridge, nullptr);
    if (kind == DesktopKind::Xfce)
        g_bus_watch_name_on_connection(bridge.bus, kXfconfName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_service_appeared, on_service_vanished, &bridge, nullptr);
    mirror(&bridge);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}
