// Shading a row of an Earth picture from cos Z per pixel and its day and
// night colours, and the small helpers every kind of row shares. The one
// place a pixel's light is decided: a term for more layers (clouds) joins
// shade_earth_row.
#pragma once

#include "encode.h"
#include "cloud_composite.h"
#include "frame_sun.h"
#include "kernels.h"
#include "layout.h"

#include <cstddef>
#include <cstdint>

namespace lumara {

// The shading loops' tables and the frame's background.
EarthShader earth_shader(const FrameSun &f);

inline void put(uint8_t *dst, const uint8_t *src)
{
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
}

// Linear light to sRGB by the encoder's table.
inline uint8_t encode_with(const uint8_t *enc, float linear)
{
    int i = static_cast<int>(linear * (kEncodeSteps - 1) + 0.5f);
    return enc[i < 0 ? 0 : i > kEncodeSteps - 1 ? kEncodeSteps - 1 : i];
}

// A colour in linear light over the background by its cover, to sRGB.
inline void blend_store(float r, float g, float b, uint8_t cover, const float *bg,
                        const uint8_t *enc, uint8_t *dst)
{
    if (cover != 255) {
        float a = cover * (1.0f / 255.0f);
        r = r * a + bg[0] * (1 - a);
        g = g * a + bg[1] * (1 - a);
        b = b * a + bg[2] * (1 - a);
    }
    dst[0] = encode_with(enc, r);
    dst[1] = encode_with(enc, g);
    dst[2] = encode_with(enc, b);
}

// The background from .. to - 1 of a row.
void fill_background(uint8_t *row, int from, int to, const uint8_t *bg);

// Shades one row given cos Z per pixel, cover per pixel (null: all fully
// covered) and cloud opacity per pixel in 1/32768 (null: a clear sky;
// under cloud, day and night must be there wherever their weight is not
// zero, see maps_by_light). Most of a row is in full day or full night:
// night runs are copies of the night map, day pixels one scaling per
// byte; only twilight blends two maps, clouds are mixed in 16 bits of
// linear light, and only the rims need floats.
void shade_earth_row(const float *cz, const uint8_t *day, const uint8_t *night, const uint8_t *cover, int w,
                     const EarthShader &k, uint8_t *dst, const uint16_t *clouds = nullptr);

// cloud_columns' and cloud_spots' scale for a fade in [0, 1].
uint32_t cloud_scale(float fade);

// Where the sky's columns lie under places at longitudes lon (radians),
// for cloud_columns: which entry of a blended row, and how far to the next.
void cloud_positions(const CloudSky &sky, const float *lon, int n, uint32_t *pos);

// The sky's two rows around latitude lat (radians) blended, for
// cloud_columns: sky.stride entries.
void cloud_row_at(const CloudSky &sky, float lat, uint16_t *blended);

// The stretch from .. to - 1 of a fully covered row split into runs by the
// maps their light needs under cloud: fill(0, a, b) the day map alone,
// fill(1, a, b) the night map alone, fill(2, a, b) both. Near the
// thresholds both are taken: there the tabulated weights of the map left
// out could be a trace above zero.
template <typename Fill>
inline void maps_by_light(const float *cz, int from, int to, const EarthShader &k, Fill fill)
{
    const float night_only = k.night_cos, day_only = k.day_cos + 0.002f;
    auto kind = [&](float c) { return c <= night_only ? 1 : c >= day_only ? 0 : 2; };
    for (int x = from; x < to;) {
        const int m = kind(cz[x]);
        int e = x + 1;
        while (e < to && kind(cz[e]) == m)
            e++;
        fill(m, x, e);
        x = e;
    }
}

// The fully covered stretch from .. to - 1 of a row shaded in runs of one
// light, each taking only the maps it shows: fill(m, from, to, dst) puts
// the day map (m = 0) or the night map (1) there, or both (2) into day and
// night. Full night is the night map as it is, straight into the picture.
template <typename Fill>
inline void shade_inside_runs(const float *cz, int from, int to, const EarthShader &k, uint8_t *day,
                                     uint8_t *night, uint8_t *dst, Fill fill)
{
    for (int x = from; x < to;) {
        int e = x + 1;
        const size_t o = 3 * static_cast<size_t>(x);
        if (cz[x] <= k.night_cos) {
            while (e < to && cz[e] <= k.night_cos)
                e++;
            fill(1, x, e, dst);
        } else if (cz[x] >= k.day_cos) {
            while (e < to && cz[e] >= k.day_cos)
                e++;
            fill(0, x, e, day);
            shade_day_run(cz + x, day + o, e - x, k, dst + o);
        } else {
            while (e < to && cz[e] > k.night_cos && cz[e] < k.day_cos)
                e++;
            fill(2, x, e, nullptr);
            shade_twilight_run(cz + x, day + o, night + o, e - x, k, dst + o);
        }
        x = e;
    }
}

// A separable map's row: whole runs of kRun pixels in full night or full
// day are told apart from the range of cos Z over them (exactly as each
// pixel's own test would tell, as a + b c rounds monotonically in c), so
// only the runs the terminator crosses are looked at pixel by pixel.
void shade_map_row(const FrameSun &f, int y, const float *cz, const uint8_t *day, const uint8_t *night, int w,
                   const EarthShader &k, uint8_t *dst);

// Coverage of a rim pixel, from the left rim's table (the right mirrors it).
inline uint8_t rim_cover(const Layout &layout, int x, int y)
{
    const int mirror = layout.pic.width - 1 - x;
    return layout.rim_cover[layout.rim_row[y] + (x < mirror ? x : mirror) - layout.span_begin[y]];
}

} // namespace lumara
