#include "picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Small pieces keep a cancelled decode from running on for long.
const size_t kPieceBytes = 64 * 1024;
// Enough of the file's end to find its end marker behind a little padding.
const size_t kTailBytes = 1024;

struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            close(fd);
    }
};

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

struct Decoding {
    const DecodeSize *decode_size = nullptr;
    int width = 0, height = 0;  // natural
    int want_width = 0, want_height = 0;
    std::string refusal;
};

// Only these decoders make a smaller picture directly (JPEG by decoding at
// a half, quarter or eighth, vector formats by drawing smaller). The others
// decode at full size and the loader then scales in one go that nothing can
// interrupt, cancelled or not; so they are scaled here, in strips.
bool decodes_smaller(GdkPixbufLoader *loader)
{
    GdkPixbufFormat *format = gdk_pixbuf_loader_get_format(loader);
    if (!format)
        return false;
    GStr name(gdk_pixbuf_format_get_name(format));
    return g_strcmp0(name.get(), "jpeg") == 0 || gdk_pixbuf_format_is_scalable(format);
}

std::string megabytes(goffset bytes)
{
    return std::to_string(bytes / (1024 * 1024)) + " MB";
}

// The header has been read and nothing allocated yet: the last moment to
// refuse a picture too large to hold, or to ask for a smaller one.
void on_size_prepared(GdkPixbufLoader *loader, int width, int height, gpointer data)
{
    auto *decoding = static_cast<Decoding *>(data);
    decoding->width = width;
    decoding->height = height;
    if (width > kMaxPictureSide || height > kMaxPictureSide) {
        decoding->refusal = "it claims " + std::to_string(width) + " x " +
                            std::to_string(height) + " pixels, more than " +
                            std::to_string(kMaxPictureSide) + " a side";
        // A size of nothing stops the decoder before it allocates anything.
        gdk_pixbuf_loader_set_size(loader, 0, 0);
        return;
    }
    int w = width, h = height;
    (*decoding->decode_size)(width, height, &w, &h);
    decoding->want_width = w;
    decoding->want_height = h;
    if ((w != width || h != height) && decodes_smaller(loader))
        gdk_pixbuf_loader_set_size(loader, w, h);
}

// The same bilinear scaling as in one go, strip by strip.
GdkPixbuf *scale_in_strips(GdkPixbuf *source, int width, int height, GCancellable *cancel)
{
    const int strip = 64;
    GdkPixbuf *scaled = gdk_pixbuf_new(GDK_COLORSPACE_RGB, gdk_pixbuf_get_has_alpha(source), 8,
                                       width, height);
    if (!scaled)
        return nullptr;
    double scale_x = static_cast<double>(width) / gdk_pixbuf_get_width(source);
    double scale_y = static_cast<double>(height) / gdk_pixbuf_get_height(source);
    for (int y = 0; y < height; y += strip) {
        if (g_cancellable_is_cancelled(cancel)) {
            g_object_unref(scaled);
            return nullptr;
        }
        gdk_pixbuf_scale(source, scaled, 0, y, width, std::min(strip, height - y), 0, 0, scale_x,
                         scale_y, GDK_INTERP_BILINEAR);
    }
    return scaled;
}

// Our own refusal of the size says more than the decoder's error it causes.
std::string decode_failure(const Decoding &decoding, const GError *gerror)
{
    if (!decoding.refusal.empty())
        return decoding.refusal;
    return gerror ? gerror->message : "it cannot be decoded";
}

bool ends_with(const std::string &text, const char *suffix, size_t length)
{
    return text.size() >= length && memcmp(text.data() + text.size() - length, suffix, length) == 0;
}

// The decoders happily show a PNG or JPEG cut off in the middle with its
// missing part grey; only its end marker tells that it is whole.
bool looks_whole(GdkPixbufLoader *loader, const std::string &tail)
{
    GdkPixbufFormat *format = gdk_pixbuf_loader_get_format(loader);
    GStr name(format ? gdk_pixbuf_format_get_name(format) : nullptr);
    if (g_strcmp0(name.get(), "png") == 0) {
        static const char iend[] = "\0\0\0\0IEND\xae\x42\x60\x82";
        return ends_with(tail, iend, sizeof iend - 1);
    }
    if (g_strcmp0(name.get(), "jpeg") == 0) {
        // Nothing but the end of image can carry these two bytes after the
        // picture data starts, and some writers pad after it.
        return tail.find("\xff\xd9") != std::string::npos;
    }
    return true;
}

}  // namespace

