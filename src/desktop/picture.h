#pragma once

#include "glib_holders.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <functional>
#include <string>

// Anything larger is refused before it is decoded: a few bytes of a file can
// claim a picture that would take gigabytes to hold.
constexpr int kMaxPictureSide = 16384;
constexpr goffset kMaxPictureBytes = 50 * 1024 * 1024;

struct Picture {
    GObj<GdkPixbuf> pixels;  // as decoded: the natural size or smaller
    int width = 0, height = 0;  // the picture's natural size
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
                  Picture *picture, std::string *error);
