#pragma once

#include "glib_holders.h"
#include "picture_limits.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <string>

constexpr int kMaxPictureSide = LUMARA_MAX_SIDE;
constexpr goffset kMaxPictureBytes = LUMARA_MAX_PICTURE_BYTES;

struct DecodedPicture {
    GObj<GdkPixbuf> pixels;     // as decoded: the natural size or smaller
    int width = 0, height = 0;  // the picture's natural size
    // The file it came from, so that it can be drawn again without decoding
    // while the file stays the same.
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t bytes = 0;
    timespec modified{};
};

// Given the natural size, the size to decode the picture at (at most the
// natural size on each side).
using DecodeSize = std::function<void(int width, int height, int *decode_width,
                                      int *decode_height)>;

// Reads the regular file at path (a symbolic link to one is fine) piece by
// piece and decodes it at the size decode_size asks for. Refuses files over
// the limits, files that are not pictures and pictures that are cut off.
// Gives up quietly, returning false with an empty *error, once cancel is
// cancelled. Safe to run on any thread.
bool load_picture(const std::string &path, const DecodeSize &decode_size, GCancellable *cancel,
                  DecodedPicture *picture, std::string *error);

// Whether path still names the very file picture was decoded from, unchanged.
bool same_file(const DecodedPicture &picture, const std::string &path);
