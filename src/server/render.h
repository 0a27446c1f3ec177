// The six pictures: what each one shows, the per-pixel geometry worked out
// once at start-up, and drawing one frame for an instant.
#pragma once

#include "projection.h"
#include "texture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lumara {

enum class PictureKind { map, globe, moon };

struct PictureSpec {
    const char *path;   // URL path, also the file path under --output-dir
    const char *name;   // short name for messages and the benchmark
    PictureKind kind;
    Projection projection;  // maps only
    int width;
    int height;
};

// The six pictures the program serves, in a fixed order.
const std::vector<PictureSpec> &standard_pictures();

// A copy of spec scaled to the given width (keeping its shape), for tests and
// quick previews.
PictureSpec scaled_picture(const PictureSpec &spec, int width);

struct Textures {
    LinearImage day;
    LinearImage night;
    LinearImage moon;
};

// Reads the three texture maps; on failure names the file in *error.
bool load_textures(const std::string &day, const std::string &night, const std::string &moon,
                   Textures *out, std::string *error);

// The view centre of the globe: fixed latitude, longitude trailing the
// subsolar point so the morning terminator crosses the disc.
constexpr double kGlobeLatitude = 15.0;
constexpr double kGlobeLagBehindSun = 60.0;

struct Layout {
    PictureSpec spec{};
    // Maps and the moon: prefiltered texture colours and the surface normal
    // (earth-fixed for maps, view space for the moon), one entry per pixel.
    struct Pixel {
        uint8_t day[3];
        uint8_t night[3];
        uint8_t cover;   // 255 inside, less on antialiased edges
        uint8_t unused;
        int16_t normal[3];
        int16_t unused2;
    };
    std::vector<Pixel> pixels;
    // The globe: the view vector of each pixel and where it falls on a
    // texture with the view centre at longitude 0.
    struct GlobePixel {
        int16_t view[3];
        uint16_t row;
        uint16_t col;
        uint8_t cover;
        uint8_t unused;
    };
    std::vector<GlobePixel> globe;
    Image globe_day;
    Image globe_night;
    std::vector<float> moon_table;  // moon_weight over cos in [-1, 1]
};

bool build_layout(const PictureSpec &spec, const Textures &tex, Layout *out, std::string *error);

// Draws the picture for the Julian day jd into out (resized to fit).
void render_frame(const Layout &layout, double jd, Image *out);

// The globe's view centre for jd, as drawn (degrees).
void globe_center(const Layout &layout, double jd, double *lat, double *lon);

} // namespace lumara
