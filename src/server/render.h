// Drawing one frame of a picture for an instant, from its layout.
#pragma once

#include "layout.h"

namespace lumara {

// Draws the picture for the Julian day jd into out (resized to fit).
void render_frame(const Layout &layout, double jd, Image *out);

// The globe's view centre for jd, as drawn (degrees).
void globe_center(const Layout &layout, double jd, double *lat, double *lon);

} // namespace lumara
