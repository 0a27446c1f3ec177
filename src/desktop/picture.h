#pragma once

#include "compose.h"
#include "glib_holders.h"
#include "picture_limits.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <sys/types.h>

#include <ctime>
#include <string>

// What one decoding may cost. It runs in a process of its own under the
// limits of picture_limits.h, which lumara-check-picture shares, and the
// drawing waits for it no longer than this, so that no picture, in any
// format the desktop reads, can take the desktop's memory or time; a
// picture that needs more is refused. The CPU limit stops the costly
// pictures; this wait is for a decoder that does not run at all (a file
// on a device that never answers), and leaves room for a machine busy
// with other work, where the CPU limit's seconds take several times as
// long on the clock.
constexpr int kDecodeWallSeconds = 30;
// Formats left to gdk-pixbuf decode whole before they can be cut or scaled.
constexpr long kPixbufDecodeBytes = 64L * 1024 * 1024;

struct DecodedPicture {
    GObj<GdkPixbuf> pixels;     // region of the picture, at most its own size
    int width = 0, height = 0;  // the picture's natural size
    PictureRegion region;
    // The file it came from, so that it can be drawn again without decoding
    // while the file stays the same.
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t bytes = 0;
    timespec modified{};
};

// Decodes the picture at path (a symbolic link to a regular file is fine),
// the part of it and at the size that showing needs, in a child process
// under the limits of picture_limits.h. Refuses files over the limits,
// files that are not pictures and pictures that are cut off, with the
// reason in *error. Gives up at once, returning false with an empty *error,
// when cancel is cancelled.
// Safe to run on any thread.
bool load_picture(const std::string &path, const Showing &showing, GCancellable *cancel,
                  DecodedPicture *picture, std::string *error);

// Whether path still names the very file picture was decoded from, unchanged.
bool same_file(const DecodedPicture &picture, const std::string &path);
