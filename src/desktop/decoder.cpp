#include "decoder.h"
#include "fd_io.h"
#include "glib_holders.h"
#include "picture.h"
#include "picture_decode.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const size_t kPieceBytes = 64 * 1024;

int refuse(const std::string &reason)
{
    std::string message = "E" + reason;
    write_all(STDOUT_FILENO, message.data(), message.size());
    return 1;
}

// rows: out_height rows of out_width * channels bytes, stride apart.
int send(int width, int height, const PictureRegion &region, int channels,
         const unsigned char *rows, size_t stride)
{
    DecodeHeader header{width, height, region.x, region.y, region.width, region.height,
                        region.out_width, region.out_height, channels};
    if (!write_all(STDOUT_FILENO, "P", 1) || !write_all(STDOUT_FILENO, &header, sizeof header))
        return 1;
    size_t row_bytes = static_cast<size_t>(region.out_width) * channels;
    for (int y = 0; y < region.out_height; y++)
        if (!write_all(STDOUT_FILENO, rows + y * stride, row_bytes))
            return 1;
    return 0;
}

bool parse_int(const char *text, int *out)
{
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno || end == text || *end || value < -(1 << 24) || value > (1 << 24))
        return false;
    *out = static_cast<int>(value);
    return true;
}

bool parse_area(const char *text, Area *area)
{
    gchar **parts = g_strsplit(text, ",", 5);
    bool ok = g_strv_length(parts) == 4 && parse_int(parts[0], &area->x) &&
              parse_int(parts[1], &area->y) && parse_int(parts[2], &area->width) &&
              parse_int(parts[3], &area->height) && area->width > 0 && area->height > 0;
    g_strfreev(parts);
    return ok;
}

bool parse_arguments(int argc, char **argv, Showing *showing)
{
    if (argc < 6 || !parse_placement(argv[3], &showing->placement) ||
        !parse_int(argv[4], &showing->width) || !parse_int(argv[5], &showing->height) ||
        showing->width <= 0 || showing->height <= 0)
        return false;
    for (int i = 6; i < argc; i++) {
        Area area;
        if (!parse_area(argv[i], &area))
            return false;
        showing->monitors.push_back(area);
    }
    return true;
}

// ------------------------------------------- formats left to gdk-pixbuf

struct PixbufDecoding {
    const Showing *showing = nullptr;
    int width = 0, height = 0;  // natural
    PictureRegion region;
    std::string refusal;
};

// The header has been read and nothing allocated yet: the last moment to
// refuse a picture too large to hold, or to have a drawing drawn smaller.
void on_size_prepared(GdkPixbufLoader *loader, int width, int height, gpointer data)
{
    auto *d = static_cast<PixbufDecoding *>(data);
    d->width = width;
    d->height = height;
    if (width <= 0 || height <= 0 || width > LUMARA_MAX_SIDE || height > LUMARA_MAX_SIDE) {
        d->refusal = "it claims " + std::to_string(width) + " x " + std::to_string(height) +
                     " pixels, more than " + std::to_string(LUMARA_MAX_SIDE) + " a side";
        // A size of nothing stops the decoder before it allocates anything.
        gdk_pixbuf_loader_set_size(loader, 0, 0);
        return;
    }
    d->region = plan_region(*d->showing, width, height);
    GdkPixbufFormat *format = gdk_pixbuf_loader_get_format(loader);
    bool scalable = format && gdk_pixbuf_format_is_scalable(format);
    // Only a drawing can be made smaller from the start; the rest decode
    // whole, and are cut and scaled afterwards.
    long want_w = width, want_h = height;
    if (scalable) {
        want_w = std::max(1L, std::lround(std::ceil(static_cast<double>(width) *
                                                    d->region.out_width / d->region.width)));
        want_h = std::max(1L, std::lround(std::ceil(static_cast<double>(height) *
                                                    d->region.out_height / d->region.height)));
    }
    long bytes = want_w * want_h * 4;
    if (bytes > kPixbufDecodeBytes) {
        d->refusal = "decoding it takes " + std::to_string(want_w) + " x " +
                     std::to_string(want_h) + " pixels, " + std::to_string(bytes >> 20) +
                     " MB, over the " + std::to_string(kPixbufDecodeBytes >> 20) + " MB limit";
        gdk_pixbuf_loader_set_size(loader, 0, 0);
        return;
    }
    if (want_w != width || want_h != height)
        gdk_pixbuf_loader_set_size(loader, static_cast<int>(want_w), static_cast<int>(want_h));
}

struct LoaderCloser {
    GdkPixbufLoader *loader;
    bool closed = false;
    ~LoaderCloser()
    {
        // A loader must be closed before it goes; a failed write has closed it.
        if (!closed)
            gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
    }
};

