#pragma once

#include "picture_decode.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>
#include <vector>

// How the picture sits on the screen; the names are those of the
// picture_options key.
enum class Placement { NoPicture, Wallpaper, Zoom, Centered, Scaled, Stretched, Spanned };

// What fills the screen where the picture does not reach.
enum class Shading { Solid, Horizontal, Vertical };

struct Rgb {
    guint8 r, g, b;
};

// Everything the five background keys say, already parsed.
struct Look {
    std::string picture;  // empty: colours only
    Placement placement;
    Shading shading;
    Rgb primary;
    Rgb secondary;
};

// A rectangle of the root window in root coordinates.
struct Area {
    int x, y, width, height;
};

// False for names the desktop does not know; *out is left alone then.
bool parse_placement(const char *name, Placement *out);
bool parse_shading(const char *name, Shading *out);
// The key's name for placement.
const char *placement_name(Placement placement);

// Where a picture goes: a width x height root with these monitors.
struct Showing {
    Placement placement;
    int width, height;
    std::vector<Area> monitors;
};

// The part of a picture_width x picture_height picture that showing lets be
// seen, and the size to decode that part at so that drawing it loses
// nothing: the largest size any monitor shows it at, never more than its own.
// Tiled and centred pictures keep their own pixels and are only cut.
PictureRegion plan_region(const Showing &showing, int picture_width, int picture_height);

// A new opaque width x height picture of the whole background. picture may be
// null (colours only); it holds region of a picture whose natural size is
// picture_width x picture_height, which decides where it goes. Every style
// but spanned places the picture in each of monitors separately; no monitors
// means the whole canvas is one. Caller owns the result.
GdkPixbuf *compose_background(const GdkPixbuf *picture, int picture_width, int picture_height,
                              const PictureRegion &region, const Look &look, int width,
                              int height, const std::vector<Area> &monitors);
