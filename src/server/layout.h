// The six pictures: what each one shows and the per-pixel geometry worked
// out once at start-up, so that a frame only needs the sun.
#pragma once

#include "projection.h"
#include "texture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lumara {

enum class PictureKind { map, globe, moon };

struct PictureDef {
    const char *path;   // URL path, also the file path under --output-dir
    const char *name;   // short name for messages and the benchmark
    PictureKind kind;
    Projection projection;  // maps only
    int width;
    int height;
};

// The six pictures the program serves, in a fixed order.
const std::vector<PictureDef> &standard_pictures();

// A copy of pic scaled to the given width (keeping its shape), for tests and
// quick previews.
PictureDef scaled_picture(const PictureDef &pic, int width);

struct Textures {
    LinearImage day;
    LinearImage night;
    LinearImage moon;
    // Day and night already shrunk to the maps' common width, shared by the
    // four maps instead of each making its own copy.
    LinearImage map_day;
    LinearImage map_night;
};

// Fills map_day and map_night for maps of this width.
void shrink_for_maps(Textures *tex, int width);

// Reads the three texture maps; on failure names the file in *error.
bool load_textures(const std::string &day, const std::string &night, const std::string &moon,
                   Textures *out, std::string *error);

// The view centre of the globe: fixed latitude, longitude trailing the
// subsolar point so the morning terminator crosses the disc.
constexpr double kGlobeLatitude = 15.0;
constexpr double kGlobeLagBehindSun = 60.0;

// Shared by start-up and frames.
constexpr float kNormalScale = 32767.0f;  // unit vectors stored as int16
// Space behind the globe and the moon: near black with a hint of blue, so
// the night side of the disc still reads as a disc.
constexpr uint8_t kSpace[3] = {3, 4, 10};
constexpr uint8_t kMapMargin[3] = {0, 0, 0};

// Byte offset of a texel in the tiled globe texture.
inline size_t globe_texel(int tiles_across, int row, int col)
{
    size_t tile = static_cast<size_t>(row >> 3) * tiles_across + (col >> 3);
    return ((tile << 6) + ((row & 7) << 3) + (col & 7)) * 6;
}

struct Layout {
    PictureDef pic{};
    // Maps and the moon: prefiltered texture colours as whole pictures (the
    // moon has no night), so that runs of full night are plain copies, and
    // how much of each pixel the picture covers (255 inside, less on
    // antialiased edges).
    std::vector<uint8_t> day_rgb;
    std::vector<uint8_t> night_rgb;
    std::vector<uint8_t> cover;
    // Rows of pictures with rims: the first and one past the last pixel
    // covered at all (empty for maps that fill their rectangle).
    std::vector<int> span_begin;
    std::vector<int> span_end;
    std::vector<int> inner_begin;  // fully covered stretch within the span
    std::vector<int> inner_end;
    // Maps: latitude per row and longitude per column, which makes cos Z
    // separable; Mollweide instead has per pixel an index into col_lon.
    std::vector<float> row_lat;   // radians
    std::vector<float> col_lon;   // radians
    std::vector<uint16_t> lon_index;
    // The moon: view-space surface normals, three per pixel scaled to 32767.
    std::vector<int16_t> normals;
    // The globe: the view vector of each pixel and where it falls on a
    // texture with the view centre at longitude 0.
    struct GlobePixel {
        int16_t view[3];
        uint16_t row;    // texel on the pixel's level of detail
        uint16_t col;
        uint8_t cover;
        uint8_t level;   // 0 full size, each level half the one before
    };
    std::vector<GlobePixel> globe;
    // The globe's texture at three levels of detail: towards the rim, where
    // many texels fall into one pixel, the smaller ones both avoid shimmer
    // and keep the lookups within the caches. sRGB day and night side by
    // side, six bytes a texel, in 8 x 8 tiles.
    struct GlobeLevel {
        std::vector<uint8_t> tex;
        int width = 0;
        int height = 0;
        int tiles_across = 0;
    };
    static constexpr int kGlobeLevels = 3;
    GlobeLevel globe_levels[kGlobeLevels];
    std::vector<float> moon_table;  // moon_weight over cos in [-1, 1]
    double moon_soft = 0;           // its half-width
};

bool build_layout(const PictureDef &pic, const Textures &tex, Layout *out, std::string *error);

} // namespace lumara