// Our own refusal of the size says more than the decoder's error it causes;
// so does the memory limit, which decoders report as any other failure.
std::string pixbuf_failure(const PixbufDecoding &d, const GError *error)
{
    if (!d.refusal.empty())
        return d.refusal;
    std::string message = error ? error->message : "it cannot be decoded";
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0 && usage.ru_maxrss * 1024L > LUMARA_DECODE_DATA_BYTES / 3 * 2)
        return "it needs more than the " + std::to_string(LUMARA_DECODE_DATA_BYTES >> 20) +
               " MB of memory a decoding may use (" + message + ")";
    return message;
}

int decode_with_pixbuf(int fd, const Showing &showing)
{
    PixbufDecoding d;
    d.showing = &showing;
    LoaderCloser loader{gdk_pixbuf_loader_new()};
    g_signal_connect(loader.loader, "size-prepared", G_CALLBACK(on_size_prepared), &d);
    std::vector<guchar> piece(kPieceBytes);
    for (;;) {
        ssize_t got = read(fd, piece.data(), piece.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return refuse(strerror(errno));
        if (got == 0)
            break;
        GError *gerror = nullptr;
        if (!gdk_pixbuf_loader_write(loader.loader, piece.data(), static_cast<gsize>(got),
                                     &gerror)) {
            GErrorPtr owner(gerror);
            loader.closed = true;
            return refuse(pixbuf_failure(d, gerror));
        }
    }
    GError *gerror = nullptr;
    loader.closed = true;
    if (!gdk_pixbuf_loader_close(loader.loader, &gerror)) {
        GErrorPtr owner(gerror);
        return refuse(pixbuf_failure(d, gerror));
    }
    // A decoder that took no notice of the empty size still must not pass.
    if (!d.refusal.empty())
        return refuse(d.refusal);
    GdkPixbuf *whole = gdk_pixbuf_loader_get_pixbuf(loader.loader);
    if (!whole || d.width <= 0)
        return refuse("it holds no picture");

    // Decoded pixels per natural pixel: 1, or less for a drawing made smaller.
    double kx = static_cast<double>(gdk_pixbuf_get_width(whole)) / d.width;
    double ky = static_cast<double>(gdk_pixbuf_get_height(whole)) / d.height;
    const PictureRegion &r = d.region;
    GObj<GdkPixbuf> out(gdk_pixbuf_new(GDK_COLORSPACE_RGB, gdk_pixbuf_get_has_alpha(whole), 8,
                                       r.out_width, r.out_height));
    if (!out)
        return refuse("out of memory to cut it to size");
    double sx = r.out_width / (r.width * kx), sy = r.out_height / (r.height * ky);
    gdk_pixbuf_scale(whole, out.get(), 0, 0, r.out_width, r.out_height, -r.x * kx * sx,
                     -r.y * ky * sy, sx, sy, GDK_INTERP_BILINEAR);
    return send(d.width, d.height, r, gdk_pixbuf_get_n_channels(out.get()),
                gdk_pixbuf_get_pixels(out.get()),
                static_cast<size_t>(gdk_pixbuf_get_rowstride(out.get())));
}

}  // namespace

std::vector<std::string> decoder_arguments(const std::string &path, const Showing &showing)
{
    // The running program itself, whatever name or place it was started by.
    std::vector<std::string> argv = {"/proc/self/exe", DECODE_PICTURE_OPTION, path,
                                     placement_name(showing.placement),
                                     std::to_string(showing.width),
                                     std::to_string(showing.height)};
    for (const Area &a : showing.monitors)
        argv.push_back(std::to_string(a.x) + "," + std::to_string(a.y) + "," +
                       std::to_string(a.width) + "," + std::to_string(a.height));
    return argv;
}

int decode_picture_main(int argc, char **argv)
{
    // First thing, so that whatever the picture makes a decoder do, the
    // kernel ends it.
    limit_decoding_process();
    Showing showing{};
    if (!parse_arguments(argc, argv, &showing))
        return refuse("the decoder was started wrongly");
    // Not blocking, so a FIFO or device put in place of the picture cannot
    // hold the open up; fstat on what was opened then turns it away.
    int fd = open(argv[2], O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return refuse(strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0)
        return refuse(strerror(errno));
    if (S_ISREG(st.st_mode) && st.st_size == 0)
        return refuse("the file is empty");
    unsigned char head[8] = {};
    ssize_t got = S_ISREG(st.st_mode) ? pread(fd, head, sizeof head, 0) : 0;
    PictureFormat format = picture_format(head, got > 0 ? static_cast<size_t>(got) : 0);
    if (format == PictureFormat::Other && S_ISREG(st.st_mode) &&
        st.st_size <= LUMARA_MAX_PICTURE_BYTES)
        return decode_with_pixbuf(fd, showing);

    // The shared decoder also gives the reasons for files of the wrong kind
    // or size, in the same words as the check.
    PlanRegion plan = [&showing](int width, int height, PictureRegion *region) {
        *region = plan_region(showing, width, height);
    };
    PicturePixels pixels;
    std::string error;
    if (!decode_picture(fd, plan, &pixels, &error))
        return refuse(error);
    return send(pixels.width, pixels.height, pixels.region, pixels.channels,
                pixels.pixels.data(),
                static_cast<size_t>(pixels.region.out_width) * pixels.channels);
}
