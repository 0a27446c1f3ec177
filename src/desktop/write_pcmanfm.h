#pragma once

#include "mirror_map.h"

#include <gio/gio.h>

#include <string>
#include <vector>

// The session bus name of the running pcmanfm-qt, LXQt's desktop.
extern const char kPcmanfmName[];

// Gives the running pcmanfm-qt the picture and mode of writes (schema
// "pcmanfm-qt") through its setWallpaper call on the session bus. False with
// *error when pcmanfm-qt does not run.
bool write_pcmanfm(GDBusConnection *bus, const std::vector<DesktopWrite> &writes,
                   std::string *error);
