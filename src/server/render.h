// Drawing one frame of a picture for an instant, from its layout.
#pragma once

#include "layout.h"

#include <string>
#include <vector>

namespace lumara {

// Draws the picture for the Julian day jd into out (resized to fit).
void render_frame(const Layout &layout, double jd, Image *out);

// Draws the picture into *frame and encodes it as it is drawn, the encoder
// following the drawing band by band.
bool render_jpeg(const Layout &layout, double jd, int quality, Image *frame, std::vector<uint8_t> *jpeg,
                 std::string *error);

// The same file, without keeping the picture whole: the drawing runs at
// most a few bands ahead of the encoder. The way the server makes a frame.
bool render_jpeg_banded(const Layout &layout, double jd, int quality, std::vector<uint8_t> *jpeg,
                        std::string *error);

// The globe's view centre for jd, as drawn (degrees).
void globe_center(const Layout &layout, double jd, double *lat, double *lon);

} // namespace lumara
