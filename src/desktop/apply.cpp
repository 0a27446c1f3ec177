/*
 * Turns the background keys into a picture on the root window in three steps. read_scene asks the
 * X server for sizes and monitors and closes its connection, so the Scene it fills holds plain
 * values that render_scene can use without the server. render_scene decodes or reuses the picture
 * and composes the canvas, and publish_background opens a connection again to show it. The decoded
 * picture is shared and const, and it passes from one drawing to the next through the caller's
 * pointer.
 */
#include "apply.h"
#include "color_text.h"
#include "glib_holders.h"
#include "monitors.h"
#include "root.h"

#include <X11/Xlib.h>

#include <cstdio>

namespace {

// unique_ptr does not call its deleter on null, so a failed XOpenDisplay closes nothing.
struct DisplayCloser {
    void operator()(Display *d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr open_display(const char *display_name, std::string *error)
{
    DisplayPtr display(XOpenDisplay(display_name));
    if (!display)
        *error = std::string("cannot open display '") + XDisplayName(display_name) + "'";
    return display;
}

// A colour as the screen shows it, read as every desktop writer reads it.
bool screen_color(const char *text, Rgb *out)
{
    Rgb16 c;
    if (!read_color(text, &c))
        return false;
    *out = {static_cast<guint8>(color_channel_8bit(c.r)),
            static_cast<guint8>(color_channel_8bit(c.g)),
            static_cast<guint8>(color_channel_8bit(c.b))};
    return true;
}

// screen_color writes *out only when the text is a colour, so a refused one leaves the default
// that look_from_keys put there.
void read_key_color(BackgroundKey key, const std::string &text, Rgb *out)
{
    if (!screen_color(text.c_str(), out))
        fprintf(stderr, "lumara-desktop: %s\n",
                color_refusal(gconf_key_name(key), text.c_str()).c_str());
}

// A key the desktop cannot use falls back to its default rather than
// leaving the screen unchanged: the other keys may still be good.
Look look_from_keys(const BackgroundKeys &keys)
{
    // Defaults go in first and the keys' own values over them. The order matters: a value that
    // cannot be parsed is only reported, and what the field already holds is what gets drawn.
    Look look{keys.picture_filename, Placement::Zoom, Shading::Solid, {}, {}};
    parse_placement(default_value(BackgroundKey::PictureOptions), &look.placement);
    parse_shading(default_value(BackgroundKey::ColorShadingType), &look.shading);
    screen_color(default_value(BackgroundKey::PrimaryColor), &look.primary);
    screen_color(default_value(BackgroundKey::SecondaryColor), &look.secondary);
    if (!parse_placement(keys.picture_options.c_str(), &look.placement))
        fprintf(stderr, "lumara-desktop: unknown picture_options '%s', using %s\n",
                keys.picture_options.c_str(), default_value(BackgroundKey::PictureOptions));
    if (!parse_shading(keys.color_shading_type.c_str(), &look.shading))
        fprintf(stderr, "lumara-desktop: unknown color_shading_type '%s', using %s\n",
                keys.color_shading_type.c_str(), default_value(BackgroundKey::ColorShadingType));
    read_key_color(BackgroundKey::PrimaryColor, keys.primary_color, &look.primary);
    read_key_color(BackgroundKey::SecondaryColor, keys.secondary_color, &look.secondary);
    return look;
}

}  // namespace

bool read_scene(const char *display_name, const BackgroundKeys &keys, Scene *scene,
                std::string *error)
{
    DisplayPtr display = open_display(display_name, error);
    if (!display)
        return false;
    scene->look = look_from_keys(keys);
    int screen = DefaultScreen(display.get());
    scene->width = DisplayWidth(display.get(), screen);
    scene->height = DisplayHeight(display.get(), screen);
    scene->monitors = read_monitors(display.get());
    return true;
}

namespace {

Showing showing_of(const Scene &scene)
{
    return {scene.look.placement, scene.width, scene.height, scene.monitors};
}

// The output size counts as well as the rectangle: the same part at another scale needs other
// pixels.
bool same_region(const PictureRegion &a, const PictureRegion &b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
           a.out_width == b.out_width && a.out_height == b.out_height;
}

// The picture the scene shows, decoded unless *last still fits.
bool scene_picture(const Scene &scene, std::shared_ptr<const DecodedPicture> *last,
                   GCancellable *cancel, std::string *error)
{
    // Having no picture to show is a success, not an error: the null left in *last makes
    // render_scene draw colours only.
    if (scene.look.picture.empty() || scene.look.placement == Placement::NoPicture) {
        last->reset();
        return true;
    }
    Showing showing = showing_of(scene);
    // The region is planned again from the natural size kept with the last picture. A new monitor
    // layout can therefore force a decoding though the file is the same, while a change of colour
    // alone does not.
    if (*last && same_file(**last, scene.look.picture) &&
        same_region(plan_region(showing, (*last)->width, (*last)->height), (*last)->region))
        return true;
    auto fresh = std::make_shared<DecodedPicture>();
    if (!load_picture(scene.look.picture, showing, cancel, fresh.get(), error))
        return false;
    *last = std::move(fresh);
    return true;
}

}  // namespace

GdkPixbuf *render_scene(const Scene &scene, std::shared_ptr<const DecodedPicture> *picture,
                        GCancellable *cancel, std::string *error)
{
    // Work goes on in a copy of the pointer, so a failed or cancelled drawing leaves the caller's
    // *picture as it was.
    std::shared_ptr<const DecodedPicture> shown = *picture;
    // Cancelling is checked here as well because a reused picture skips load_picture, which is
    // otherwise the one given cancel. A null cancel counts as not cancelled.
    if (!scene_picture(scene, &shown, cancel, error) || g_cancellable_is_cancelled(cancel))
        return nullptr;
    GdkPixbuf *canvas = compose_background(shown ? shown->pixels.get() : nullptr,
                                           shown ? shown->width : 0, shown ? shown->height : 0,
                                           shown ? shown->region : PictureRegion{}, scene.look,
                                           scene.width, scene.height, scene.monitors);
    if (!canvas) {
        *error = "out of memory for a " + std::to_string(scene.width) + "x" +
                 std::to_string(scene.height) + " background";
        return nullptr;
    }
    // Only the part the screen shows was decoded, so keeping it costs little.
    *picture = std::move(shown);
    return canvas;
}

bool publish_background(const char *display_name, const GdkPixbuf *canvas, std::string *error)
{
    DisplayPtr display = open_display(display_name, error);
    return display && publish_root_background(display.get(), canvas, error);
}

bool apply_background(const char *display_name, const BackgroundKeys &keys, std::string *error)
{
    Scene scene;
    if (!read_scene(display_name, keys, &scene, error))
        return false;
    // Starts out null, so there is nothing to reuse and a picture is decoded on each call. A null
    // canvas ends the function before anything is published.
    std::shared_ptr<const DecodedPicture> picture;
    GObj<GdkPixbuf> canvas(render_scene(scene, &picture, nullptr, error));
    return canvas && publish_background(display_name, canvas.get(), error);
}
