/*
 * Turns cos Z per pixel and the day and night colours of a row into sRGB bytes. An EarthShader
 * from earth_shader carries the thresholds, tables and background that the row functions read and
 * leave unchanged. shade_map_row sorts whole blocks by light and hands the mixed ones to
 * shade_earth_row, which splits a row into night, day and twilight runs and single rim pixels.
 * With clouds, shade_earth_row passes the row to shade_cloudy_row, which gives the clear stretches
 * back to it without clouds. The cloud_ functions work out the scale, column places and blended
 * row from which cloud opacity is sampled.
 */
#include "row_shade.h"

#include "cloud_composite.h"
#include "shade.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace lumara {

// Built on the first call and kept for the life of the program, so the pointer stays valid in
// every EarthShader. Rounding down matters: weights of 0.5 and 0.5 become 32767 each, while
// rounding to nearest would make 32768 each, a sum of 65536 that no longer fits 16 bits.
static const Weights16 *earth_weights16()
{
    static const std::vector<Weights16> table = [] {
        std::vector<Weights16> t(kShadeSteps);
        const ShadeWeights *w = earth_weight_table();
        for (int i = 0; i < kShadeSteps; i++) {
            // The two weights never add up to more than one, so neither
            // does their sum in 16 bits.
            t[i].day = static_cast<uint16_t>(std::floor(w[i].day * 65535.0f));
            t[i].night = static_cast<uint16_t>(std::floor(w[i].night * 65535.0f));
        }
        return t;
    }();
    return table.data();
}

// The tables are borrowed by pointer, but the background is copied, both in linear light for
// blending rims and in sRGB for pixels with no cover, so the result does not refer to f.
EarthShader earth_shader(const FrameSun &f)
{
    EarthShader k;
    k.day_cos = kFullDayCos;
    k.night_cos = kFullNightCos;
    k.dusk_cos = -kFullDayCos;
    k.enc = srgb_encode_table();
    k.dec16 = srgb_decode16_table();
    k.weights16 = earth_weights16();
    k.dec = srgb_decode_table();
    k.weights = earth_weight_table();
    k.cloud_night = static_cast<uint32_t>(std::lround(kNightCloudLight * 65535.0f));
    for (int c = 0; c < 3; c++) {
        k.bg[c] = f.bg[c];
        k.bg_srgb[c] = f.bg_srgb[c];
    }
    return k;
}

// An empty or reversed range writes nothing. A grey background has three equal bytes, so one
// memset does.
void fill_background(uint8_t *row, int from, int to, const uint8_t *bg)
{
    if (to <= from)
        return;
    uint8_t *d = row + 3 * static_cast<size_t>(from);
    const size_t n = 3 * static_cast<size_t>(to - from);
    if (bg[0] == bg[1] && bg[1] == bg[2]) {
        std::memset(d, bg[0], n);
        return;
    }
    // The first pixel, then what is done so far copied after itself.
    put(d, bg);
    // The finished part doubles each time and the last copy is cut to what is left: for 5 pixels
    // (15 bytes) the copies are 3, 6 and 3 bytes. A copy is never longer than done, so source and
    // target do not overlap, as memcpy requires.
    for (size_t done = 3; done < n; done *= 2)
        std::memcpy(d + done, d, std::min(done, n - done));
}

static inline void shade_blend(float c, const uint8_t *day, const uint8_t *night, uint8_t cover,
                               const EarthShader &k, uint8_t *dst)
{
    if (cover == 0) {
        put(dst, k.bg_srgb);
        return;
    }
    if (cover == 255) {
        const Weights16 w = k.weights16[shade_index(c)];
        for (int i = 0; i < 3; i++)
            dst[i] = k.enc[(k.dec16[day[i]] * uint32_t{w.day} + k.dec16[night[i]] * uint32_t{w.night}) >> kFixedShift];
        return;
    }
    // A partly covered pixel is weighted in floats, because it must still be mixed with the
    // background in linear light before it is encoded.
    ShadeWeights w = k.weights[shade_index(c)];
    const float *dec = k.dec;
    blend_store(dec[day[0]] * w.day + dec[night[0]] * w.night, dec[day[1]] * w.day + dec[night[1]] * w.night,
                dec[day[2]] * w.day + dec[night[2]] * w.night, cover, k.bg, k.enc, dst);
}

