#pragma once

#include "compose.h"

#include <X11/Xlib.h>

#include <string>

// Makes canvas (screen-sized, RGB) the root window's background and
// advertises it in _XROOTPMAP_ID and ESETROOT_PMAP_ID. The pixmap outlives
// this connection; the one a previous setter left behind is freed.
bool publish_root_background(Display *display, const GdkPixbuf *canvas, std::string *error);
