#include "apply.h"
#include "compose.h"
#include "glib_holders.h"
#include "monitors.h"
#include "root.h"

#include <X11/Xlib.h>

#include <cstdio>

namespace {

struct DisplayCloser {
    void operator()(Display *d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A key the desktop cannot use falls back to its default rather than
// leaving the screen unchanged: the other keys may still be good.
Look look_from_keys(Display *display, const BackgroundKeys &keys)
{
    Look look{keys.picture_filename, Placement::Zoom, Shading::Solid,
              {0x2e, 0x3a, 0x48}, {0x15, 0x1b, 0x22}};
    if (!parse_placement(keys.picture_options.c_str(), &look.placement))
        fprintf(stderr, "lumara-desktop: unknown picture_options '%s', using zoom\n",
                keys.picture_options.c_str());
    if (!parse_shading(keys.color_shading_type.c_str(), &look.shading))
        fprintf(stderr, "lumara-desktop: unknown color_shading_type '%s', using solid\n",
                keys.color_shading_type.c_str());
    if (!parse_color(display, keys.primary_color.c_str(), &look.primary))
        fprintf(stderr, "lumara-desktop: cannot parse primary_color '%s'\n",
                keys.primary_color.c_str());
    if (!parse_color(display, keys.secondary_color.c_str(), &look.secondary))
        fprintf(stderr, "lumara-desktop: cannot parse secondary_color '%s'\n",
                keys.secondary_color.c_str());
    return look;
}

// Null picture with no error: there is nothing to show but colours.
bool load_picture(const Look &look, GObj<GdkPixbuf> *picture, std::string *error)
{
    if (look.picture.empty() || look.placement == Placement::NoPicture)
        return true;
    GError *gerror = nullptr;
    picture->reset(gdk_pixbuf_new_from_file(look.picture.c_str(), &gerror));
    if (picture->get())
        return true;
    GErrorPtr owner(gerror);
    *error = "cannot read picture '" + look.picture + "': " +
             (gerror ? gerror->message : "unknown error");
    return false;
}

}  // namespace

bool apply_background(const char *display_name, const BackgroundKeys &keys, std::string *error)
{
    DisplayPtr display(XOpenDisplay(display_name));
    if (!display) {
        *error = std::string("cannot open display '") + XDisplayName(display_name) + "'";
        return false;
    }
    Look look = look_from_keys(display.get(), keys);
    GObj<GdkPixbuf> picture;
    if (!load_picture(look, &picture, error))
        return false;

    int screen = DefaultScreen(display.get());
    int width = DisplayWidth(display.get(), screen);
    int height = DisplayHeight(display.get(), screen);
    GObj<GdkPixbuf> canvas(
        compose_background(picture.get(), look, width, height, read_monitors(display.get())));
    if (!canvas) {
        *error = "out of memory for a " + std::to_string(width) + "x" + std::to_string(height) +
                 " background";
        return false;
    }
    return publish_root_background(display.get(), canvas.get(), error);
}