uint32_t cloud_scale(float fade)
{
    // Full opacity in cloud_columns' input is 255 * 256.
    const float f = fade < 0 ? 0 : fade > 1 ? 1 : fade;
    // Full fade gives 32897, and 65280 * 32897 / 65536 is 32768 after truncation, which is full
    // opacity in the 1/32768 units of the shading loops. That product is above INT32_MAX, so it
    // needs unsigned arithmetic.
    return static_cast<uint32_t>(std::lround(f * 32768.0 * 65536.0 / 65280.0));
}

void cloud_positions(const CloudSky &sky, const float *lon, int n, uint32_t *pos)
{
    // Column i's centre is at longitude -pi + (i + 0.5) 2 pi / width. The
    // places of a picture lie within a turn and a half of the date line,
    // so the wrap is two subtractions; a turn is added first so that
    // truncating rounds down.
    const int mw = sky.width;
    const float fw = static_cast<float>(mw), per_lon = fw / (2 * 3.14159265f), bias = fw / 2 - 0.5f + fw;
    for (int i = 0; i < n; i++) {
        // Fixed point with 8 fraction bits. For a sky 360 wide, lon = 0 gives 539.5 columns, so p
        // is 138112: column 539 less one turn is 179, with fraction 128, halfway between the
        // centres of columns 179 and 180.
        const int p = static_cast<int>((lon[i] * per_lon + bias) * 256.0f + 0.5f);
        int x0 = p >> 8;
        x0 -= x0 >= mw ? mw : 0;
        x0 -= x0 >= mw ? mw : 0;
        // At the low end, lon = -3 pi lands near -0.5, which the shift makes column -1; the clamp
        // keeps the entry inside the row.
        x0 = x0 < 0 ? 0 : x0 >= mw ? mw - 1 : x0;
        pos[i] = static_cast<uint32_t>(x0) << 8 | static_cast<uint32_t>(p & 255);
    }
}

void cloud_row_at(const CloudSky &sky, float lat, uint16_t *blended)
{
    const int mh = sky.height;
    // Row 0 lies at the north edge. For a sky 180 high, lat = 0 gives y = 89.5, so rows 89 and 90
    // are blended half and half.
    float y = mh / 2.0f - 0.5f - lat * (mh / 3.14159265f);
    y = y < 0 ? 0 : y > mh - 1 ? static_cast<float>(mh - 1) : y;
    // Rows do not wrap as columns do: beyond the centre of the first or last row that row is used
    // alone, and y1 stays on y0 at the bottom so that no row past the end is read.
    const int p = static_cast<int>(y * 256.0f + 0.5f), y0 = p >> 8, y1 = y0 + 1 < mh ? y0 + 1 : y0;
    const uint8_t *a = sky.alpha.data();
    cloud_rows(a + y0 * sky.stride, a + y1 * sky.stride, static_cast<uint32_t>(p & 255), static_cast<int>(sky.stride),
               blended);
}

// Clouds over the row: clear stretches as without them, to the byte; fully
// covered runs under cloud in fixed point; rim pixels under cloud mixed in
// floats and laid over the background by their cover.
static void shade_cloudy_row(const float *cz, const uint8_t *day, const uint8_t *night, const uint8_t *cover,
                             int w, const EarthShader &k, uint8_t *dst, const uint16_t *clouds)
{
    for (int x = 0; x < w;) {
        // The run starts one pixel long, so every branch moves on by at least one pixel, and the
        // two branches without a loop handle exactly one.
        int e = x + 1;
        if (clouds[x] == 0) {
            while (e < w && clouds[e] == 0)
                e++;
            // Called without clouds, so it cannot come back here. Cover goes along, since a clear
            // stretch may hold rim and background pixels.
            shade_earth_row(cz + x, day + 3 * x, night + 3 * x, cover ? cover + x : nullptr, e - x, k,
                            dst + 3 * x);
        } else if (!cover || cover[x] == 255) {
            while (e < w && clouds[e] != 0 && (!cover || cover[e] == 255))
                e++;
            shade_cloudy_run(cz + x, day + 3 * x, night + 3 * x, clouds + x, e - x, k, dst + 3 * x);
        } else if (cover[x] == 0) {
            // Cloud outside the disc is ignored: no cover means plain background, whatever the
            // opacity.
            put(dst + 3 * x, k.bg_srgb);
        } else {
            const float *dec = k.dec;
            const uint8_t *d = day + 3 * x, *n = night + 3 * x;
            const float dl[3] = {dec[d[0]], dec[d[1]], dec[d[2]]};
            const float nl[3] = {dec[n[0]], dec[n[1]], dec[n[2]]};
            float lin[3];
            cloud_over(dl, nl, k.weights[shade_index(cz[x])], clouds[x] * (1.0f / 32768.0f), lin);
            blend_store(lin[0], lin[1], lin[2], cover[x], k.bg, k.enc, dst + 3 * x);
        }
        x = e;
    }
}

