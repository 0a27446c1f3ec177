// The one choice between the two builds of the drawing loops: the AVX2
// build where the processor has AVX2 and nobody turned it off.
#include "kernels.h"

#include <atomic>

namespace lumara {

// Atomic because one thread may flip it while others are drawing. It starts true, so the processor
// test alone decides until allow_avx2_loops is called.
static std::atomic<bool> avx2_allowed{true};

void allow_avx2_loops(bool allow)
{
    // Relaxed order is enough, as no other data is published through the flag. A loop already
    // running finishes in the build it began with.
    avx2_allowed.store(allow, std::memory_order_relaxed);
}

bool avx2_loops_in_use()
{
#if LUMARA_HAVE_AVX2_KERNELS
    // The processor is asked on the first call only; the language makes this initialisation safe
    // when several threads arrive together.
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    // Both must hold, so allowing the loops on a processor without AVX2 still gives the plain
    // build.
    return has_avx2 && avx2_allowed.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

#if LUMARA_HAVE_AVX2_KERNELS
// The namespace must stay in front of the call: without it an entry point would call itself for
// ever. The arguments appear twice in the text, but only the chosen side evaluates them.
#define LUMARA_CHOOSE(call) (avx2_loops_in_use() ? avx2::call : plain::call)
#else
#define LUMARA_CHOOSE(call) plain::call
#endif

void shade_day_run(const float *cz, const uint8_t *day, int n, const EarthShader &k, uint8_t *dst)
{
    LUMARA_CHOOSE(shade_day_run(cz, day, n, k, dst));
}

void shade_twilight_run(const float *cz, const uint8_t *day, const uint8_t *night, int n, const EarthShader &k,
                        uint8_t *dst)
{
    LUMARA_CHOOSE(shade_twilight_run(cz, day, night, n, k, dst));
}

void disc_cosines(const float *s, float r, int w, int h, int y, int b, int e, float *cz)
{
    LUMARA_CHOOSE(disc_cosines(s, r, w, h, y, b, e, cz));
}

void disc_row_coords(float r, int w, int h, int y, double lat0, int from, int to, float *lon, float *colat)
{
    LUMARA_CHOOSE(disc_row_coords(r, w, h, y, lat0, from, to, lon, colat));
}

void disc_texel_coords(const float *lon, const float *colat, int b, int e, int w, float center, float sx, float sy,
                       int tw, int32_t *tx, int32_t *ty)
{
    LUMARA_CHOOSE(disc_texel_coords(lon, colat, b, e, w, center, sx, sy, tw, tx, ty));
}

// The choice is made anew at each call, so a switch before sample_run may hand one build's arrays
// to the other; both must lay them out alike.
void texel_spots(const int32_t *tx, const int32_t *ty, int b, int e, int tw, int th, uint32_t *off, uint32_t *down,
                 uint32_t *wts)
{
    LUMARA_CHOOSE(texel_spots(tx, ty, b, e, tw, th, off, down, wts));
}

void sample_run(const uint8_t *tex, int tw, const uint32_t *off, const uint32_t *down, const uint32_t *wts, int from,
                int to, uint8_t *dst)
{
    LUMARA_CHOOSE(sample_run(tex, tw, off, down, wts, from, to, dst));
}

// taps_of makes the weights add up to exactly 32768: three equal shares round to 10923 each, one
// too many in all, so one becomes 10922. A sum is thus at most 255 * 32768, well within 32 bits.
void sum_rows(const uint8_t *const *rows, const Layout::Taps &t, size_t n, uint8_t *dst)
{
    LUMARA_CHOOSE(sum_rows(rows, t, n, dst));
}

// A column's first texel is wrapped into the row but its later ones are not: in a row 1600 wide,
// two taps from 1599 read texel 1600, hence the padding.
void resample_columns(const uint8_t *padded, const Layout &layout, uint8_t *dst)
{
    LUMARA_CHOOSE(resample_columns(padded, layout, dst));
}

void running_sums(const uint8_t *row, size_t n, uint32_t *pre)
{
    LUMARA_CHOOSE(running_sums(row, n, pre));
}

void stretch_means(const uint32_t *pre, const uint8_t *row, const float *ends, const float *inv, float off, int x0,
                   int x1, float *sums, uint8_t *dst)
{
    LUMARA_CHOOSE(stretch_means(pre, row, ends, inv, off, x0, x1, sums, dst));
}

void lerp_run(const uint8_t *src, const int32_t *pos, int from, int to, uint8_t *dst)
{
    LUMARA_CHOOSE(lerp_run(src, pos, from, to, dst));
}

// One pos serves both sources, so they must share the same texel layout.
void lerp_run2(const uint8_t *day_src, const uint8_t *night_src, const int32_t *pos, int from, int to, uint8_t *day,
               uint8_t *night)
{
    LUMARA_CHOOSE(lerp_run2(day_src, night_src, pos, from, to, day, night));
}

void mollweide_cosines(const float *from_centre, float step, float middle, int steps, const float *cc, float a,
                       float b, int from, int to, float *cz)
{
    LUMARA_CHOOSE(mollweide_cosines(from_centre, step, middle, steps, cc, a, b, from, to, cz));
}

// room is passed by value, but its pointers still lead to the caller's buffers, so concurrent
// calls need separate ones.
void moon_row_samples(const uint8_t *tex, int tw, int th, const int32_t *tx, const int32_t *ty, int b, int e,
                      int mid, MoonRoom room, uint8_t *dst)
{
    LUMARA_CHOOSE(moon_row_samples(tex, tw, th, tx, ty, b, e, mid, room, dst));
}

void cloud_rows(const uint8_t *r0, const uint8_t *r1, uint32_t fy, int n, uint16_t *dst)
{
    LUMARA_CHOOSE(cloud_rows(r0, r1, fy, n, dst));
}

void cloud_columns(const uint16_t *blended, const uint32_t *pos, uint32_t scale, int from, int to, uint16_t *alpha)
{
    LUMARA_CHOOSE(cloud_columns(blended, pos, scale, from, to, alpha));
}

void cloud_spots(const uint8_t *sky, size_t stride, int sw, int sh, const int32_t *tx, const int32_t *ty,
                 uint32_t scale, int from, int to, uint16_t *alpha)
{
    LUMARA_CHOOSE(cloud_spots(sky, stride, sw, sh, tx, ty, scale, from, to, alpha));
}

void shade_cloudy_run(const float *cz, const uint8_t *day, const uint8_t *night, const uint16_t *alpha, int n,
                      const EarthShader &k, uint8_t *dst)
{
    LUMARA_CHOOSE(shade_cloudy_run(cz, day, night, alpha, n, k, dst));
}

} // namespace lumara