bool load_picture(const std::string &path, const DecodeSize &decode_size, GCancellable *cancel,
                  DecodedPicture *picture, std::string *error)
{
    std::string prefix = "cannot use picture '" + path + "': ";
    // Not blocking, so a FIFO or device put in place of the picture cannot
    // hold the open up; fstat on what was opened then turns it away. Reads
    // stay non-blocking too, for the odd file under /proc that would wait.
    FdCloser file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) {
        *error = prefix + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(file.fd, &st) != 0) {
        *error = prefix + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = prefix + (S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file");
        return false;
    }
    if (st.st_size > kMaxPictureBytes) {
        *error = prefix + "it is " + std::to_string(st.st_size) + " bytes, over the " +
                 megabytes(kMaxPictureBytes) + " limit";
        return false;
    }

    Decoding decoding;
    decoding.decode_size = &decode_size;
    LoaderCloser loader{gdk_pixbuf_loader_new()};
    g_signal_connect(loader.loader, "size-prepared", G_CALLBACK(on_size_prepared), &decoding);

    std::string tail;
    goffset total = 0;
    std::vector<guchar> piece(kPieceBytes);
    for (;;) {
        if (g_cancellable_is_cancelled(cancel))
            return false;
        ssize_t got = read(file.fd, piece.data(), piece.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = prefix + strerror(errno);
            return false;
        }
        if (got == 0)
            break;
        total += got;
        // The file may grow after fstat.
        if (total > kMaxPictureBytes) {
            *error = prefix + "it grew past the " + megabytes(kMaxPictureBytes) +
                     " limit while being read";
            return false;
        }
        tail.append(reinterpret_cast<char *>(piece.data()), got);
        if (tail.size() > 2 * kTailBytes)
            tail.erase(0, tail.size() - kTailBytes);
        GError *gerror = nullptr;
        if (!gdk_pixbuf_loader_write(loader.loader, piece.data(), got, &gerror)) {
            GErrorPtr owner(gerror);
            loader.closed = true;
            *error = prefix + decode_failure(decoding, gerror);
            return false;
        }
    }
    if (total == 0) {
        *error = prefix + "the file is empty";
        return false;
    }
    GError *gerror = nullptr;
    loader.closed = true;
    if (!gdk_pixbuf_loader_close(loader.loader, &gerror)) {
        GErrorPtr owner(gerror);
        *error = prefix + decode_failure(decoding, gerror);
        return false;
    }
    GdkPixbuf *pixels = gdk_pixbuf_loader_get_pixbuf(loader.loader);
    // A decoder that took no notice of the empty size still must not pass.
    if (!decoding.refusal.empty()) {
        *error = prefix + decoding.refusal;
        return false;
    }
    if (!pixels) {
        *error = prefix + "it holds no picture";
        return false;
    }
    if (!looks_whole(loader.loader, tail)) {
        *error = prefix + "it is cut off before its end";
        return false;
    }
    int w = gdk_pixbuf_get_width(pixels), h = gdk_pixbuf_get_height(pixels);
    if (decoding.want_width > 0 && decoding.want_height > 0 &&
        (decoding.want_width < w || decoding.want_height < h)) {
        picture->pixels.reset(
            scale_in_strips(pixels, decoding.want_width, decoding.want_height, cancel));
        if (!picture->pixels) {
            if (!g_cancellable_is_cancelled(cancel))
                *error = prefix + "out of memory to scale it";
            return false;
        }
    } else {
        picture->pixels.reset(GDK_PIXBUF(g_object_ref(pixels)));
    }
    picture->width = decoding.width > 0 ? decoding.width : w;
    picture->height = decoding.height > 0 ? decoding.height : h;
    picture->path = path;
    picture->device = st.st_dev;
    picture->inode = st.st_ino;
    picture->bytes = st.st_size;
    picture->modified = st.st_mtim;
    return true;
}

bool same_file(const DecodedPicture &picture, const std::string &path)
{
    struct stat st;
    return picture.pixels && picture.path == path && stat(path.c_str(), &st) == 0 &&
           S_ISREG(st.st_mode) && st.st_dev == picture.device && st.st_ino == picture.inode &&
           st.st_size == picture.bytes && st.st_mtim.tv_sec == picture.modified.tv_sec &&
           st.st_mtim.tv_nsec == picture.modified.tv_nsec;
}
