#include "compose.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

struct NamedPlacement {
    const char *name;
    Placement placement;
};

const NamedPlacement kPlacements[] = {
    {"none", Placement::NoPicture},         {"wallpaper", Placement::Wallpaper},
    {"zoom", Placement::Zoom},         {"centered", Placement::Centered},
    {"scaled", Placement::Scaled},     {"stretched", Placement::Stretched},
    {"spanned", Placement::Spanned},
};

// Rounded, so both ends of a gradient carry exactly the two key colours.
guint8 blend(guint8 from, guint8 to, int step, int steps)
{
    if (steps <= 1)
        return from;
    int last = steps - 1;
    return static_cast<guint8>((from * (last - step) + to * step + last / 2) / last);
}

Rgb blend_rgb(Rgb from, Rgb to, int step, int steps)
{
    return {blend(from.r, to.r, step, steps), blend(from.g, to.g, step, steps),
            blend(from.b, to.b, step, steps)};
}

void put_rgb(guchar *pixel, Rgb c)
{
    pixel[0] = c.r;
    pixel[1] = c.g;
    pixel[2] = c.b;
}

void fill_row(guchar *row, int width, int channels, Rgb c)
{
    for (int x = 0; x < width; ++x)
        put_rgb(row + x * channels, c);
}

void fill_shading(GdkPixbuf *canvas, const Look &look)
{
    int width = gdk_pixbuf_get_width(canvas);
    int height = gdk_pixbuf_get_height(canvas);
    int stride = gdk_pixbuf_get_rowstride(canvas);
    int channels = gdk_pixbuf_get_n_channels(canvas);
    guchar *pixels = gdk_pixbuf_get_pixels(canvas);

    if (look.shading == Shading::Vertical) {
        for (int y = 0; y < height; ++y)
            fill_row(pixels + y * stride, width, channels,
                     blend_rgb(look.primary, look.secondary, y, height));
        return;
    }
    // Solid and horizontal shading repeat one row all the way down.
    for (int x = 0; x < width; ++x) {
        Rgb c = look.shading == Shading::Horizontal
                    ? blend_rgb(look.primary, look.secondary, x, width)
                    : look.primary;
        put_rgb(pixels + x * channels, c);
    }
    size_t row_bytes = static_cast<size_t>(width) * channels;
    for (int y = 1; y < height; ++y)
        memcpy(pixels + y * stride, pixels, row_bytes);
}

// Draws the picture scaled to shown_w x shown_h with its top-left corner at
// (x, y), clipped to area and the canvas; pictures with alpha blend over the
// colours.
void place(GdkPixbuf *canvas, const GdkPixbuf *picture, const Area &area, int x, int y,
           int shown_w, int shown_h)
{
    int left = std::max({0, area.x, x});
    int top = std::max({0, area.y, y});
    int right = std::min({gdk_pixbuf_get_width(canvas), area.x + area.width, x + shown_w});
    int bottom = std::min({gdk_pixbuf_get_height(canvas), area.y + area.height, y + shown_h});
    if (right <= left || bottom <= top)
        return;
    double scale_x = static_cast<double>(shown_w) / gdk_pixbuf_get_width(picture);
    double scale_y = static_cast<double>(shown_h) / gdk_pixbuf_get_height(picture);
    gdk_pixbuf_composite(picture, canvas, left, top, right - left, bottom - top, x, y,
                         scale_x, scale_y, GDK_INTERP_BILINEAR, 255);
}

void place_tiled(GdkPixbuf *canvas, const GdkPixbuf *picture, const Area &area)
{
    int w = gdk_pixbuf_get_width(picture);
    int h = gdk_pixbuf_get_height(picture);
    for (int y = area.y; y < area.y + area.height; y += h)
        for (int x = area.x; x < area.x + area.width; x += w)
            place(canvas, picture, area, x, y, w, h);
}

// Aspect-preserving scale, centred: to cover the area (cropping) or to fit
// inside it (leaving colour bands).
void place_fitted(GdkPixbuf *canvas, const GdkPixbuf *picture, const Area &area, bool cover)
{
    int w = gdk_pixbuf_get_width(picture);
    int h = gdk_pixbuf_get_height(picture);
    double fx = static_cast<double>(area.width) / w;
    double fy = static_cast<double>(area.height) / h;
    double f = cover ? std::max(fx, fy) : std::min(fx, fy);
    int shown_w = std::max(1, static_cast<int>(std::lround(w * f)));
    int shown_h = std::max(1, static_cast<int>(std::lround(h * f)));
    place(canvas, picture, area, area.x + (area.width - shown_w) / 2,
          area.y + (area.height - shown_h) / 2, shown_w, shown_h);
}

void place_in(GdkPixbuf *canvas, const GdkPixbuf *picture, Placement placement, const Area &area)
{
    int w = gdk_pixbuf_get_width(picture);
    int h = gdk_pixbuf_get_height(picture);
    switch (placement) {
    case Placement::NoPicture:
        break;
    case Placement::Wallpaper:
        place_tiled(canvas, picture, area);
        break;
    case Placement::Centered:
        place(canvas, picture, area, area.x + (area.width - w) / 2,
              area.y + (area.height - h) / 2, w, h);
        break;
    case Placement::Scaled:
        place_fitted(canvas, picture, area, false);
        break;
    case Placement::Stretched:
        place(canvas, picture, area, area.x, area.y, area.width, area.height);
        break;
    case Placement::Zoom:
    case Placement::Spanned:
        place_fitted(canvas, picture, area, true);
        break;
    }
}

}  // namespace

bool parse_placement(const char *name, Placement *out)
{
    for (const auto &p : kPlacements) {
        if (g_strcmp0(name, p.name) == 0) {
            *out = p.placement;
            return true;
        }
    }
    return false;
}

bool parse_shading(const char *name, Shading *out)
{
    if (g_strcmp0(name, "solid") == 0)
        *out = Shading::Solid;
    else if (g_strcmp0(name, "horizontal-gradient") == 0)
        *out = Shading::Horizontal;
    else if (g_strcmp0(name, "vertical-gradient") == 0)
        *out = Shading::Vertical;
    else
        return false;
    return true;
}

GdkPixbuf *compose_background(const GdkPixbuf *picture, const Look &look, int width, int height,
                              const std::vector<Area> &monitors)
{
    GdkPixbuf *canvas = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    if (!canvas)
        return nullptr;
    fill_shading(canvas, look);
    if (!picture)
        return canvas;

    const Area whole{0, 0, width, height};
    // The root window is the bounding box of all monitors, so spanning them
    // is zooming over it.
    if (look.placement == Placement::Spanned || monitors.empty()) {
        place_in(canvas, picture, look.placement, whole);
        return canvas;
    }
    for (const Area &monitor : monitors)
        place_in(canvas, picture, look.placement, monitor);
    return canvas;
}
