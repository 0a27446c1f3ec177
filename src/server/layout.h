// The pictures: what each one shows, the decoded textures it samples, and
// the little geometry worked out once, so that a frame only needs the sun.
#pragma once

#include "projection.h"
#include "texture.h"

#include <cstdint>
#include <memory>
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

// The view centre of the globe: fixed latitude, longitude trailing the
// subsolar point so the morning terminator crosses the disc.
constexpr double kGlobeLatitude = 15.0;
constexpr double kGlobeLagBehindSun = 60.0;

// Space behind the globe and the moon: near black with a hint of blue, so
// the night side of the disc still reads as a disc.
constexpr uint8_t kSpace[3] = {3, 4, 10};
constexpr uint8_t kMapMargin[3] = {0, 0, 0};

struct Layout {
    PictureDef pic{};
    std::shared_ptr<const EarthSource> earth_src;
    std::shared_ptr<const MoonSource> moon_src;
    int src_level = 0;          // the globe's and the moon's level of their source
    double center_lon = 0;      // degrees east: the maps' centre, the globe's when fixed
    bool follow_sun = true;     // the globe: trail the sun rather than stay at center_lon
    // Sampled maps: each row is a weighted sum of a few texture rows of
    // level src_level, each column (but Mollweide's, which stretch per row)
    // of a few texels of such a row.
    struct Taps {
        static constexpr int kMax = 5;
        int32_t first = 0;     // rows: may lie beyond the poles (clamped); columns: wrapped into the map
        uint8_t n = 0;
        uint16_t w[kMax] = {}; // in 1/32768, adding up to 32768
    };
    std::vector<Taps> row_taps;
    std::vector<Taps> col_taps;
    // Or, on a level as wide as the map: column x is texel x + col_turn.
    bool col_whole = false;
    int col_turn = 0;
    // The same columns when each is two texels blended, as on maps wider
    // than their texture: byte offset of the first texel, the second's
    // weight in 1/256.
    std::vector<uint32_t> col_pos;
    std::vector<uint16_t> col_frac;
    // The same blends eight bytes of a row at a time, in pairs of such
    // chunks: byte i of chunk k is window[pick[16 k + i]] and
    // window[pick[16 k + 8 + i]] weighed by frac[8 k + i], the window being
    // the sixteen bytes of the texture row at chunk_start[k]. A chunk whose
    // bytes do not fit one window (where the columns wrap round the
    // texture) starts at kNoWindow.
    static constexpr uint32_t kNoWindow = UINT32_MAX;
    std::vector<uint32_t> chunk_start;
    std::vector<uint8_t> chunk_pick;
    std::vector<uint8_t> chunk_frac;
    // Rows of pictures with rims: the first and one past the last pixel
    // covered at all, and within them the stretch covered fully (empty
    // for maps that fill their rectangle).
    std::vector<int> span_begin;
    std::vector<int> span_end;
    std::vector<int> inner_begin;
    std::vector<int> inner_end;
    double radius = 0;  // discs, in pixels
    // Coverage of the left rim of each row (pixels span_begin to
    // inner_begin; the right rim mirrors it), starting at rim_row[y].
    std::vector<uint8_t> rim_cover;
    std::vector<uint32_t> rim_row;

    // Maps: latitude per row. Separable maps have one longitude per
    // column; Mollweide's rows stretch, so col_lon is a grid four times
    // finer than its pixels and each row says how to step through it.
    std::vector<float> row_lat;       // radians
    std::vector<float> col_lon;       // radians
    std::vector<float> row_lon_step;  // Mollweide: grid steps per pixel
    std::vector<float> col_offset;    // Mollweide: pixels from the centre line
    // The moon's light: moon_weight over cos Z.
    std::vector<float> moon_table;  // moon_weight over cos in [-1, 1]
    double moon_soft = 0;           // its half-width
};

// How much of pixel (x, y) the picture covers: 255 inside, 0 outside, in
// between on the antialiased rims.
uint8_t pixel_cover(const Layout &layout, int x, int y);

// A picture drawn from the sources: maps centred on center_lon, the globe
// turned to it (fixed_center) or trailing the sun as the stock globe does.
bool build_sampled_layout(const PictureDef &pic, const std::shared_ptr<const EarthSource> &earth,
                          const std::shared_ptr<const MoonSource> &moon, bool fixed_center, double center_lon,
                          Layout *out, std::string *error);

// The width of texture a picture needs to show every texel it can.
int texture_width_needed(const PictureDef &pic);

// Builds the layouts of the given pictures from checked texture files (or
// the pixels a test set), decoding each texture once at the scale the
// largest of them needs; maps centred on Greenwich, the globe trailing the
// sun.
bool build_layouts(const std::vector<PictureDef> &defs, const Textures &tex, std::vector<Layout> *out,
                   std::string *error);

// The same for one picture (tests and single pictures).
bool build_layout(const PictureDef &pic, const Textures &tex, Layout *out, std::string *error);

} // namespace lumara