void shade_earth_row(const float *cz, const uint8_t *day, const uint8_t *night,
                            const uint8_t *cover, int w, const EarthShader &k, uint8_t *dst, const uint16_t *clouds)
{
    if (clouds) {
        shade_cloudy_row(cz, day, night, cover, w, k, dst, clouds);
        return;
    }
    int x = 0;
    while (x < w) {
        // Runs hold fully covered pixels only, so a rim pixel ends the run before it and is
        // blended on its own.
        const bool inside = !cover || cover[x] == 255;
        if (inside && cz[x] <= k.night_cos) {
            int e = x + 1;
            while (e < w && cz[e] <= k.night_cos && (!cover || cover[e] == 255))
                e++;
            // The night map's bytes are copied undecoded, so full night matches the map exactly.
            std::memcpy(dst + 3 * x, night + 3 * x, 3 * static_cast<size_t>(e - x));
            x = e;
        } else if (inside && cz[x] >= k.day_cos) {
            int e = x + 1;
            while (e < w && cz[e] >= k.day_cos && (!cover || cover[e] == 255))
                e++;
            shade_day_run(cz + x, day + 3 * x, e - x, k, dst + 3 * x);
            x = e;
        } else if (inside) {
            int e = x + 1;
            while (e < w && cz[e] > k.night_cos && cz[e] < k.day_cos && (!cover || cover[e] == 255))
                e++;
            shade_twilight_run(cz + x, day + 3 * x, night + 3 * x, e - x, k, dst + 3 * x);
            x = e;
        } else {
            shade_blend(cz[x], day + 3 * x, night + 3 * x, cover ? cover[x] : 255, k, dst + 3 * x);
            x++;
        }
    }
}

void shade_map_row(const FrameSun &f, int y, const float *cz, const uint8_t *day, const uint8_t *night,
                          int w, const EarthShader &k, uint8_t *dst)
{
    // cos Z along the row is a + b c, so the greatest c of a block bounds it from above and the
    // least from below. This relies on b not being negative; otherwise the two ends would change
    // places.
    const float a = f.row_a[y], b = f.row_b[y];
    auto kind = [&](int block) {
        if (a + b * f.run_c_max[block] <= k.night_cos)
            return 0;
        if (a + b * f.run_c_min[block] >= k.day_cos)
            return 1;
        return 2;
    };
    // Rounded up, so a width that is not a multiple of kRun gets a short last block, which
    // std::min cuts to w below.
    const int blocks = (w + kRun - 1) / kRun;
    for (int block = 0; block < blocks;) {
        const int what = kind(block);
        int end = block + 1;
        // Neighbouring blocks of the same kind are joined, so a long stretch of night or day costs
        // one call instead of one per block.
        while (end < blocks && kind(end) == what)
            end++;
        const int x0 = block * kRun, x1 = std::min(w, end * kRun), n = x1 - x0;
        const size_t o = 3 * static_cast<size_t>(x0);
        if (what == 0)
            std::memcpy(dst + o, night + o, 3 * static_cast<size_t>(n));
        else if (what == 1)
            shade_day_run(cz + x0, day + o, n, k, dst + o);
        else
            shade_earth_row(cz + x0, day + o, night + o, nullptr, n, k, dst + o);
        block = end;
    }
}

} // namespace lumara
