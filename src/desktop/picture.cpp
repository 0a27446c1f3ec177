/*
 * Decodes a picture in a separate process and turns its answer into a pixbuf, so that a crash or
 * an endless decoding costs only that process. load_picture notes the file's identity, starts the
 * decoder, collects its output through a pipe under limits of time and size, and reaps it before
 * judging the answer. The answer is one byte, 'E' followed by a message or 'P' followed by a
 * DecodeHeader and the pixel rows. same_file later compares the noted identity with the file on
 * disk to tell whether the decoded pixels still stand for it.
 */
#include "picture.h"
#include "decoder.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// How the reading ended. Only Done leaves the decoder's answer to be looked at; after any other
// result load_picture kills the child.
enum class Reading { Done, Cancelled, TimedOut, TooMuch, Failed };

// Everything the child writes, until it closes its end, cancel fires, the
// wall-clock limit passes or it sends more than any picture for this screen.
Reading read_child(int fd, GCancellable *cancel, size_t most, std::string *data)
{
    // The descriptor lets a cancel wake the poll below. When none can be had, cancel is still
    // looked at on each turn of the loop.
    GPollFD cancelled{};
    bool can_cancel = cancel && g_cancellable_make_pollfd(cancel, &cancelled);
    // One deadline for the whole answer, so a child that keeps sending a little at a time cannot
    // extend it.
    gint64 deadline = g_get_monotonic_time() + kDecodeWallSeconds * G_USEC_PER_SEC;
    Reading result = Reading::Done;
    std::vector<char> piece(64 * 1024);
    for (;;) {
        if (cancel && g_cancellable_is_cancelled(cancel)) {
            result = Reading::Cancelled;
            break;
        }
        gint64 left = deadline - g_get_monotonic_time();
        if (left <= 0) {
            result = Reading::TimedOut;
            break;
        }
        // poll skips an entry whose descriptor is -1.
        pollfd fds[2] = {{fd, POLLIN, 0}, {can_cancel ? cancelled.fd : -1, POLLIN, 0}};
        // Microseconds to milliseconds, rounded up: with 400 left, plain division would give 0 and
        // the loop would spin until the deadline.
        int ready = poll(fds, 2, static_cast<int>(left / 1000) + 1);
        if (ready < 0 && errno != EINTR) {
            result = Reading::Failed;
            break;
        }
        // A wake-up by cancel or by a signal goes back to the top, where cancel and the time are
        // checked. POLLHUP counts as readable because the end of the data shows only when read
        // returns 0.
        if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t got = read(fd, piece.data(), piece.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0) {
            result = got == 0 ? Reading::Done : Reading::Failed;
            break;
        }
        // Checked before appending, so data never holds more than most bytes.
        if (data->size() + static_cast<size_t>(got) > most) {
            result = Reading::TooMuch;
            break;
        }
        data->append(piece.data(), static_cast<size_t>(got));
    }
    // Pairs with g_cancellable_make_pollfd; the loop is left only by break, so every result passes
    // here.
    if (can_cancel)
        g_cancellable_release_fd(cancel);
    return result;
}

// Why a child that sent no verdict of its own ended.
std::string child_failure(int status)
{
    // Reached only after the child closed its end by itself, so a SIGKILL seen here did not come
    // from load_picture.
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        // SIGKILL without our asking is the hard CPU limit.
        if (sig == SIGXCPU || sig == SIGKILL)
            return "decoding it takes more than " + std::to_string(LUMARA_DECODE_CPU_SECONDS) +
                   " s of CPU";
        return "its decoder stopped with signal " + std::to_string(sig) +
               ", most likely out of the " + std::to_string(LUMARA_DECODE_DATA_BYTES >> 20) +
               " MB of memory a decoding may use";
    }
    return "its decoder failed";
}

// The decoded part as a pixbuf, or null with *error.
GdkPixbuf *pixbuf_from(const std::string &data, DecodedPicture *picture, std::string *error)
{
    DecodeHeader h;
    if (data.size() < 1 + sizeof h) {
        *error = "its decoder sent no picture";
        return nullptr;
    }
    // Copied out because the header starts at offset 1, where it need not be aligned for its type.
    memcpy(&h, data.data() + 1, sizeof h);
    size_t row_bytes = static_cast<size_t>(h.out_width) * h.channels;
    // The size must match exactly, which also catches an answer cut short: 200 x 100 pixels with 3
    // channels need 60000 bytes after the header. The signs are tested before the size, so a
    // row_bytes made from a negative width is never relied on.
    if ((h.channels != 3 && h.channels != 4) || h.out_width <= 0 || h.out_height <= 0 ||
        h.width <= 0 || h.height <= 0 ||
        data.size() != 1 + sizeof h + row_bytes * static_cast<size_t>(h.out_height)) {
        *error = "its decoder sent a broken picture";
        return nullptr;
    }
    GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, h.channels == 4, 8, h.out_width,
                                       h.out_height);
    if (!pixbuf) {
        *error = "out of memory to hold it";
        return nullptr;
    }
    guchar *dest = gdk_pixbuf_get_pixels(pixbuf);
    // Rows are copied one at a time because the pixbuf may pad them: 5 pixels of 3 channels are 15
    // bytes, but its rows can lie 16 apart.
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const char *from = data.data() + 1 + sizeof h;
    for (int y = 0; y < h.out_height; y++)
        memcpy(dest + static_cast<size_t>(y) * stride, from + y * row_bytes, row_bytes);
    picture->width = h.width;
    picture->height = h.height;
    picture->region = {h.x, h.y, h.region_width, h.region_height, h.out_width, h.out_height};
    return pixbuf;
}

}  // namespace

