#pragma once

#include "detect.h"

// Passes the GNOME 2 background keys on to the settings of desktop kind
// (which draws the background itself): what changed in the keys since the last
// time, then, unless once, again after each change. Needs no X display;
// with one (display_name, null for $DISPLAY) it ends with it, and XFCE's
// outputs are read from it. Returns the exit status: 0 also where there is
// nothing to do (a desktop it cannot write to).
int run_bridge(DesktopKind kind, bool once, const char *display_name);
