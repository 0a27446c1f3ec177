#pragma once

#include "compose.h"

#include <X11/Xlib.h>

#include <vector>

// The monitors RandR describes on display's default screen, in root
// coordinates. Empty when the server has no RandR 1.5 or reports none; the
// caller then treats the whole root window as one monitor.
std::vector<Area> read_monitors(Display *display);

// Asks for RandR's screen change events on the root window; false without
// RandR. *event_base is where RandR's event numbers start.
bool watch_monitor_layout(Display *display, int *event_base);
