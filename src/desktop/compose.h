#pragma once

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

// The size to decode a picture_width x picture_height picture at so that
// drawing it as look says on a width x height root with these monitors loses
// nothing: the largest size any monitor shows it at, never more than its own.
void decode_size(const Look &look, int width, int height, const std::vector<Area> &monitors,
                 int picture_width, int picture_height, int *decode_width, int *decode_height);

// A new opaque width x height picture of the whole background. picture may be
// null (colours only); it may be decoded smaller than its natural size
// picture_width x picture_height, which decides where it goes. Every style
// but spanned places the picture in each of monitors separately; no monitors
// means the whole canvas is one. Caller owns the result.
GdkPixbuf *compose_background(const GdkPixbuf *picture, int picture_width, int picture_height,
                              const Look &look, int width, int height,
                              const std::vector<Area> &monitors);
