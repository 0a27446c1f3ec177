#pragma once

#include "mirror_map.h"

#include <gio/gio.h>

#include <string>
#include <vector>

// xfconfd's name on the session bus.
extern const char kXfconfName[];

// The screen as xfdesktop sees it: the RandR names of the connected outputs
// ("eDP-1"; "screen" under Xvfb) and the number of workspaces.
struct XfceScreen {
    std::vector<std::string> outputs;
    int workspaces = 1;
};

// Asks the X server (display_name, null for $DISPLAY); empty outputs and one
// workspace when it cannot be asked.
XfceScreen read_xfce_screen(const char *display_name);

// The backdrop paths ("/backdrop/screen0/monitorHDMI-1/workspace0") to
// write, given the names of the channel's existing properties: every one
// that exists, and for each connected output that has none, the workspace
// xfdesktop shows on all of them in single-workspace mode, or else every
// workspace. Pure.
std::vector<std::string> xfce_backdrop_paths(const std::vector<std::string> &property_names,
                                             const XfceScreen &screen, bool single_workspace_mode,
                                             int single_workspace_number);

// Whether xfconfd runs on the session bus or can be started through it.
bool xfconf_available(GDBusConnection *bus);

// The backdrop paths to write and whether any of them is new.
struct XfceBackdrops {
    std::vector<std::string> paths;
    // Some path has no settings at all yet: a fresh account (xfdesktop 4.20
    // writes none at start), a new output, or xfconfd restarted having lost
    // what it had not saved. Such a path needs every setting, not only what
    // changed.
    bool created = false;
};

// Asks xfconfd for the channel's backdrop properties and gives the paths
// xfce_backdrop_paths makes of them for screen. A channel without
// "/backdrop" is an ordinary fresh one. False with *error when xfconfd
// cannot be asked or no path can be found.
bool read_xfce_backdrops(GDBusConnection *bus, const XfceScreen &screen, XfceBackdrops *backdrops,
                         std::string *error);

// Writes each setting (schema "xfce4-desktop", key a property's last part)
// under every path through xfconfd on the session bus. False with *error
// at the first call that fails or times out.
bool write_xfconf(GDBusConnection *bus, const std::vector<DesktopWrite> &writes,
                  const std::vector<std::string> &paths, std::string *error);
