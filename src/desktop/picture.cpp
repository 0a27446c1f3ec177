#include "picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    int width = 0, height = 0;
    std::string refusal;
};

std::string megabytes(goffset bytes)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024 * 1024));
    return text;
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
    if (w != width || h != height)
        gdk_pixbuf_loader_set_size(loader, w, h);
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
                  Picture *picture, std::string *error)
{
    std::string prefix = "cannot use picture '" + path + "': ";
    // Not blocking, so a FIFO or device put in place of the picture cannot
    // hold the open up; fstat on what was opened then turns it away.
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
        *error = prefix + "it is " + megabytes(st.st_size) + ", more than " +
                 megabytes(kMaxPictureBytes);
        return false;
    }

    Decoding decoding;
    decoding.decode_size = &decode_size;
    LoaderCloser loader{gdk_pixbuf_loader_new()};
    g_signal_connect(loader.loader, "size-prepared", G_CALLBACK(on_size_prepared), &decoding);

    std::string tail;
    goffset total = 0;
    guchar piece[kPieceBytes];
    for (;;) {
        if (g_cancellable_is_cancelled(cancel))
            return false;
        ssize_t got = read(file.fd, piece, sizeof piece);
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
            *error = prefix + "it is more than " + megabytes(kMaxPictureBytes);
            return false;
        }
        tail.append(reinterpret_cast<char *>(piece), got);
        if (tail.size() > 2 * kTailBytes)
            tail.erase(0, tail.size() - kTailBytes);
        GError *gerror = nullptr;
        if (!gdk_pixbuf_loader_write(loader.loader, piece, got, &gerror)) {
            GErrorPtr owner(gerror);
            loader.closed = true;
            *error = prefix + (!decoding.refusal.empty() ? decoding.refusal
                               : gerror                  ? gerror->message
                                                         : "it cannot be decoded");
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
        *error = prefix + (!decoding.refusal.empty() ? decoding.refusal
                           : gerror                  ? gerror->message
                                                     : "it cannot be decoded");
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
    picture->pixels.reset(GDK_PIXBUF(g_object_ref(pixels)));
    picture->width = decoding.width > 0 ? decoding.width : gdk_pixbuf_get_width(pixels);
    picture->height = decoding.height > 0 ? decoding.height : gdk_pixbuf_get_height(pixels);
    return true;
}
