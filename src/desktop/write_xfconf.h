#pragma once

#include "mirror_map.h"

#include <gio/gio.h>

#include <string>
#include <vector>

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

// Writes each setting (schema "xfce4-desktop", key a property's last part)
// under every backdrop path through xfconfd on the session bus. False with
// *error when xfconfd cannot be reached.
bool write_xfconf(GDBusConnection *bus, const std::vector<DesktopWrite> &writes,
                  const XfceScreen &screen, std::string *error);
