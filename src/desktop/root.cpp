/*
 * Builds a server-side pixmap from a picture in memory, makes it the root window's background and
 * announces its id in two root properties. The pixmap comes first, so a failure there leaves the
 * root window and both properties untouched. Then the old ids are read, the new one is written and
 * shown, and the pixmap a former setter left is released. Pixel conversion follows the colour
 * masks of the default visual, so no fixed bit layout is assumed.
 */
#include "root.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace {

// One colour channel of a TrueColor pixel: where its bits sit and how many.
struct Channel {
    int shift;
    int bits;
};

// Finds a channel's place by counting zero bits below the mask, then the ones: 0xf800 gives shift
// 11 and 5 bits, 0x07e0 gives shift 5 and 6 bits.
Channel channel_of(unsigned long mask)
{
    Channel c{0, 0};
    // An empty mask must leave here: the loop below would never find a set bit.
    if (!mask)
        return c;
    while (!(mask & 1)) {
        mask >>= 1;
        ++c.shift;
    }
    while (mask & 1) {
        mask >>= 1;
        ++c.bits;
    }
    return c;
}

// Scales 0..255 to the channel's range with rounding. With 5 bits the top is 31, so 128 becomes
// (128 * 31 + 127) / 255 = 16 and 255 becomes 31.
unsigned long channel_bits(guint8 value, Channel c)
{
    unsigned long top = (1UL << c.bits) - 1;
    return ((value * top + 127) / 255) << c.shift;
}

struct PixelFormat {
    Channel red, green, blue;
};

// Writes one pixel after another; the image's byte order and padding are
// Xlib's business.
void copy_pixels(XImage *image, const GdkPixbuf *canvas, const PixelFormat &format)
{
    int stride = gdk_pixbuf_get_rowstride(canvas);
    int channels = gdk_pixbuf_get_n_channels(canvas);
    const guchar *pixels = gdk_pixbuf_read_pixels(canvas);
    for (int y = 0; y < image->height; ++y) {
        // Rows may be padded, so each one starts at a multiple of the stride, not where the last
        // pixel ended. Stepping by the channel count skips an alpha byte if there is one.
        const guchar *p = pixels + y * stride;
        for (int x = 0; x < image->width; ++x, p += channels) {
            XPutPixel(image, x, y,
                      channel_bits(p[0], format.red) | channel_bits(p[1], format.green) |
                          channel_bits(p[2], format.blue));
        }
    }
}

Pixmap make_pixmap(Display *display, const GdkPixbuf *canvas, std::string *error)
{
    int screen = DefaultScreen(display);
    Visual *visual = DefaultVisual(display, screen);
    int depth = DefaultDepth(display, screen);
    // Other visual classes look colours up in a colormap, where the masks used below mean nothing.
    if (visual->c_class != TrueColor && visual->c_class != DirectColor) {
        *error = "cannot draw the background: the screen's visual is not TrueColor";
        return None;
    }
    int width = gdk_pixbuf_get_width(canvas);
    int height = gdk_pixbuf_get_height(canvas);

    // Passing 0 for the line length lets Xlib work it out from the 32-bit padding; the buffer is
    // allocated afterwards from that result.
    XImage *image = XCreateImage(display, visual, depth, ZPixmap, 0, nullptr, width, height, 32, 0);
    if (!image) {
        *error = "cannot create an X image for the background";
        return None;
    }
    // XDestroyImage frees data with free().
    image->data = static_cast<char *>(malloc(static_cast<size_t>(image->bytes_per_line) * height));
    if (!image->data) {
        XDestroyImage(image);
        *error = "out of memory for the background image";
        return None;
    }
    PixelFormat format{channel_of(visual->red_mask), channel_of(visual->green_mask),
                       channel_of(visual->blue_mask)};
    copy_pixels(image, canvas, format);

    Window root = RootWindow(display, screen);
    Pixmap pixmap = XCreatePixmap(display, root, width, height, depth);
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, width, height);
    XFreeGC(display, gc);
    XDestroyImage(image);
    return pixmap;
}

// Gives None when the property is missing or is not a single pixmap id. Xlib hands out format 32
// items as longs, the size of a Pixmap, which is why the cast fits.
Pixmap read_pixmap_property(Display *display, Window root, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    Pixmap pixmap = None;
    if (XGetWindowProperty(display, root, property, 0, 1, False, AnyPropertyType, &type,
                           &format, &items, &after, &data) == Success &&
        type == XA_PIXMAP && format == 32 && items == 1 && data)
        pixmap = *reinterpret_cast<Pixmap *>(data);
    if (data)
        XFree(data);
    return pixmap;
}

void write_pixmap_property(Display *display, Window root, Atom property, Pixmap pixmap)
{
    XChangeProperty(display, root, property, XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&pixmap), 1);
}

// Returning lets the program carry on; Xlib's default handler would end it.
int ignore_x_error(Display *, XErrorEvent *)
{
    return 0;
}

// The old pixmap's owner may be gone already, or the id stale after a
// server reset; neither is worth more than keeping on going.
void free_retained(Display *display, Pixmap old)
{
    // The first sync delivers errors of earlier requests to the usual handler. The second makes
    // those of XKillClient arrive while they are still ignored.
    XSync(display, False);
    XErrorHandler previous = XSetErrorHandler(ignore_x_error);
    XKillClient(display, old);
    XSync(display, False);
    XSetErrorHandler(previous);
}

}  // namespace

bool publish_root_background(Display *display, const GdkPixbuf *canvas, std::string *error)
{
    Pixmap pixmap = make_pixmap(display, canvas, error);
    if (pixmap == None)
        return false;

    Window root = DefaultRootWindow(display);
    Atom xroot_id = XInternAtom(display, "_XROOTPMAP_ID", False);
    Atom esetroot_id = XInternAtom(display, "ESETROOT_PMAP_ID", False);
    // Both old ids must be read before the writes below replace them.
    Pixmap old_xroot = read_pixmap_property(display, root, xroot_id);
    Pixmap old_esetroot = read_pixmap_property(display, root, esetroot_id);

    write_pixmap_property(display, root, xroot_id, pixmap);
    write_pixmap_property(display, root, esetroot_id, pixmap);
    XSetWindowBackgroundPixmap(display, root, pixmap);
    // Setting a background does not repaint by itself; clearing the window does.
    XClearWindow(display, root);

    // Both ids naming one pixmap is how a setter marks the pixmap it left
    // retained for us to free; anything else belongs to someone still around.
    if (old_esetroot != None && old_esetroot == old_xroot && old_esetroot != pixmap)
        free_retained(display, old_esetroot);

    // Without this the server would free the pixmap when the connection closes, leaving both
    // properties naming nothing.
    XSetCloseDownMode(display, RetainPermanent);
    XFlush(display);
    return true;
}
