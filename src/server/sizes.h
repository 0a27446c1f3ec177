// The sizes pictures are served at, which picture and size a path asks
// for. Where the screen's size comes from: screen_watch.h.
#pragma once

#include "layout.h"

#include <string>
#include <vector>

namespace lumara {

// Widths of the Earth's pictures: the common screen widths. The moon is
// square and sized by screen heights.
const std::vector<int> &map_widths();
const std::vector<int> &moon_sides();

// The smallest size of the set not below the given one, the largest for
// anything beyond.
int snap_map_width(int width);
int snap_moon_side(int height);

// A screen the classic paths (/earth/mercator/1600.jpg ... /moon/800.jpg)
// answer for; width 0: their own sizes.
struct ScreenSize {
    int width = 0;
    int height = 0;
};

// The height a screen of this width has when only its width is given: 16:9.
int assumed_height(int width);

// A picture of standard_pictures() at one size of its set.
struct PictureRef {
    int index = -1;
    int width = 0;
};

// The picture a path asks for, or false (404).
bool picture_for_path(const std::string &path, const ScreenSize &screen, PictureRef *out);
// The picture's own path at that size, e.g. /earth/mercator/3840.jpg.
const char *picture_path(const PictureRef &ref);
// Its definition: shape of the standard picture, the path above.
PictureDef picture_def(const PictureRef &ref);
// What the six classic paths show for a screen, in their order.
std::vector<PictureRef> classic_pictures(const ScreenSize &screen);
// Every picture of the set at the sizes that go with the given map widths
// (the moon at the screen height each suggests).
std::vector<PictureRef> pictures_at(const std::vector<int> &widths);

} // namespace lumara
