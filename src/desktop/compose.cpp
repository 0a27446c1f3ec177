#include "compose.h"
#include "background_keys.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Indexed by PictureStyle.
const Placement kPlacements[kPictureStyleCount] = {
    Placement::NoPicture, Placement::Wallpaper, Placement::Centered, Placement::Scaled,
    Placement::Stretched, Placement::Zoom,      Placement::Spanned,
};

// Indexed by ShadingType.
const Shading kShadings[kShadingTypeCount] = {Shading::Solid, Shading::Horizontal,
                                              Shading::Vertical};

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

// The picture at hand: its natural size, and the part of it that pixels
// holds (perhaps smaller than that part really is).
struct Source {
    const GdkPixbuf *pixels;
    int width, height;
    PictureRegion region;
};

// Draws the picture as if it were whole and scaled to shown_w x shown_h with
// its top-left corner at (x, y), clipped to area, the canvas and the part at
// hand; pictures with alpha blend over the colours.
void place(GdkPixbuf *canvas, const Source &source, const Area &area, int x, int y, int shown_w,
           int shown_h)
{
    double fx = static_cast<double>(shown_w) / source.width;
    double fy = static_cast<double>(shown_h) / source.height;
    const PictureRegion &held = source.region;
    double held_x = x + held.x * fx, held_y = y + held.y * fy;
    int left = std::max({0, area.x, x, static_cast<int>(std::lround(held_x))});
    int top = std::max({0, area.y, y, static_cast<int>(std::lround(held_y))});
    int right = std::min({gdk_pixbuf_get_width(canvas), area.x + area.width, x + shown_w,
                          static_cast<int>(std::lround(held_x + held.width * fx))});
    int bottom = std::min({gdk_pixbuf_get_height(canvas), area.y + area.height, y + shown_h,
                           static_cast<int>(std::lround(held_y + held.height * fy))});
    if (right <= left || bottom <= top)
        return;
    double scale_x = held.width * fx / gdk_pixbuf_get_width(source.pixels);
    double scale_y = held.height * fy / gdk_pixbuf_get_height(source.pixels);
    gdk_pixbuf_composite(source.pixels, canvas, left, top, right - left, bottom - top, held_x,
                         held_y, scale_x, scale_y, GDK_INTERP_BILINEAR, 255);
}

void place_tiled(GdkPixbuf *canvas, const Source &source, const Area &area)
{
    for (int y = area.y; y < area.y + area.height; y += source.height)
        for (int x = area.x; x < area.x + area.width; x += source.width)
            place(canvas, source, area, x, y, source.width, source.height);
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
void centre_in(Placement placement, const Area &area, int w, int h, int *x, int *y, int *shown_w,
               int *shown_h)
{
    shown_size(placement, area, w, h, shown_w, shown_h);
    *x = area.x + (area.width - *shown_w) / 2;
    *y = area.y + (area.height - *shown_h) / 2;
}

void place_in(GdkPixbuf *canvas, const Source &source, Placement placement, const Area &area)
{
    if (placement == Placement::NoPicture)
        return;
    if (placement == Placement::Wallpaper) {
        place_tiled(canvas, source, area);
        return;
    }
    int x, y, shown_w, shown_h;
    centre_in(placement, area, source.width, source.height, &x, &y, &shown_w, &shown_h);
    place(canvas, source, area, x, y, shown_w, shown_h);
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
    PictureStyle style;
    if (!parse_style_word(name, &style))
        return false;
    *out = kPlacements[static_cast<int>(style)];
    return true;
}

const char *placement_name(Placement placement)
{
    for (int i = 0; i < kPictureStyleCount; ++i) {
        if (kPlacements[i] == placement)
            return style_word(static_cast<PictureStyle>(i));
    }
    return style_word(PictureStyle::NoPicture);
}

bool parse_shading(const char *name, Shading *out)
{
    ShadingType shading;
    if (!parse_shading_word(name, &shading))
        return false;
    *out = kShadings[static_cast<int>(shading)];
    return true;
}

PictureRegion plan_region(const Showing &showing, int picture_width, int picture_height)
{
    double left = picture_width, top = picture_height, right = 0, bottom = 0;
    double scale_x = 0, scale_y = 0;  // the largest any area shows it at
    for (const Area &area :
         areas_for(showing.placement, showing.width, showing.height, showing.monitors)) {
        int area_right = std::min(area.x + area.width, showing.width);
        int area_bottom = std::min(area.y + area.height, showing.height);
        if (showing.placement == Placement::Wallpaper) {
            // Every tile starts at the area's corner: the first one shows
            // the most of the picture that any does.
            left = top = 0;
            right = std::max(right, static_cast<double>(std::min(picture_width, area.width)));
            bottom = std::max(bottom, static_cast<double>(std::min(picture_height, area.height)));
            scale_x = scale_y = 1;
            continue;
        }
        int x, y, shown_w, shown_h;
        centre_in(showing.placement, area, picture_width, picture_height, &x, &y, &shown_w,
                  &shown_h);
        int seen_left = std::max({0, area.x, x}), seen_right = std::min(area_right, x + shown_w);
        int seen_top = std::max({0, area.y, y}), seen_bottom = std::min(area_bottom, y + shown_h);
        if (seen_right <= seen_left || seen_bottom <= seen_top)
            continue;
        double fx = static_cast<double>(shown_w) / picture_width;
        double fy = static_cast<double>(shown_h) / picture_height;
        left = std::min(left, (seen_left - x) / fx);
        right = std::max(right, (seen_right - x) / fx);
        top = std::min(top, (seen_top - y) / fy);
        bottom = std::max(bottom, (seen_bottom - y) / fy);
        scale_x = std::max(scale_x, fx);
        scale_y = std::max(scale_y, fy);
    }
    PictureRegion region;
    if (right <= left || bottom <= top) {
        // Nowhere to be seen: a token of it still tells whether it decodes.
        region = {0, 0, picture_width, picture_height, 1, 1};
        return region;
    }
    // A pixel more each way for the smoothing at the edges; enlarging is left
    // to the drawing, which does it from the real pixels.
    region.x = std::max(0, static_cast<int>(std::floor(left)) - 1);
    region.y = std::max(0, static_cast<int>(std::floor(top)) - 1);
    region.width = std::min(picture_width, static_cast<int>(std::ceil(right)) + 1) - region.x;
    region.height = std::min(picture_height, static_cast<int>(std::ceil(bottom)) + 1) - region.y;
    region.out_width = std::clamp(static_cast<int>(std::ceil(region.width * scale_x)), 1,
                                  region.width);
    region.out_height = std::clamp(static_cast<int>(std::ceil(region.height * scale_y)), 1,
                                   region.height);
    return region;
}

GdkPixbuf *compose_background(const GdkPixbuf *picture, int picture_width, int picture_height,
                              const PictureRegion &region, const Look &look, int width,
                              int height, const std::vector<Area> &monitors)
{
    GdkPixbuf *canvas = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    if (!canvas)
        return nullptr;
    fill_shading(canvas, look);
    if (!picture)
        return canvas;
    Source source{picture, picture_width, picture_height, region};
    for (const Area &area : areas_for(look.placement, width, height, monitors))
        place_in(canvas, source, look.placement, area);
    return canvas;
}
