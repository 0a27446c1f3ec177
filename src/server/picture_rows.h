// Drawing rows y0 .. y1 - 1 of a picture into out (their rows only), one
// function per kind of picture: the maps in map_rows.cpp, the globe and the
// moon in disc_rows.cpp.
#pragma once

#include "frame_sun.h"
#include "layout.h"

#include <cstdint>

namespace lumara {

void draw_map_rows(const Layout &layout, const FrameSun &f, int y0, int y1, uint8_t *out);
void draw_globe_rows(const Layout &layout, const FrameSun &f, int y0, int y1, uint8_t *out);
void draw_moon_rows(const Layout &layout, const FrameSun &f, int y0, int y1, uint8_t *out);

} // namespace lumara
