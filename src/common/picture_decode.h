#pragma once
// JPEG and PNG decoding shared by lumara-check-picture and lumara-desktop, so
// that the picture the check passes is the picture the desktop draws, and the
// one the desktop would refuse is refused by the check first.
//
// The verdict is the same whatever part or size is asked for: every byte of
// the picture's data is decoded either way. What is asked for only decides
// how much is kept, so memory follows the output, not the file.
//
// Stances shared by both programs:
// - data after the end marker (IEND, EOI) is not read and does not matter;
// - a file that ends before it is refused, and so is any corrupt data the
//   decoder would otherwise paper over with grey;
// - arithmetic-coded and 12-bit JPEGs are refused (most programs that read
//   the same desktop key cannot show them);
// - CMYK JPEGs are accepted and turned into RGB;
// - a PNG's ancillary chunks (text, profiles, private ones) are skipped unread;
// - the bounds of picture_limits.h apply.

#include "picture_limits.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

enum class PictureFormat { Other, Jpeg, Png };

// From the file's first bytes (8 are enough).
PictureFormat picture_format(const unsigned char *head, size_t length);

// Which part of the picture to keep and at what size: the rectangle
// (x, y, width, height) in the picture's own pixels, made out_width x
// out_height (never larger than the rectangle).
struct PictureRegion {
    int x = 0, y = 0, width = 0, height = 0;
    int out_width = 0, out_height = 0;
};

// Given the picture's natural size, fills in the region wanted. Called once,
// after the header is read and before any pixel is decoded.
using PlanRegion = std::function<void(int width, int height, PictureRegion *region)>;

struct PicturePixels {
    int width = 0, height = 0;  // natural
    PictureRegion region;       // as decoded, after clamping to the picture
    int channels = 0;           // 3 (RGB) or 4 (RGBA)
    std::vector<unsigned char> pixels;  // out_width x out_height, rows packed
};

// Decodes the JPEG or PNG read from fd (a regular file, at most
// LUMARA_MAX_PICTURE_BYTES long, read from its current offset). False with
// a short reason in *error ("it is cut off before its end") when the picture
// is refused.
bool decode_picture(int fd, const PlanRegion &plan, PicturePixels *out, std::string *error);

// The same verdict, keeping next to nothing.
bool picture_is_acceptable(int fd, std::string *error);
