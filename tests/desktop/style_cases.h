#pragma once
// The backgrounds both style tests draw: on a real root window through
// lumara-desktop, and through the decoding and drawing alone.
#include "desktop_session.h"

#include <ostream>
#include <vector>

namespace lumara_test {

// The screen they are drawn on.
constexpr int kStyleWidth = 240, kStyleHeight = 100;

struct Probe {
    int x, y;
    Rgb8 want;
};

struct StyleCase {
    const char *name;
    bool picture;           // picture_filename set to the quadrant picture
    const char *options;    // nullptr: leave the key unset
    const char *shading;
    const char *primary;
    const char *secondary;
    // The colours the two keys name, as the X server reads them.
    Rgb8 primary_rgb, secondary_rgb;
    std::vector<Probe> probes;
};

// Keeps test listings readable instead of dumping the case's bytes.
inline void PrintTo(const StyleCase &c, std::ostream *out)
{
    *out << c.name;
}

// The quadrant picture (40x30, split at (10, 10)) in every style and
// shading on the 240x100 screen.
const std::vector<StyleCase> &style_cases();

// The quadrant picture eight times larger (320x240, split at (80, 80)),
// tiled and centred: larger than the screen, so only a part of it shows.
const std::vector<StyleCase> &cut_cases();

// The style cases that shrink the picture.
std::vector<StyleCase> shrinking_cases();

}  // namespace lumara_test
