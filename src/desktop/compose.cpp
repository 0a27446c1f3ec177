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

void place_tiled(GdkPixbuf *canvas, const GdkPixbuf *picture, int w, int h, const Area &area)
{
    for (int y = area.y; y < area.y + area.height; y += h)
        for (int x = area.x; x < area.x + area.width; x += w)
            place(canvas, picture, area, x, y, w, h);
}

// The size at which a w x h picture shows in area. Zoom and spanned keep its
// shape and cover the area (cropping), scaled keeps its shape and fits
// inside (leaving colour bands).
void shown_size(Placement placement, const Area &area, int w, int h, int *shown_w, int *shown_h)
{
    *shown_w = w;
    *shown_h = h;
    if (placement == Placement::Stretched) {
        *shown_w = area.width;
        *shown_h = area.height;
        return;
    }
    bool cover = placement == Placement::Zoom || placement == Placement::Spanned;
    if (!cover && placement != Placement::Scaled)
        return;
    double fx = static_cast<double>(area.width) / w;
    double fy = static_cast<double>(area.height) / h;
    double f = cover ? std::max(fx, fy) : std::min(fx, fy);
    *shown_w = std::max(1, static_cast<int>(std::lround(w * f)));
    *shown_h = std::max(1, static_cast<int>(std::lround(h * f)));
}

// Every style but tiling centres the picture in the area at its shown size.
void place_in(GdkPixbuf *canvas, const GdkPixbuf *picture, int w, int h, Placement placement,
              const Area &area)
{
    if (placement == Placement::NoPicture)
        return;
    if (placement == Placement::Wallpaper) {
        place_tiled(canvas, picture, w, h, area);
        return;
    }
    int shown_w, shown_h;
    shown_size(placement, area, w, h, &shown_w, &shown_h);
    place(canvas, picture, area, area.x + (area.width - shown_w) / 2,
          area.y + (area.height - shown_h) / 2, shown_w, shown_h);
}

// The root window is the bounding box of all monitors, so spanning them is
// placing the picture once over it.
std::vector<Area> areas_for(Placement placement, int width, int height,
                            const std::vector<Area> &monitors)
{
    if (placement == Placement::Spanned || monitors.empty())
        return {{0, 0, width, height}};
    return monitors;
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

void decode_size(const Look &look, int width, int height, const std::vector<Area> &monitors,
                 int picture_width, int picture_height, int *decode_width, int *decode_height)
{
    *decode_width = picture_width;
    *decode_height = picture_height;
    // Tiles and centred pictures show their own pixels one for one: any
    // resampling would change them.
    if (look.placement == Placement::Wallpaper || look.placement == Placement::Centered ||
        look.placement == Placement::NoPicture)
        return;
    int need_w = 1, need_h = 1;
    for (const Area &area : areas_for(look.placement, width, height, monitors)) {
        int shown_w, shown_h;
        shown_size(look.placement, area, picture_width, picture_height, &shown_w, &shown_h);
        need_w = std::max(need_w, shown_w);
        need_h = std::max(need_h, shown_h);
    }
    // Enlarging is left to the drawing, which does it from the real pixels.
    *decode_width = std::min(picture_width, need_w);
    *decode_height = std::min(picture_height, need_h);
}

GdkPixbuf *compose_background(const GdkPixbuf *picture, int picture_width, int picture_height,
                              const Look &look, int width, int height,
                              const std::vector<Area> &monitors)
{
    GdkPixbuf *canvas = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    if (!canvas)
        return nullptr;
    fill_shading(canvas, look);
    if (!picture)
        return canvas;
    for (const Area &area : areas_for(look.placement, width, height, monitors))
        place_in(canvas, picture, picture_width, picture_height, look.placement, area);
    return canvas;
}
