// The sun as each kind of picture sees it at one instant: all a frame
// needs besides its layout.
#pragma once

#include "cloud_composite.h"
#include "layout.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace lumara {

// Map rows are shaded in runs of this many pixels, told apart as full
// night, full day or neither from the range of cos Z over them.
constexpr int kRun = 32;

struct FrameSun {
    float s[3];                 // unit sun vector
    std::vector<float> row_a;   // maps: cos Z = a[y] + b[y] * c[x]
    std::vector<float> row_b;
    std::vector<float> col_c;
    std::vector<float> run_c_min;  // c's range over each run of kRun columns
    std::vector<float> run_c_max;
    double center_lon = 0;      // the globe's view centre, degrees
    float bg[3];                // background in linear light
    const uint8_t *bg_srgb = kSpace;
    // The clouds over the Earth pictures and how much of them shows; null
    // draws the cloudless Earth by its own faster loops.
    std::shared_ptr<const CloudSky> clouds;
    float cloud_fade = 0;
};

// The sun for the picture at the Julian day jd.
void frame_sun(const Layout &layout, double jd, FrameSun *f);

// The same with the clouds published for the instant, as a frame is drawn.
void frame_sun_with_clouds(const Layout &layout, double jd, FrameSun *f);

} // namespace lumara