bool load_picture(const std::string &path, const Showing &showing, GCancellable *cancel,
                  DecodedPicture *picture, std::string *error)
{
    std::string prefix = "cannot use picture '" + path + "': ";
    // Taken before the decoding, so that a file changed meanwhile is
    // decoded again next time rather than taken for this one.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = prefix + strerror(errno);
        return false;
    }

    // argv only points into these strings, so arguments must stay alive and unchanged until the
    // child is started.
    std::vector<std::string> arguments = decoder_arguments(path, showing);
    std::vector<char *> argv;
    for (auto &a : arguments)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    GPid pid;
    int out = -1;
    GError *gerror = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD |
                                                           G_SPAWN_STDIN_FROM_DEV_NULL |
                                                           G_SPAWN_STDERR_TO_DEV_NULL),
                                  nullptr, nullptr, &pid, nullptr, &out, nullptr, &gerror)) {
        GErrorPtr owner(gerror);
        *error = prefix + "cannot start its decoder: " + gerror->message;
        return false;
    }

    // No answer for this screen is larger than a few screens of pixels.
    size_t most = 4096 + 4 * 4 * (static_cast<size_t>(showing.width) + 4) *
                             (static_cast<size_t>(showing.height) + 4);
    // For a screen of 1920 x 1080 the limit comes to 4096 + 16 * 1924 * 1084 = 33373952 bytes.
    std::string data;
    Reading reading = read_child(out, cancel, most, &data);
    close(out);
    // Killed before the wait, which could otherwise last as long as the decoding. The child is not
    // reaped yet, so pid cannot have passed to another process.
    if (reading != Reading::Done)
        kill(pid, SIGKILL);
    int status = 0;
    // Done for every result, before any return below, so that no zombie is left behind.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    switch (reading) {
    case Reading::Done:
        break;
    // An empty error with false tells the caller that this was a cancel and not a bad picture.
    case Reading::Cancelled:
        error->clear();
        return false;
    case Reading::TimedOut:
        *error = prefix + "decoding it takes more than " + std::to_string(kDecodeWallSeconds) +
                 " s";
        return false;
    case Reading::TooMuch:
        *error = prefix + "its decoder sent more than this screen can show";
        return false;
    case Reading::Failed:
        *error = prefix + "cannot read from its decoder";
        return false;
    }
    // The decoder's own message comes before its exit status, as it says more than child_failure
    // can. At most 400 bytes of it are kept.
    if (!data.empty() && data[0] == 'E') {
        // One line, whatever a decoder library put in its message.
        std::string reason = data.substr(1, 400);
        for (char &c : reason)
            if (static_cast<unsigned char>(c) < ' ')
                c = ' ';
        *error = prefix + reason;
        return false;
    }
    // A 'P' alone is not enough: the child must also have exited with 0, or its pixels may be
    // incomplete.
    if (data.empty() || data[0] != 'P' || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = prefix + child_failure(status);
        return false;
    }
    std::string why;
    // A broken answer leaves pixels null, and same_file then never matches this picture; the
    // earlier failures leave *picture as it was.
    picture->pixels.reset(pixbuf_from(data, picture, &why));
    if (!picture->pixels) {
        *error = prefix + why;
        return false;
    }
    picture->path = path;
    picture->device = st.st_dev;
    picture->inode = st.st_ino;
    picture->bytes = st.st_size;
    picture->modified = st.st_mtim;
    return true;
}

// A file replaced by another shows in its inode or device, one edited in place in its size or its
// time down to the nanosecond. Anything that is not a regular file never matches.
bool same_file(const DecodedPicture &picture, const std::string &path)
{
    struct stat st;
    return picture.pixels && picture.path == path && stat(path.c_str(), &st) == 0 &&
           S_ISREG(st.st_mode) && st.st_dev == picture.device && st.st_ino == picture.inode &&
           st.st_size == picture.bytes && st.st_mtim.tv_sec == picture.modified.tv_sec &&
           st.st_mtim.tv_nsec == picture.modified.tv_nsec;
}
