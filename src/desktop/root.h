#pragma once

#include "compose.h"

#include <X11/Xlib.h>

#include <string>

// Colour text as the background keys hold it ("#rrrrggggbbbb", "#rrggbb", a
// colour name), understood the way the X server understands it.
bool parse_color(Display *display, const char *text, Rgb *out);

// Makes canvas (screen-sized, RGB) the root window's background and
// advertises it in _XROOTPMAP_ID and ESETROOT_PMAP_ID. The pixmap outlives
// this connection; the one a previous setter left behind is freed.
bool publish_root_background(Display *display, const GdkPixbuf *canvas, std::string *error);
