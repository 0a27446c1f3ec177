#include "bridge.h"
#include "bridge_pass.h"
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

// One pass, from reading the keys to pruning what no desktop is given any
// more.
struct Pass {
    PassFacts facts;
    bool locked = false;       // every bridge of the user waits for this one
    std::string lock_error;    // why not, when not
    bool state_known = false;  // the state file was read
    std::string source_error;  // why the picture cannot be given, if it cannot
    XfceBackdrops backdrops;
    bool reachable = true;  // the desktop's outputs could be read (XFCE)
    PassDecision decision;
    std::string picture;  // the name the desktop is given, empty if none
    bool written = false;
    MirrorState state;  // as recorded after the write
};

// Read: the keys, the state under the lock, and what the files it names
// are now. False when the keys cannot be read (said why).
bool read_pass(Bridge *bridge, Pass *pass, StateLock *lock)
{
    PassFacts &facts = pass->facts;
    facts.kind = bridge->kind;
    if (!read_background_values(&facts.now))
        return false;
    pass->locked = lock_bridge_state(lock, kStateLockWaitSeconds, &pass->lock_error);
    std::string error;
    pass->state_known = load_mirror_state(bridge_state_file(), bridge->kind, &facts.state, &error);
    // A fresh name no record can name would be pruned by the next pass of
    // any bridge, or never.
    if (!pass->state_known)
        say(error + "; taking everything as new, pictures by their own names");
    facts.forget_mirrored = bridge->forget_mirrored;
    if (bridge->kind == DesktopKind::Xfce) {
        pass->reachable = read_xfce_backdrops(
            bridge->bus, read_xfce_screen(bridge->display_name), &pass->backdrops, &error);
        if (!pass->reachable)
            say(error);
        // A path made now has nothing yet: it gets everything.
        if (pass->backdrops.created)
            facts.forget_mirrored = true;
    }
    facts.given_exists = file_exists(facts.state.picture_copy);
    facts.unsent_source = bridge->unsent_source;
    facts.unsent_exists = file_exists(bridge->unsent_copy);
    const auto &source = facts.now[BackgroundKey::PictureFilename];
    if (source && !source->empty() && g_path_is_absolute(source->c_str()))
        facts.source_usable = picture_source_usable(*source, &pass->source_error);
    facts.may_copy = pass->locked && pass->state_known;
    return true;
}

// The picture's name for the desktop, as decided: a fresh name made now
// where one may be, else the picture's own path. A picture that has not
// reached the desktop yet keeps the name made for it, however often it is
// tried again.
std::string give_picture(Bridge *bridge, const Pass &pass)
{
    const auto &source = pass.facts.now[BackgroundKey::PictureFilename];
    switch (pass.decision.picture) {
    case PictureAction::NoPicture:
        return "";
    case PictureAction::KeepGiven:
        return pass.facts.state.picture_copy;
    case PictureAction::KeepUnsent:
        return bridge->unsent_copy;
    case PictureAction::Refuse:
        say(pass.source_error + "; not passing it on");
        return "";
    case PictureAction::OwnName:
    case PictureAction::MakeFresh:
        break;
    }
    bridge->unsent_source = *source;
    bridge->unsent_copy.clear();
    std::string made, error = pass.state_known ? pass.lock_error : "";
    if (pass.decision.picture == PictureAction::MakeFresh &&
        make_fresh_picture(*source, bridge_picture_dir(), &made, &error)) {
        bridge->unsent_copy = made;
        return made;
    }
    if (!error.empty())
        say(error + "; passing the picture on by its own name");
    bridge->unsent_copy = *source;
    return *source;
}

// Write: the picture's name, then the settings; false when the desktop did
// not take them.
bool write_pass(Bridge *bridge, Pass *pass)
{
    if (!pass->reachable)
        return false;
    pass->picture = give_picture(bridge, *pass);
    std::vector<std::string> problems;
    bool written = write_desktop(
        bridge, pass_writes(bridge->kind, pass->decision, pass->picture, &problems),
        pass->backdrops, &problems);
    for (const auto &problem : problems)
        say(problem);
    return written;
}

// Prune: saves kind's state when it changed, then, where the lock is held
// and the state known, removes the pictures of ours no desktop's record
// names any more. What a record names stays: the picture and the one
// before it, which the desktop may still be reading. Pruning needs the
// lock, since another bridge holds it between making a picture and naming
// it, and a record read whole, naming every desktop's pictures.
void prune_pass(Bridge *bridge, const Pass &pass)
{
    if (pass.state_known && same_state(pass.state, pass.facts.state))
        return;
    std::string file = bridge_state_file(), error;
    if (!save_mirror_state(file, bridge->kind, pass.state, &error)) {
        say(error);
        return;
    }
    std::vector<std::string> keep = pictures_in_use(pass.state, bridge->unsent_copy);
    if (pass.locked && pass.state_known && recorded_copies(file, &keep, &error))
        prune_pictures(bridge_picture_dir(), keep);
}

bool mirror(Bridge *bridge)
{
    Pass pass;
    StateLock lock;  // held to the end of the pass
    if (!read_pass(bridge, &pass, &lock))
        return false;
    pass.decision = decide_pass(pass.facts);
    pass.written = write_pass(bridge, &pass);
    // Record.
    pass.state = pass.facts.state;
    record_pass(bridge->kind, pass.decision.passed, pass.picture, pass.written, &pass.state);
    if (pass.written) {
        bridge->forget_mirrored = false;
        bridge->unsent_source.clear();
        bridge->unsent_copy.clear();
    }
    prune_pass(bridge, pass);
    return pass.written;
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
