#include "render.h"

#include "astro.h"
#include "encode.h"
#include "shade.h"
#include "texel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

// Loops written for AVX2 processors, next to the plain ones; the plain
// ones alone elsewhere (or with LUMARA_PLAIN_LOOPS).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(LUMARA_PLAIN_LOOPS)
#define LUMARA_X86_LOOPS 1
#include <immintrin.h>
#else
#define LUMARA_X86_LOOPS 0
#endif

namespace lumara {

static constexpr double kPi = 3.14159265358979323846;

// Tests turn the loops for AVX2 off to compare them with the plain ones.
static std::atomic<bool> avx2_allowed{true};

// The loops that draw pictures are built twice, for processors with AVX2
// and for any x86-64, and the loader picks one once. Both give the same
// bytes: no fused multiply-adds, no reordered sums.
#if LUMARA_X86_LOOPS && !defined(__clang__)
#define LUMARA_HOT __attribute__((target_clones("avx2", "default")))
#else
#define LUMARA_HOT
#endif

static void linear_background(const uint8_t *srgb, float *out)
{
    const float *dec = srgb_decode_table();
    for (int c = 0; c < 3; c++)
        out[c] = dec[srgb[c]];
}

// Map rows are blended from the texture in runs of this many pixels.
static constexpr int kRun = 32;

// What one frame needs besides the layout: the sun as each picture sees it.
struct FrameSun {
    float s[3];                 // unit sun vector
    std::vector<float> row_a;   // separable maps: cos Z = a[y] + b[y] * c[x]
    std::vector<float> row_b;
    std::vector<float> col_c;
    std::vector<float> run_c_min;  // c's range over each run of kRun columns
    std::vector<float> run_c_max;
    int shift[EarthTextures::kLevels] = {0, 0, 0};  // the globe's turn, per level
    double center_lon = 0;      // the globe's view centre, degrees
    float bg[3];                // background in linear light
    const uint8_t *bg_srgb = kSpace;
};

// Fixed point for the inner loops: linear light and weights in 16 bits, so
// that a weighted sum fits 32 bits and its top 14 bits index the encoder's
// table. Everything the loops touch stays within the first-level cache.
struct Weights16 {
    uint16_t day, night;
};
static constexpr int kFixedShift = 32 - 14;
static_assert(kEncodeSteps == 1 << 14, "fixed-point sums index the encode table by their top 14 bits");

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

// Everything the inner loops read, copied into locals so that the byte
// stores to the picture cannot make the compiler reload them.
struct EarthShader {
    float day_cos, night_cos, dusk_cos;
    const uint8_t *enc;
    const float *dec;
    const uint16_t *dec16;
    const ShadeWeights *weights;
    const Weights16 *weights16;
    float bg[3];
    uint8_t bg_srgb[3];
};

static EarthShader earth_shader(const FrameSun &f)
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
    for (int c = 0; c < 3; c++) {
        k.bg[c] = f.bg[c];
        k.bg_srgb[c] = f.bg_srgb[c];
    }
    return k;
}

static inline void put(uint8_t *dst, const uint8_t *src)
{
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
}

static inline uint8_t encode_with(const uint8_t *enc, float linear)
{
    int i = static_cast<int>(linear * (kEncodeSteps - 1) + 0.5f);
    return enc[i < 0 ? 0 : i > kEncodeSteps - 1 ? kEncodeSteps - 1 : i];
}

static inline void blend_store(float r, float g, float b, uint8_t cover, const float *bg,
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

static void fill_background(uint8_t *row, int from, int to, const uint8_t *bg)
{
    if (bg[0] == bg[1] && bg[1] == bg[2]) {
        std::memset(row + 3 * from, bg[0], 3 * static_cast<size_t>(to > from ? to - from : 0));
        return;
    }
    for (int x = from; x < to; x++)
        put(row + 3 * x, bg);
}

static inline void scale_store(const uint8_t *src, uint32_t weight, const EarthShader &k, uint8_t *dst)
{
    dst[0] = k.enc[(k.dec16[src[0]] * weight) >> kFixedShift];
    dst[1] = k.enc[(k.dec16[src[1]] * weight) >> kFixedShift];
    dst[2] = k.enc[(k.dec16[src[2]] * weight) >> kFixedShift];
}

static inline void shade_day(float c, const uint8_t *day, const EarthShader &k, uint8_t *dst)
{
    // c is positive here, so the light is a plain linear function of it.
    uint32_t light = static_cast<uint32_t>(c * ((1.0f - kSkyLight) * 65535.0f) + kSkyLight * 65535.0f);
    scale_store(day, light > 65535 ? 65535 : light, k, dst);
}

LUMARA_HOT static void shade_day_run(const float *cz, const uint8_t *day, int n, const EarthShader &k, uint8_t *dst)
{
    const uint16_t *dec16 = k.dec16;
    const uint8_t *enc = k.enc;
    const float scale = (1.0f - kSkyLight) * 65535.0f, base = kSkyLight * 65535.0f;
    for (int i = 0; i < n; i++) {
        uint32_t light = static_cast<uint32_t>(cz[i] * scale + base);
        light = light > 65535 ? 65535 : light;
        dst[3 * i] = enc[(dec16[day[3 * i]] * light) >> kFixedShift];
        dst[3 * i + 1] = enc[(dec16[day[3 * i + 1]] * light) >> kFixedShift];
        dst[3 * i + 2] = enc[(dec16[day[3 * i + 2]] * light) >> kFixedShift];
    }
}

// Between the end of the blend and full darkness only the night map shows,
// brightening as the lights come up.
static inline void shade_dusk(float c, const uint8_t *night, const EarthShader &k, uint8_t *dst)
{
    scale_store(night, k.weights16[shade_index(c)].night, k, dst);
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
    ShadeWeights w = k.weights[shade_index(c)];
    const float *dec = k.dec;
    blend_store(dec[day[0]] * w.day + dec[night[0]] * w.night, dec[day[1]] * w.day + dec[night[1]] * w.night,
                dec[day[2]] * w.day + dec[night[2]] * w.night, cover, k.bg, k.enc, dst);
}

// Twilight, fully covered: both maps by their weights. Past the end of the
// blend the day weight is zero, so dusk needs no case of its own, and a run
// without branches keeps the lookups of neighbouring pixels in flight.
LUMARA_HOT static void shade_twilight_run(const float *cz, const uint8_t *day, const uint8_t *night, int n,
                               const EarthShader &k, uint8_t *dst)
{
    const uint16_t *dec16 = k.dec16;
    const uint8_t *enc = k.enc;
    const Weights16 *weights = k.weights16;
    for (int i = 0; i < n; i++) {
        const Weights16 wt = weights[shade_index(cz[i])];
        const uint32_t wd = wt.day, wn = wt.night;
        for (int c = 0; c < 3; c++)
            dst[3 * i + c] = enc[(dec16[day[3 * i + c]] * wd + dec16[night[3 * i + c]] * wn) >> kFixedShift];
    }
}

// Shades one row given cos Z per pixel. Most of a row is in full day or full
// night: night runs are copies of the night map, day pixels one scaling per
// byte; only twilight blends two maps, and only the rims need floats.
LUMARA_HOT static void shade_earth_row(const float *cz, const uint8_t *day, const uint8_t *night,
                            const uint8_t *cover, int w, const EarthShader &k, uint8_t *dst)
{
    int x = 0;
    while (x < w) {
        const bool inside = !cover || cover[x] == 255;
        if (inside && cz[x] <= k.night_cos) {
            int e = x + 1;
            while (e < w && cz[e] <= k.night_cos && (!cover || cover[e] == 255))
                e++;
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

// The fully covered stretch from .. to - 1 of a row shaded in runs of one
// light, each taking only the maps it shows: fill(m, from, to, dst) puts
// the day map (m = 0) or the night map (1) there, or both (2) into day and
// night. Full night is the night map as it is, straight into the picture.
template <typename Fill>
static inline void shade_inside_runs(const float *cz, int from, int to, const EarthShader &k, uint8_t *day,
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

// A separable map's row: whole runs of kRun pixels in full night or full day
// are told apart from the range of cos Z over them (exactly as each pixel's
// own test would tell, as a + b c rounds monotonically in c), so only the
// runs the terminator crosses are looked at pixel by pixel.
static void shade_map_row(const FrameSun &f, int y, const float *cz, const uint8_t *day, const uint8_t *night,
                          int w, const EarthShader &k, uint8_t *dst)
{
    const float a = f.row_a[y], b = f.row_b[y];
    auto kind = [&](int block) {
        if (a + b * f.run_c_max[block] <= k.night_cos)
            return 0;
        if (a + b * f.run_c_min[block] >= k.day_cos)
            return 1;
        return 2;
    };
    const int blocks = (w + kRun - 1) / kRun;
    for (int block = 0; block < blocks;) {
        const int what = kind(block);
        int end = block + 1;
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

// Coverage of a rim pixel, from the left rim's table (the right mirrors it).
static inline uint8_t rim_cover(const Layout &layout, int x, int y)
{
    const int mirror = layout.pic.width - 1 - x;
    return layout.rim_cover[layout.rim_row[y] + (x < mirror ? x : mirror) - layout.span_begin[y]];
}

// n bytes of row a blended with weight/256 of row b. The sum never exceeds
// 16 bits, and saying so lets the loop run eight bytes to an instruction.
static inline void blend_run(const uint8_t *__restrict a, const uint8_t *__restrict b, unsigned weight, int n,
                             uint8_t *__restrict dst)
{
    const uint16_t wb = static_cast<uint16_t>(weight), wa = static_cast<uint16_t>(256 - weight);
    for (int i = 0; i < n; i++)
        dst[i] = static_cast<uint8_t>(static_cast<uint16_t>(a[i] * wa + b[i] * wb + 128) >> 8);
}

// A map row's day and night colours between two rows of level 1, in runs of
// kRun pixels, and only where the row's light needs them: full night takes no
// day map, full day no night map.
static void blend_rows(const EarthLevel &l1, const Layout::MapRow &src, const FrameSun &f, int y, int w,
                       const EarthShader &k, uint8_t *day, uint8_t *night)
{
    const size_t o0 = static_cast<size_t>(src.r0) * w * 3, o1 = static_cast<size_t>(src.r1) * w * 3;
    // cos Z = a + b c with b >= 0: its range over a run of columns follows
    // from the range of c there.
    const float a = f.row_a[y], b = f.row_b[y];
    for (int x = 0, block = 0; x < w; x += kRun, block++) {
        const int n = w - x < kRun ? w - x : kRun;
        const float lo = a + b * f.run_c_min[block], hi = a + b * f.run_c_max[block];
        const size_t o = 3 * static_cast<size_t>(x);
        if (hi > k.night_cos)
            blend_run(&l1.day[o0 + o], &l1.day[o1 + o], src.weight, 3 * n, day + o);
        if (lo < k.day_cos)
            blend_run(&l1.night[o0 + o], &l1.night[o1 + o], src.weight, 3 * n, night + o);
    }
}

__attribute__((noinline)) static void render_map_rows(const Layout &layout, const FrameSun &f, int y0, int y1, uint8_t *out)
{
    // out holds rows y0 .. y1 - 1.
    const int w = layout.pic.width;
    const EarthLevel &l1 = layout.earth->levels[1];
    const bool mollweide = !layout.row_lon_step.empty();
    const EarthShader k = earth_shader(f);
    std::vector<float> cz(w);
    std::vector<uint8_t> day_buf(static_cast<size_t>(w) * 3), night_buf(day_buf.size()), cover(w);
    std::vector<int> index(w);
    const float *cc = f.col_c.data();
    for (int y = y0; y < y1; y++) {
        const size_t row = static_cast<size_t>(y - y0) * w;
        const float a = f.row_a[y], b = f.row_b[y];
        const Layout::MapRow &src = layout.rows[y];
        if (!mollweide) {
            for (int x = 0; x < w; x++)
                cz[x] = a + b * cc[x];
            const uint8_t *day, *night;
            if (src.own >= 0) {
                day = &layout.own_rgb[static_cast<size_t>(src.own)];
                night = day + static_cast<size_t>(w) * 3;
            } else if (src.weight == 0) {
                day = &l1.day[static_cast<size_t>(src.r0) * w * 3];
                night = &l1.night[static_cast<size_t>(src.r0) * w * 3];
            } else {
                blend_rows(l1, src, f, y, w, k, day_buf.data(), night_buf.data());
                day = day_buf.data();
                night = night_buf.data();
            }
            shade_map_row(f, y, cz.data(), day, night, w, k, out + row * 3);
            continue;
        }
        const int x0 = layout.span_begin[y], x1 = layout.span_end[y];
        const int i0 = layout.inner_begin[y], i1 = layout.inner_end[y];
        fill_background(out + row * 3, 0, x0, k.bg_srgb);
        fill_background(out + row * 3, x1, w, k.bg_srgb);
        if (x1 <= x0)
            continue;
        // Mollweide: longitude runs through the fine grid at this row's pace.
        // The indices first, in a loop without conversions from int or
        // carried values (so it runs four to an instruction), then the
        // lookups, each independent of the last.
        const float step = layout.row_lon_step[y];
        const int steps = static_cast<int>(layout.col_lon.size());
        const float middle = steps / 2.0f;
        const float *from_centre = layout.col_offset.data();
        for (int x = x0; x < x1; x++) {
            int i = static_cast<int>(middle + from_centre[x] * step);
            index[x] = i < 0 ? 0 : i >= steps ? steps - 1 : i;
        }
        for (int x = x0; x < x1; x++)
            cz[x] = a + b * cc[index[x]];
        for (int x = x0; x < i0; x++)
            cover[x] = rim_cover(layout, x, y);
        for (int x = i1; x < x1; x++)
            cover[x] = rim_cover(layout, x, y);
        const uint8_t *day = &layout.own_rgb[static_cast<size_t>(src.own)];
        const uint8_t *night = day + static_cast<size_t>(x1 - x0) * 3;
        // The rims blend with the margin; the inside needs no coverage test.
        const int parts[3][2] = {{x0, i0}, {i0, i1}, {i1, x1}};
        for (int p = 0; p < 3; p++) {
            const int from = parts[p][0], n = parts[p][1] - parts[p][0];
            if (n > 0)
                shade_earth_row(cz.data() + from, day + 3 * (from - x0), night + 3 * (from - x0),
                                p == 1 ? nullptr : &cover[from], n, k, out + (row + from) * 3);
        }
    }
}

// cos of the angle between the sun and the surface normal of each disc pixel
// of a row; the normal is the pixel's position on the unit sphere.
LUMARA_HOT static void disc_cosines(const Layout &layout, const FrameSun &f, int y, int b, int e, float *cz)
{
    const float r = static_cast<float>(layout.radius);
    const float dy = (layout.pic.height / 2.0f - (y + 0.5f)) / r;
    const float x_off = 0.5f - layout.pic.width / 2.0f;
    const float sy = f.s[1] * dy;
    for (int x = b; x < e; x++) {
        float dx = (x + x_off) / r;
        float q = 1.0f - dx * dx - dy * dy;
        cz[x] = f.s[0] * dx + sy + f.s[2] * std::sqrt(q > 0 ? q : 0.0f);
    }
}

// Pictures drawn from the sources. Texel coordinates put texel i's centre
// at i + 0.5; columns wrap around the map, rows stop at the poles.

// atan2 to about 1e-5 radians and acos to about 1e-7, without the
// library's care for every corner: a few hundredths of a texel on the
// largest globe, at a fraction of the cost.
static inline float quick_atan2(float y, float x)
{
    // Selects rather than branches, so that loops over a row vectorise.
    const float ax = std::fabs(x), ay = std::fabs(y);
    const bool steep = ay > ax;
    const float lo = steep ? ax : ay, hi = steep ? ay : ax;
    const float a = lo / (hi + 1e-30f), s = a * a;
    float r = ((-0.0464964749f * s + 0.15931422f) * s - 0.327622764f) * s * a + a;
    r = steep ? 1.57079637f - r : r;
    r = x < 0 ? 3.14159274f - r : r;
    return y < 0 ? -r : r;
}

static inline float quick_acos(float x)
{
    const float ax = std::fabs(x);
    const float p = ((((((-0.0012624911f * ax + 0.0066700901f) * ax - 0.0170881256f) * ax + 0.0308918810f) * ax
                        - 0.0501743046f) * ax + 0.0889789874f) * ax - 0.2145988016f) * ax + 1.5707963050f;
    const float r = std::sqrt(1.0f - ax) * p;
    return x < 0 ? 3.14159274f - r : r;
}

static constexpr int kTapShift = 15;

// A texture row followed by its first few texels again, so that taps
// running past the right edge read on round the world.
static void padded_row(const Image &img, int r, uint8_t *out)
{
    const size_t n = static_cast<size_t>(img.width) * 3;
    const uint8_t *src = &img.rgb[static_cast<size_t>(std::clamp(r, 0, img.height - 1)) * n];
    std::memcpy(out, src, n);
    for (int i = 0; i < Layout::Taps::kMax * 3; i++)
        out[n + i] = src[i % n];
}

// n bytes as the weighted sum of the rows the taps name.
LUMARA_HOT static void sum_rows(const uint8_t *const *rows, const Layout::Taps &t, size_t n, uint8_t *dst)
{
    if (t.n == 1) {
        std::memcpy(dst, rows[0], n);
        return;
    }
    if (t.n == 2) {
        // blend_run's weights are in 1/256.
        const unsigned w1 = (t.w[1] + 64) >> 7;
        if (w1 == 0)
            std::memcpy(dst, rows[0], n);
        else if (w1 >= 256)
            std::memcpy(dst, rows[1], n);
        else
            blend_run(rows[0], rows[1], w1, static_cast<int>(n), dst);
        return;
    }
    for (size_t i = 0; i < n; i++) {
        uint32_t v = 1u << (kTapShift - 1);
        for (int k = 0; k < t.n; k++)
            v += rows[k][i] * uint32_t{t.w[k]};
        dst[i] = static_cast<uint8_t>(v >> kTapShift);
    }
}

// A padded texture row resampled to the map's columns.
LUMARA_HOT static void resample_columns(const uint8_t *padded, const Layout::Taps *taps, int w, uint8_t *dst)
{
    for (int x = 0; x < w; x++) {
        const Layout::Taps &t = taps[x];
        const uint8_t *s = padded + 3 * static_cast<size_t>(t.first);
        if (t.n == 2) {
            const uint32_t w0 = t.w[0], w1 = t.w[1];
            dst[3 * x] = static_cast<uint8_t>((s[0] * w0 + s[3] * w1 + (1u << (kTapShift - 1))) >> kTapShift);
            dst[3 * x + 1] = static_cast<uint8_t>((s[1] * w0 + s[4] * w1 + (1u << (kTapShift - 1))) >> kTapShift);
            dst[3 * x + 2] = static_cast<uint8_t>((s[2] * w0 + s[5] * w1 + (1u << (kTapShift - 1))) >> kTapShift);
            continue;
        }
        for (int c = 0; c < 3; c++) {
            uint32_t v = 1u << (kTapShift - 1);
            for (int k = 0; k < t.n; k++)
                v += s[3 * k + c] * uint32_t{t.w[k]};
            dst[3 * x + c] = static_cast<uint8_t>(v >> kTapShift);
        }
    }
}

// The same when every column blends two neighbouring texels.
LUMARA_HOT static void blend_columns(const uint8_t *__restrict padded, const uint32_t *__restrict pos,
                          const uint16_t *__restrict frac, int w, uint8_t *__restrict dst)
{
    for (int x = 0; x < w; x++)
        lerp_texels(padded + pos[x], frac[x], dst + 3 * x);
}

// Running sums of a row of n RGB texels: pre[3 (i + 1) + c] adds up
// channel c of texels 0 .. i, pre[0 .. 2] are zero. A texel at a time in
// four lanes, reading one byte past each texel and writing one sum past the
// last (pre holds 3 n + 4).
LUMARA_HOT static void running_sums(const uint8_t *row, size_t n, uint32_t *pre)
{
    pre[0] = pre[1] = pre[2] = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), three = _mm_setr_epi32(-1, -1, -1, 0);
    __m128i sum = zero;
    for (size_t i = 0; i < n; i++) {
        uint32_t bytes;
        std::memcpy(&bytes, row + 3 * i, 4);
        const __m128i t = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(bytes)), zero), zero);
        sum = _mm_add_epi32(sum, _mm_and_si128(t, three));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pre + 3 * i + 3), sum);
    }
#else
    for (size_t i = 0; i < 3 * n; i++)
        pre[i + 3] = pre[i] + row[i];
#endif
}

#if LUMARA_X86_LOOPS
// (a (256 - w) + b w + 128) / 256 in sixteen 16-bit lanes: at most
// 255 * 256 + 128, so the sums fit.
__attribute__((target("avx2"))) static inline __m256i lerp16(__m256i a, __m256i b, __m256i w)
{
    const __m256i sum = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(a, _mm256_sub_epi16(_mm256_set1_epi16(256), w)), _mm256_mullo_epi16(b, w)),
        _mm256_set1_epi16(128));
    return _mm256_srli_epi16(sum, 8);
}

// Eight pixels worked on as four bytes each (four to a 128-bit half, the
// fourth byte of no use) stored as the 24 bytes of their colours, and not
// a byte more.
__attribute__((target("avx2"))) static inline void store_eight_pixels(__m256i rgbx, uint8_t *d)
{
    const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                                             8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i bytes = _mm256_shuffle_epi8(rgbx, squeeze);
    const __m128i first = _mm256_castsi256_si128(bytes), second = _mm256_extracti128_si256(bytes, 1);
    const uint32_t tail0 = static_cast<uint32_t>(_mm_extract_epi32(first, 2));
    const uint32_t tail1 = static_cast<uint32_t>(_mm_extract_epi32(second, 2));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d), first);
    std::memcpy(d + 8, &tail0, 4);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d + 12), second);
    std::memcpy(d + 20, &tail1, 4);
}

// The same eight bytes at a time, both texels of each byte picked out of
// one window of the row by a byte shuffle. That takes SSSE3 and SSE4.1, so
// it is built for AVX2 processors only and chosen at run time.
__attribute__((target("avx2"))) static void blend_column_chunks(const uint8_t *padded, const Layout &layout,
                                                                 uint8_t *dst)
{
    const int bytes = 3 * layout.pic.width;
    const __m256i zero = _mm256_setzero_si256();
    const uint32_t *start = layout.chunk_start.data();
    const uint8_t *pick = layout.chunk_pick.data(), *frac = layout.chunk_frac.data();
    // One byte by itself, for chunks without a window.
    auto one = [&](int j) {
        const int x = j / 3;
        const uint8_t *s = padded + layout.col_pos[x] + j % 3;
        const uint32_t f = layout.col_frac[x];
        dst[j] = static_cast<uint8_t>((s[0] * (256 - f) + s[3] * f + 128) >> 8);
    };
    for (size_t k = 0; k < layout.chunk_start.size(); k += 2) {
        if (start[k] == Layout::kNoWindow || start[k + 1] == Layout::kNoWindow) {
            for (int j = static_cast<int>(8 * k); j < std::min(bytes, static_cast<int>(8 * k) + 16); j++)
                one(j);
            continue;
        }
        // Each 128-bit lane holds one chunk's window, then its two texels
        // per byte (first eight bytes, second eight).
        const __m256i window = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(padded + start[k]))),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(padded + start[k + 1])), 1);
        const __m256i ab =
            _mm256_shuffle_epi8(window, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pick + 16 * k)));
        const __m256i a = _mm256_unpacklo_epi8(ab, zero), b = _mm256_unpackhi_epi8(ab, zero);
        const __m256i f = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(frac + 8 * k)));
        // Each lane's eight bytes, side by side.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(lerp16(a, b, f), zero), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8 * k), _mm256_castsi256_si128(packed));
    }
}

static bool have_avx2()
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 && avx2_allowed.load(std::memory_order_relaxed);
}

static bool column_chunks_usable(const Layout &layout)
{
    return have_avx2() && !layout.chunk_start.empty();
}

// Pixels from .. to - 1 of a row, each the texel at pos (in 1/256 texel)
// blended with the next as lerp_texels does, eight at a time: each pixel's
// two texels come from two gathers of four bytes, so src is read up to
// seven bytes past the last texel's start.
__attribute__((target("avx2"))) static void lerp_run_avx2(const uint8_t *src, const int32_t *pos, int from, int to,
                                                           uint8_t *dst)
{
    const __m256i k255 = _mm256_set1_epi32(255), zero = _mm256_setzero_si256();
    int x = from;
    for (; x + 8 <= to; x += 8) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pos + x));
        const __m256i k = _mm256_srli_epi32(p, 8);
        const __m256i o = _mm256_add_epi32(k, _mm256_add_epi32(k, k));
        const __m256i a = _mm256_i32gather_epi32(reinterpret_cast<const int *>(src), o, 1);
        const __m256i b = _mm256_i32gather_epi32(reinterpret_cast<const int *>(src + 3), o, 1);
        // Each pixel's weight over the four 16-bit lanes of its bytes:
        // pixels 0, 1 (4, 5) then 2, 3 (6, 7) of each half.
        const __m256i w = _mm256_and_si256(p, k255);
        const __m256i w2 = _mm256_or_si256(w, _mm256_slli_epi32(w, 16));
        const __m256i lo = lerp16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero), _mm256_unpacklo_epi32(w2, w2));
        const __m256i hi = lerp16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero), _mm256_unpackhi_epi32(w2, w2));
        const __m256i rgbx = _mm256_packus_epi16(lo, hi);
        store_eight_pixels(rgbx, dst + 3 * static_cast<size_t>(x));
    }
    for (; x < to; x++)
        lerp_texels(src + 3 * static_cast<size_t>(pos[x] >> 8), static_cast<uint32_t>(pos[x] & 255), dst + 3 * x);
}
// cos Z of a Mollweide row's pixels from .. to - 1, eight at a time: the
// same steps through the fine grid of longitudes as the plain loops take.
__attribute__((target("avx2"))) static void mollweide_cosines_avx2(const float *from_centre, float step, float middle,
                                                                    int steps, const float *cc, float a, float b,
                                                                    int from, int to, float *cz)
{
    const __m256 vstep = _mm256_set1_ps(step), vmiddle = _mm256_set1_ps(middle);
    const __m256 va = _mm256_set1_ps(a), vb = _mm256_set1_ps(b);
    const __m256i last = _mm256_set1_epi32(steps - 1), zero = _mm256_setzero_si256();
    int x = from;
    for (; x + 8 <= to; x += 8) {
        const __m256 u = _mm256_add_ps(vmiddle, _mm256_mul_ps(_mm256_loadu_ps(from_centre + x), vstep));
        const __m256i i = _mm256_min_epi32(_mm256_max_epi32(_mm256_cvttps_epi32(u), zero), last);
        _mm256_storeu_ps(cz + x, _mm256_add_ps(va, _mm256_mul_ps(vb, _mm256_i32gather_ps(cc, i, 4))));
    }
    for (; x < to; x++) {
        const int i = static_cast<int>(middle + from_centre[x] * step);
        cz[x] = a + b * cc[i < 0 ? 0 : i >= steps ? steps - 1 : i];
    }
}
#else
static bool have_avx2()
{
    return false;
}

static void mollweide_cosines_avx2(const float *, float, float, int, const float *, float, float, int, int, float *)
{
}

static void lerp_run_avx2(const uint8_t *, const int32_t *, int, int, uint8_t *)
{
}

static void blend_column_chunks(const uint8_t *, const Layout &, uint8_t *)
{
}

static bool column_chunks_usable(const Layout &)
{
    return false;
}
#endif

// Texture rows already resampled to the map's columns, for the rows of a
// band: neighbouring picture rows mostly read the same texture rows.
struct ColumnRows {
    static constexpr int kSlots = Layout::Taps::kMax + 3;
    int row[kSlots];
    bool has[kSlots][2];
    std::vector<uint8_t> data[kSlots][2];
    std::vector<uint8_t> padded;
    int next = 0;

    // Empty, with room for rows w pixels wide from a texture tw wide. The
    // room stays with the thread, so that bands of large pictures do not
    // map and unmap memory each time.
    void reset(int w, int tw)
    {
        // Room for the last window and the last chunk of eight bytes.
        padded.resize((static_cast<size_t>(tw) + Layout::Taps::kMax) * 3 + 16);
        const size_t row_bytes = (static_cast<size_t>(w) * 3 + 15) / 16 * 16;
        for (int i = 0; i < kSlots; i++) {
            row[i] = INT32_MIN;
            has[i][0] = has[i][1] = false;
            data[i][0].resize(row_bytes);
            data[i][1].resize(row_bytes);
        }
        next = 0;
    }

    // Texture row r of map m (0 day, 1 night) at the map's columns.
    const uint8_t *get(const Layout &layout, const Image &tex, int m, int r)
    {
        r = std::clamp(r, 0, tex.height - 1);
        int slot = -1;
        for (int i = 0; i < kSlots; i++)
            if (row[i] == r)
                slot = i;
        if (slot < 0) {
            // Round the slots: the rows of one picture row were taken last.
            slot = next;
            next = (next + 1) % kSlots;
            row[slot] = r;
            has[slot][0] = has[slot][1] = false;
        }
        if (!has[slot][m]) {
            padded_row(tex, r, padded.data());
            if (layout.col_pos.empty())
                resample_columns(padded.data(), layout.col_taps.data(), layout.pic.width, data[slot][m].data());
            else if (column_chunks_usable(layout))
                blend_column_chunks(padded.data(), layout, data[slot][m].data());
            else
                blend_columns(padded.data(), layout.col_pos.data(), layout.col_frac.data(), layout.pic.width,
                              data[slot][m].data());
            has[slot][m] = true;
        }
        return data[slot][m].data();
    }
};

__attribute__((noinline)) LUMARA_HOT static void render_sampled_map_rows(const Layout &layout, const FrameSun &f, int y0, int y1,
                                                              uint8_t *out)
{
    const int w = layout.pic.width;
    const Image &tday = layout.earth_src->day[layout.src_level], &tnight = layout.earth_src->night[layout.src_level];
    const int tw = tday.width;
    const bool mollweide = !layout.row_lon_step.empty();
    const EarthShader k = earth_shader(f);
    thread_local std::vector<float> cz_room;
    thread_local std::vector<uint8_t> day_room, night_room, cover_room;
    cz_room.resize(w);
    day_room.resize(static_cast<size_t>(w) * 3);
    night_room.resize(day_room.size());
    cover_room.resize(w);
    // Plain pointers: the loops below then need no lookups of the thread's
    // own variables.
    float *cz = cz_room.data();
    uint8_t *day = day_room.data(), *night = night_room.data(), *cover = cover_room.data();
    const float *cc = f.col_c.data();
    if (!mollweide) {
        thread_local ColumnRows cache;
        cache.reset(w, tw);
        const uint8_t *rows[Layout::Taps::kMax];
        for (int y = y0; y < y1; y++) {
            uint8_t *dst = out + static_cast<size_t>(y - y0) * w * 3;
            const float a = f.row_a[y], b = f.row_b[y];
            for (int x = 0; x < w; x++)
                cz[x] = a + b * cc[x];
            // cos Z = a + b c with b >= 0: its range over the row follows
            // from c's.
            const float lo = a + b * -1.0f, hi = a + b;
            const Layout::Taps &t = layout.row_taps[y];
            const uint8_t *dp = day, *np = night;
            for (int m = 0; m < 2; m++) {
                if (m == 0 ? hi <= k.night_cos : lo >= k.day_cos)
                    continue;
                for (int i = 0; i < t.n; i++)
                    rows[i] = cache.get(layout, m == 0 ? tday : tnight, m, t.first + i);
                if (t.n == 1)
                    (m == 0 ? dp : np) = rows[0];
                else
                    sum_rows(rows, t, static_cast<size_t>(w) * 3, m == 0 ? day : night);
            }
            shade_map_row(f, y, cz, dp, np, w, k, dst);
        }
        return;
    }
    // Mollweide: the texture rows first, at the texture's width, then each
    // pixel from its own stretch of them.
    thread_local std::vector<uint8_t> vday_room, vnight_room, rday_room, rnight_room;
    thread_local std::vector<std::vector<uint8_t>> padded(Layout::Taps::kMax);
    thread_local std::vector<uint32_t> pday_room, pnight_room;
    thread_local std::vector<int32_t> index_room;
    thread_local std::vector<float> ends_room, inv_room, sums_room;
    const size_t vsize = (static_cast<size_t>(tw) + Layout::Taps::kMax) * 3;
    // The rows turned to start at the first texel the row can read, three
    // texels longer than the map, so that no lookup wraps.
    const size_t rsize = (static_cast<size_t>(tw) + 3) * 3;
    vday_room.resize(vsize);
    vnight_room.resize(vsize);
    // Eight bytes more, for lerp_run_avx2's gathers.
    rday_room.resize(rsize + 8);
    rnight_room.resize(rsize + 8);
    const bool fast = have_avx2();
    for (auto &p : padded)
        p.resize(vsize);
    // One more, for running_sums' last store.
    pday_room.resize(rsize + 4);
    pnight_room.resize(rsize + 4);
    index_room.resize(w);
    ends_room.resize(static_cast<size_t>(w) + 1);
    inv_room.resize(w);
    sums_room.resize((static_cast<size_t>(w) + 1) * 4);
    float *ends = ends_room.data(), *inv = inv_room.data(), *sums = sums_room.data();
    uint8_t *vday = vday_room.data(), *vnight = vnight_room.data();
    uint8_t *rday = rday_room.data(), *rnight = rnight_room.data();
    uint32_t *pday = pday_room.data(), *pnight = pnight_room.data();
    int32_t *index = index_room.data();
    const uint8_t *rows[Layout::Taps::kMax];
    const float shift = static_cast<float>(layout.center_lon / 360.0 * tw);
    // Texel s0 is the turned rows' first; u texels from the map's left edge
    // are then u + off texels into them (off in [0.5, 1.5)).
    const int s0 = static_cast<int>(std::floor(shift - 0.5f));
    const int start = ((s0 % tw) + tw) % tw;
    const float off = shift - static_cast<float>(s0);
    for (int y = y0; y < y1; y++) {
        uint8_t *dst = out + static_cast<size_t>(y - y0) * w * 3;
        const float a = f.row_a[y], b = f.row_b[y];
        const int x0 = layout.span_begin[y], x1 = layout.span_end[y];
        fill_background(dst, 0, x0, k.bg_srgb);
        fill_background(dst, x1, w, k.bg_srgb);
        if (x1 <= x0)
            continue;
        const int i0 = std::clamp(layout.inner_begin[y], x0, x1), i1 = std::clamp(layout.inner_end[y], i0, x1);
        const float step = layout.row_lon_step[y];
        const int steps = static_cast<int>(layout.col_lon.size());
        const float middle = steps / 2.0f;
        const float *from_centre = layout.col_offset.data();
        if (fast) {
            mollweide_cosines_avx2(from_centre, step, middle, steps, cc, a, b, x0, x1, cz);
        } else {
            // The indices first, in a loop that vectorises, then the lookups.
            for (int x = x0; x < x1; x++) {
                const int i = static_cast<int>(middle + from_centre[x] * step);
                index[x] = i < 0 ? 0 : i >= steps ? steps - 1 : i;
            }
            for (int x = x0; x < x1; x++)
                cz[x] = a + b * cc[index[x]];
        }
        const Layout::Taps &t = layout.row_taps[y];
        // A row all in full night needs no day map, one all in full day
        // no night map (the unused one is then weighed by zero).
        const bool need[2] = {a + b > k.night_cos, a - b < k.day_cos};
        for (int m = 0; m < 2; m++) {
            if (!need[m])
                continue;
            const Image &tex = m == 0 ? tday : tnight;
            uint8_t *v = m == 0 ? vday : vnight, *turned = m == 0 ? rday : rnight;
            for (int i = 0; i < t.n; i++) {
                padded_row(tex, t.first + i, padded[i].data());
                rows[i] = padded[i].data();
            }
            sum_rows(rows, t, vsize, v);
            // The padding repeats the row's first texels, enough for the
            // start + 3 that follow the wrap.
            const size_t n1 = static_cast<size_t>(tw - start) * 3;
            std::memcpy(turned, v + 3 * static_cast<size_t>(start), n1);
            std::memcpy(turned + n1, v, rsize - n1);
        }
        for (int x = x0; x < i0; x++)
            cover[x] = rim_cover(layout, x, y);
        for (int x = i1; x < x1; x++)
            cover[x] = rim_cover(layout, x, y);
        // Every pixel of the row spans the same number of texels.
        const double yn = 1 - 2 * (y + 0.5) / layout.pic.height;
        const double cos_t = std::sqrt(std::fmax(1e-6, 1 - yn * yn));
        const float per_pixel = static_cast<float>(tw / (w * cos_t));
        const float left = static_cast<float>((1 - w / 2.0 / (w / 2.0 * cos_t)) / 2 * tw);  // u at x = 0
        const float twf = static_cast<float>(tw);
        if (per_pixel <= 1.0f) {
            // Positions in 1/256 texel into the turned rows.
            int32_t *pos = index;
            const float first = off - 0.5f;
            for (int x = x0; x < x1; x++) {
                float u = left + (x + 0.5f) * per_pixel;
                u = u < 0.0f ? 0.0f : u > twf ? twf : u;
                pos[x] = static_cast<int32_t>((u + first) * 256.0f + 0.5f);
            }
            auto lerp_one = [&](const uint8_t *src, int from, int to, uint8_t *d) {
                if (fast) {
                    lerp_run_avx2(src, pos, from, to, d);
                    return;
                }
                for (int x = from; x < to; x++)
                    lerp_texels(src + 3 * static_cast<size_t>(pos[x] >> 8), static_cast<uint32_t>(pos[x] & 255),
                                d + 3 * x);
            };
            auto lerp_both = [&](int from, int to) {
                if (fast) {
                    lerp_run_avx2(rday, pos, from, to, day);
                    lerp_run_avx2(rnight, pos, from, to, night);
                    return;
                }
                for (int x = from; x < to; x++) {
                    const size_t o = 3 * static_cast<size_t>(pos[x] >> 8);
                    lerp_texels2(rday + o, rnight + o, static_cast<uint32_t>(pos[x] & 255), day + 3 * x,
                                 night + 3 * x);
                }
            };
            // The rims blend both maps (those the row has) with the margin.
            for (int p = 0; p < 3; p += 2) {
                const int from = p == 0 ? x0 : i1, to = p == 0 ? i0 : x1;
                if (to <= from)
                    continue;
                if (need[0] && need[1])
                    lerp_both(from, to);
                else
                    lerp_one(need[0] ? rday : rnight, from, to, need[0] ? day : night);
                shade_earth_row(cz + from, day + 3 * static_cast<size_t>(from), night + 3 * static_cast<size_t>(from),
                                cover + from, to - from, k, dst + 3 * static_cast<size_t>(from));
            }
            shade_inside_runs(cz, i0, i1, k, day, night, dst, [&](int m, int from, int to, uint8_t *d) {
                if (m == 2)
                    lerp_both(from, to);
                else
                    lerp_one(m == 0 ? rday : rnight, from, to, d);
            });
            continue;
        } else {
            // Each pixel the mean of its stretch of the turned row, from
            // the row's running sums at the stretch's ends; each end is
            // also the start of the next pixel's stretch.
            for (int x = x0; x <= x1; x++)
                ends[x] = std::clamp(left + x * per_pixel, 0.0f, twf);
            for (int x = x0; x < x1; x++)
                inv[x] = 1.0f / (ends[x + 1] - ends[x]);
            for (int m = 0; m < 2; m++) {
                if (!need[m])
                    continue;
                const uint8_t *row = m == 0 ? rday : rnight;
                uint32_t *pre = m == 0 ? pday : pnight;
                running_sums(row, rsize / 3, pre);
                uint8_t *d = m == 0 ? day : night;
                for (int x = x0; x <= x1; x++)
                    running_sum(pre, row, ends[x] + off, sums + 4 * x);
                for (int x = x0; x < x1; x++)
                    stretch_mean(sums + 4 * x, sums + 4 * (x + 1), inv[x], d + 3 * x);
                // A pixel past the map's edge (a rim's sliver, only ever at
                // the ends of the row) takes the texel at the edge, as the
                // difference of two large sums would lose it.
                auto sliver = [&](int x) {
                    if (ends[x + 1] - ends[x] >= 1e-3f)
                        return false;
                    const int i = static_cast<int>(std::fmin(ends[x], twf - 1e-3f) + off);
                    put(d + 3 * x, row + 3 * static_cast<size_t>(i));
                    return true;
                };
                for (int x = x0; x < x1 && sliver(x); x++) {
                }
                for (int x = x1 - 1; x >= x0 && sliver(x); x--) {
                }
            }
        }
        const int parts[3][2] = {{x0, i0}, {i0, i1}, {i1, x1}};
        for (int p = 0; p < 3; p++) {
            const int from = parts[p][0], n = parts[p][1] - parts[p][0];
            if (n > 0)
                shade_earth_row(cz + from, &day[3 * static_cast<size_t>(from)],
                                &night[3 * static_cast<size_t>(from)], p == 1 ? nullptr : &cover[from], n, k,
                                dst + 3 * static_cast<size_t>(from));
        }
    }
}

// Longitude (from the view centre) and colatitude of the pixel centres of
// the right half of a disc's row, seen from latitude lat0; the left half
// mirrors them, with the longitude negated. Pixels on the rim count as on
// the disc's edge.
LUMARA_HOT static void disc_row_coords(const Layout &layout, int y, double lat0, int from, int to, float *lon, float *colat)
{
    const float r = static_cast<float>(layout.radius);
    const float dy = (layout.pic.height / 2.0f - (y + 0.5f)) / r;
    const float s0 = static_cast<float>(std::sin(lat0)), c0 = static_cast<float>(std::cos(lat0));
    for (int x = from; x < to; x++) {
        // Everything computed and the results selected, with no branches,
        // so that the loop vectorises.
        float dx = (x + 0.5f - layout.pic.width / 2.0f) / r, ey = dy;
        const float rr = dx * dx + ey * ey;
        const float to_rim = 0.999999f / std::sqrt(rr > 0.5f ? rr : 0.5f);
        const float scale = rr > 0.999998f ? to_rim : 1.0f;
        dx *= scale;
        ey *= scale;
        const float q = 1.0f - dx * dx - ey * ey;
        const float z = std::sqrt(q > 0 ? q : 0.0f);
        float p = ey * c0 + z * s0;
        p = p < -1.0f ? -1.0f : p > 1.0f ? 1.0f : p;
        colat[x - from] = quick_acos(p);
        lon[x - from] = quick_atan2(dx, z * c0 - ey * s0);
    }
}

// Texel coordinates in 1/256 texel of the pixels b .. e - 1 of a disc's row,
// from the longitudes and colatitudes of the row's right half (the left
// mirrors them): whole numbers, so that each lookup is shifts and masks.
LUMARA_HOT static void disc_texel_coords(const float *lon, const float *colat, int b, int e, int w, float center, float sx,
                              float sy, int tw, int32_t *tx, int32_t *ty)
{
    const int half = w / 2;
    // Offset by a whole map, so that truncating rounds down everywhere.
    const float bias = static_cast<float>(tw);
    const int32_t unbias = tw * 256;
    const float base = center + static_cast<float>(kPi);
    const int mid = std::clamp(half, b, e);
    for (int x = b; x < mid; x++) {
        const int i = w - 1 - x - half;
        tx[x] = static_cast<int32_t>(((base - lon[i]) * sx - 0.5f + bias) * 256.0f + 0.5f) - unbias;
        ty[x] = static_cast<int32_t>((colat[i] * sy - 0.5f + bias) * 256.0f + 0.5f) - unbias;
    }
    for (int x = mid; x < e; x++) {
        const int i = x - half;
        tx[x] = static_cast<int32_t>(((base + lon[i]) * sx - 0.5f + bias) * 256.0f + 0.5f) - unbias;
        ty[x] = static_cast<int32_t>((colat[i] * sy - 0.5f + bias) * 256.0f + 0.5f) - unbias;
    }
}


// Where the four texels around each pixel b .. e - 1 lie, from texel
// coordinates in 1/256 texel: the byte offset of the top left one, the step
// down to the next row (none at the poles), and the weights, wx | wy << 8,
// with kWraps where the right neighbour is the row's first texel and
// kNearEdge where reading four bytes a texel on could leave the row. A loop
// of its own, without lookups, so that it vectorises and the sampling
// after it only loads.
static constexpr uint32_t kWraps = 1u << 16, kNearEdge = 1u << 17;

LUMARA_HOT static void texel_spots(const int32_t *tx, const int32_t *ty, int b, int e, int tw, int th, uint32_t *off,
                        uint32_t *down, uint32_t *wts)
{
    const int32_t stride = tw * 3;
    for (int x = b; x < e; x++) {
        int x0 = tx[x] >> 8;
        x0 = x0 < 0 ? x0 + tw : x0 >= tw ? x0 - tw : x0;
        const int yi = ty[x] >> 8;
        const int y0 = yi < 0 ? 0 : yi >= th ? th - 1 : yi;
        const int y1 = yi + 1 < 0 ? 0 : yi + 1 >= th ? th - 1 : yi + 1;
        off[x] = static_cast<uint32_t>(y0 * stride + 3 * x0);
        down[x] = static_cast<uint32_t>((y1 - y0) * stride);
        wts[x] = static_cast<uint32_t>(tx[x] & 255) | static_cast<uint32_t>(ty[x] & 255) << 8
                 | (x0 + 1 == tw ? kWraps : 0u) | (x0 + 2 >= tw ? kNearEdge : 0u);
    }
}

static inline void sample_spot(const uint8_t *rgb, int tw, uint32_t off, uint32_t down, uint32_t wts, uint8_t *dst)
{
    const uint8_t *a = rgb + off, *c = a + down;
    const uint32_t wx = wts & 255, wy = (wts >> 8) & 255;
    if (!(wts & kWraps)) {
        bilinear_texels(a, c, wx, wy, dst);
        return;
    }
    const size_t stride = static_cast<size_t>(tw) * 3;
    uint8_t ta[6], tc[6];
    std::memcpy(ta, a, 3);
    std::memcpy(ta + 3, a + 3 - stride, 3);
    std::memcpy(tc, c, 3);
    std::memcpy(tc + 3, c + 3 - stride, 3);
    bilinear_texels(ta, tc, wx, wy, dst);
}

// Linear between the four texels around a point in 1/256 texel; x at most
// one width beyond either edge.
static void sample_fixed(const uint8_t *rgb, int tw, int th, int32_t tx, int32_t ty, uint8_t *dst)
{
    uint32_t off, down, wts;
    texel_spots(&tx, &ty, 0, 1, tw, th, &off, &down, &wts);
    sample_spot(rgb, tw, off, down, wts, dst);
}

#if LUMARA_X86_LOOPS
// Pixels from .. to - 1 sampled as sample_spot does, eight at a time: four
// gathers of four bytes bring each pixel's four texels (and a byte more),
// so eights with a pixel near the texture's right edge go one by one.
__attribute__((target("avx2"))) static void sample_run_avx2(const uint8_t *tex, int tw, const uint32_t *off,
                                                             const uint32_t *down, const uint32_t *wts, int from,
                                                             int to, uint8_t *dst)
{
    const __m256i zero = _mm256_setzero_si256(), k255 = _mm256_set1_epi32(255), k256 = _mm256_set1_epi32(256);
    const __m256i half = _mm256_set1_epi32(32768), care = _mm256_set1_epi32(static_cast<int>(kWraps | kNearEdge));
    const int *base = reinterpret_cast<const int *>(tex);
    int x = from;
    for (; x + 8 <= to; x += 8) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(wts + x));
        if (!_mm256_testz_si256(w, care)) {
            for (int i = x; i < x + 8; i++)
                sample_spot(tex, tw, off[i], down[i], wts[i], dst + 3 * i);
            continue;
        }
        const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(off + x));
        const __m256i oc = _mm256_add_epi32(o, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(down + x)));
        const __m256i three = _mm256_set1_epi32(3);
        const __m256i a0 = _mm256_i32gather_epi32(base, o, 1), a1 = _mm256_i32gather_epi32(base, _mm256_add_epi32(o, three), 1);
        const __m256i c0 = _mm256_i32gather_epi32(base, oc, 1), c1 = _mm256_i32gather_epi32(base, _mm256_add_epi32(oc, three), 1);
        // Each texel's channel next to its right neighbour's, in 16 bits:
        // pixels 0 and 4, 1 and 5, 2 and 6, 3 and 7 in the two halves.
        const __m256i alo = _mm256_unpacklo_epi8(a0, a1), ahi = _mm256_unpackhi_epi8(a0, a1);
        const __m256i clo = _mm256_unpacklo_epi8(c0, c1), chi = _mm256_unpackhi_epi8(c0, c1);
        const __m256i a[4] = {_mm256_unpacklo_epi8(alo, zero), _mm256_unpackhi_epi8(alo, zero),
                              _mm256_unpacklo_epi8(ahi, zero), _mm256_unpackhi_epi8(ahi, zero)};
        const __m256i c[4] = {_mm256_unpacklo_epi8(clo, zero), _mm256_unpackhi_epi8(clo, zero),
                              _mm256_unpacklo_epi8(chi, zero), _mm256_unpackhi_epi8(chi, zero)};
        const __m256i wx = _mm256_and_si256(w, k255), wy = _mm256_and_si256(_mm256_srli_epi32(w, 8), k255);
        const __m256i wxpair = _mm256_or_si256(_mm256_sub_epi32(k256, wx), _mm256_slli_epi32(wx, 16));
        const __m256i wyi = _mm256_sub_epi32(k256, wy);
        __m256i res[4];
        // Pixel k of each half: its weights spread over its four lanes.
#define LUMARA_SAMPLE_PIXEL(k, imm)                                                                      \
        {                                                                                              \
            const __m256i pair = _mm256_shuffle_epi32(wxpair, imm);                                    \
            const __m256i top = _mm256_madd_epi16(a[k], pair), bottom = _mm256_madd_epi16(c[k], pair); \
            const __m256i sum = _mm256_add_epi32(                                                      \
                _mm256_add_epi32(_mm256_mullo_epi32(top, _mm256_shuffle_epi32(wyi, imm)),              \
                                 _mm256_mullo_epi32(bottom, _mm256_shuffle_epi32(wy, imm))),           \
                half);                                                                                 \
            res[k] = _mm256_srli_epi32(sum, 16);                                                       \
        }
        LUMARA_SAMPLE_PIXEL(0, 0x00)
        LUMARA_SAMPLE_PIXEL(1, 0x55)
        LUMARA_SAMPLE_PIXEL(2, 0xaa)
        LUMARA_SAMPLE_PIXEL(3, 0xff)
#undef LUMARA_SAMPLE_PIXEL
        const __m256i rgbx =
            _mm256_packus_epi16(_mm256_packs_epi32(res[0], res[1]), _mm256_packs_epi32(res[2], res[3]));
        store_eight_pixels(rgbx, dst + 3 * static_cast<size_t>(x));
    }
    for (; x < to; x++)
        sample_spot(tex, tw, off[x], down[x], wts[x], dst + 3 * x);
}
#else
static void sample_run_avx2(const uint8_t *, int, const uint32_t *, const uint32_t *, const uint32_t *, int, int,
                            uint8_t *)
{
}
#endif

// The covered stretch of a disc's row split into the left rim, the fully
// covered inside and the right rim.
static void disc_parts(const Layout &layout, int y, int parts[3][2])
{
    const int b = layout.span_begin[y], e = layout.span_end[y];
    const int ib = std::clamp(layout.inner_begin[y], b, e);
    const int ie = std::clamp(layout.inner_end[y], ib, e);
    parts[0][0] = b;
    parts[0][1] = parts[1][0] = ib;
    parts[1][1] = parts[2][0] = ie;
    parts[2][1] = e;
}

// Per-row room of the disc pictures, kept with the thread.
struct DiscRow {
    std::vector<float> cz, lon, lat;
    std::vector<int32_t> tx, ty;
    std::vector<uint32_t> off, down, wts;
    std::vector<uint8_t> day, night, cover;
    std::vector<uint16_t> blend;

    void reset(int w, int tw)
    {
        cz.resize(w);
        lon.resize(w);
        lat.resize(w);
        tx.resize(w);
        ty.resize(w);
        off.resize(w);
        down.resize(w);
        wts.resize(w);
        day.resize(static_cast<size_t>(w) * 3);
        night.resize(static_cast<size_t>(w) * 3);
        cover.resize(w);
        blend.resize((static_cast<size_t>(tw) + 1) * 3);
    }
};

__attribute__((noinline)) LUMARA_HOT static void render_sampled_globe_rows(const Layout &layout, const FrameSun &f, int y0,
                                                                int y1, uint8_t *out)
{
    const int w = layout.pic.width, half = w / 2;
    const EarthShader k = earth_shader(f);
    const Image &tday = layout.earth_src->day[layout.src_level], &tnight = layout.earth_src->night[layout.src_level];
    const int tw = tday.width, th = tday.height;
    const float sx = static_cast<float>(tw / (2 * kPi)), sy = static_cast<float>(th / kPi);
    const float center = static_cast<float>(f.center_lon * kPi / 180);
    thread_local DiscRow room;
    room.reset(w, tw);
    const bool fast = have_avx2();
    float *cz = room.cz.data();
    int32_t *tx = room.tx.data(), *ty = room.ty.data();
    uint32_t *off = room.off.data(), *down = room.down.data(), *wts = room.wts.data();
    uint8_t *day = room.day.data(), *night = room.night.data(), *cover = room.cover.data();
    const uint8_t *dtex = tday.rgb.data(), *ntex = tnight.rgb.data();
    for (int y = y0; y < y1; y++) {
        uint8_t *row_out = out + static_cast<size_t>(y - y0) * w * 3;
        const int b = layout.span_begin[y], e = layout.span_end[y];
        fill_background(row_out, 0, b, k.bg_srgb);
        fill_background(row_out, e, w, k.bg_srgb);
        if (e <= b)
            continue;
        int parts[3][2];
        disc_parts(layout, y, parts);
        disc_cosines(layout, f, y, b, e, cz);
        disc_row_coords(layout, y, kGlobeLatitude * kPi / 180, half, e, room.lon.data(), room.lat.data());
        disc_texel_coords(room.lon.data(), room.lat.data(), b, e, w, center, sx, sy, tw, tx, ty);
        texel_spots(tx, ty, b, e, tw, th, off, down, wts);
        for (int p = 0; p < 3; p += 2)
            for (int x = parts[p][0]; x < parts[p][1]; x++)
                cover[x] = rim_cover(layout, x, y);
        auto sample = [&](const uint8_t *tex, int from, int to, uint8_t *d) {
            if (fast) {
                sample_run_avx2(tex, tw, off, down, wts, from, to, d);
                return;
            }
            for (int x = from; x < to; x++)
                sample_spot(tex, tw, off[x], down[x], wts[x], d + 3 * x);
        };
        // The rims blend both maps with the margin.
        for (int p = 0; p < 3; p += 2) {
            const int from = parts[p][0], to = parts[p][1];
            if (to <= from)
                continue;
            sample(dtex, from, to, day);
            sample(ntex, from, to, night);
            shade_earth_row(cz + from, day + 3 * static_cast<size_t>(from), night + 3 * static_cast<size_t>(from),
                            cover + from, to - from, k, row_out + 3 * static_cast<size_t>(from));
        }
        shade_inside_runs(cz, parts[1][0], parts[1][1], k, day, night, row_out, [&](int m, int from, int to, uint8_t *d) {
            if (m != 1)
                sample(dtex, from, to, m == 2 ? day : d);
            if (m != 0)
                sample(ntex, from, to, m == 2 ? night : d);
        });
    }
}

__attribute__((noinline)) LUMARA_HOT static void render_sampled_moon_rows(const Layout &layout, const FrameSun &f, int y0,
                                                               int y1, uint8_t *out)
{
    const int w = layout.pic.width, half = w / 2;
    const Image &tex = layout.moon_src->levels[layout.src_level];
    const int tw = tex.width, th = tex.height;
    const float sx = static_cast<float>(tw / (2 * kPi)), sy = static_cast<float>(th / kPi);
    const float *dec = srgb_decode_table();
    const float *tab = layout.moon_table.data();
    const uint8_t *enc = srgb_encode_table();
    const float lit = static_cast<float>(layout.moon_soft);
    float bg[3] = {f.bg[0], f.bg[1], f.bg[2]};
    const float dark_weight = moon_weight(-1.0, 0.0);
    const uint8_t *dark = scaled_byte_tables() + (static_cast<int>(dark_weight * 255.0f + 0.5f) << 8);
    thread_local DiscRow room;
    room.reset(w, tw);
    const bool fast = have_avx2();
    float *cz = room.cz.data();
    int32_t *tx = room.tx.data(), *ty = room.ty.data();
    uint16_t *blend = room.blend.data();
    const size_t stride = static_cast<size_t>(tw) * 3;
    for (int y = y0; y < y1; y++) {
        uint8_t *dst = out + static_cast<size_t>(y - y0) * w * 3;
        const int b = layout.span_begin[y], e = layout.span_end[y];
        const int ib = layout.inner_begin[y], ie = layout.inner_end[y];
        fill_background(dst, 0, b, kSpace);
        fill_background(dst, e, w, kSpace);
        if (e <= b)
            continue;
        disc_cosines(layout, f, y, b, e, cz);
        // Seen from the Earth, lunar east is on the right when north is up.
        disc_row_coords(layout, y, 0.0, half, e, room.lon.data(), room.lat.data());
        disc_texel_coords(room.lon.data(), room.lat.data(), b, e, w, 0.0f, sx, sy, tw, tx, ty);
        // Where the processor can, every pixel's texels are blended eight
        // pixels at a time. Otherwise: the moon's axis is upright, so most
        // of a row shares one texture row position, and the two texture
        // rows around it blended once, with the first texel again at the
        // end, leave one blend per pixel. Both give sample_spot's bytes.
        const uint8_t *samples = nullptr;
        const int32_t row_ty = ty[std::clamp(half, b, e - 1)];
        if (fast) {
            texel_spots(tx, ty, b, e, tw, th, room.off.data(), room.down.data(), room.wts.data());
            sample_run_avx2(tex.rgb.data(), tw, room.off.data(), room.down.data(), room.wts.data(), b, e,
                            room.day.data());
            samples = room.day.data();
        } else {
            const int yi = row_ty >> 8;
            const uint8_t *r0 = tex.rgb.data() + std::clamp(yi, 0, th - 1) * stride;
            const uint8_t *r1 = tex.rgb.data() + std::clamp(yi + 1, 0, th - 1) * stride;
            const uint16_t wy = static_cast<uint16_t>(row_ty & 255), wa = static_cast<uint16_t>(256 - wy);
            for (size_t i = 0; i < stride; i++)
                blend[i] = static_cast<uint16_t>(r0[i] * wa + r1[i] * wy);
            for (int c = 0; c < 3; c++)
                blend[stride + c] = blend[c];
        }
        for (int x = b; x < e; x++) {
            const uint8_t cover = x >= ib && x < ie ? 255 : rim_cover(layout, x, y);
            if (cover == 0) {
                put(dst + 3 * x, kSpace);
                continue;
            }
            uint8_t d[3];
            if (samples) {
                put(d, samples + 3 * x);
            } else if (ty[x] == row_ty) {
                int x0 = tx[x] >> 8;
                x0 = x0 < 0 ? x0 + tw : x0 >= tw ? x0 - tw : x0;
                const uint32_t wx = static_cast<uint32_t>(tx[x] & 255);
                const uint16_t *s = blend + 3 * static_cast<size_t>(x0);
                for (int ch = 0; ch < 3; ch++)
                    d[ch] = static_cast<uint8_t>((s[ch] * (256 - wx) + s[3 + ch] * wx + 32768) >> 16);
            } else {
                sample_fixed(tex.rgb.data(), tw, th, tx[x], ty[x], d);
            }
            const float c = cz[x];
            if (cover == 255 && c >= lit) {
                put(dst + 3 * x, d);
            } else if (cover == 255 && c <= -lit) {
                dst[3 * x] = dark[d[0]];
                dst[3 * x + 1] = dark[d[1]];
                dst[3 * x + 2] = dark[d[2]];
            } else {
                float wt = tab[shade_index(c)];
                blend_store(dec[d[0]] * wt, dec[d[1]] * wt, dec[d[2]] * wt, cover, bg, enc, dst + 3 * x);
            }
        }
    }
}

__attribute__((noinline)) static void render_globe_rows(const Layout &layout, const FrameSun &f, int y0, int y1, uint8_t *out)
{
    const int w = layout.pic.width, half = w / 2;
    const EarthShader k = earth_shader(f);
    const EarthTextures &et = *layout.earth;
    const EarthLevel &l0 = et.levels[0], &l1 = et.levels[1];
    const uint8_t *day_tex[EarthTextures::kLevels], *night_tex[EarthTextures::kLevels];
    int tw[EarthTextures::kLevels];
    for (int l = 0; l < EarthTextures::kLevels; l++) {
        day_tex[l] = et.levels[l].day.data();
        night_tex[l] = et.levels[l].night.data();
        tw[l] = et.levels[l].width;
    }
    // Level 0 has no night of its own: the texel of level 1 under it.
    const uint32_t rx = static_cast<uint32_t>((static_cast<uint64_t>(l1.width) << 16) / l0.width);
    const uint32_t ry = static_cast<uint32_t>((static_cast<uint64_t>(l1.height) << 16) / l0.height);
    std::vector<float> cz(w);
    for (int y = y0; y < y1; y++) {
        uint8_t *row_out = out + static_cast<size_t>(y - y0) * w * 3;
        const int b = layout.span_begin[y], e = layout.span_end[y];
        const int ib = layout.inner_begin[y], ie = layout.inner_end[y];
        fill_background(row_out, 0, b, k.bg_srgb);
        fill_background(row_out, e, w, k.bg_srgb);
        if (e <= b)
            continue;
        disc_cosines(layout, f, y, b, e, cz.data());
        const Layout::GlobeTexel *tab = &layout.globe[layout.globe_row[y]] - half;
        auto shade = [&](int x, uint8_t cover) {
            uint8_t *dst = row_out + 3 * x;
            if (cover == 0) {
                put(dst, k.bg_srgb);
                return;
            }
            // The left half mirrors the right about the view centre.
            const bool right = x >= half;
            const Layout::GlobeTexel g = tab[right ? x : w - 1 - x];
            const int l = g.row_level >> 14, row = g.row_level & 0x3fff;
            int col = (right ? g.col : tw[l] - 1 - g.col) + f.shift[l];
            if (col >= tw[l])
                col -= tw[l];
            const size_t texel = (static_cast<size_t>(row) * tw[l] + col) * 3;
            const uint8_t *day = l == 0 ? day_tex[0] + tiled_texel(tw[0], row, col) : day_tex[l] + texel;
            const float c = cz[x];
            if (cover == 255 && c >= k.day_cos) {
                shade_day(c, day, k, dst);
                return;
            }
            const uint8_t *night;
            if (l == 0) {
                const uint32_t r1 = ((2 * static_cast<uint32_t>(row) + 1) * ry) >> 17;
                const uint32_t c1 = ((2 * static_cast<uint32_t>(col) + 1) * rx) >> 17;
                night = night_tex[1] + (static_cast<size_t>(r1) * tw[1] + c1) * 3;
            } else {
                night = night_tex[l] + texel;
            }
            if (cover == 255 && c <= k.night_cos)
                put(dst, night);
            else if (cover == 255 && c <= k.dusk_cos)
                shade_dusk(c, night, k, dst);
            else
                shade_blend(c, day, night, cover, k, dst);
        };
        // The rims look up their coverage; the inside, covered fully, and
        // each half of it, need no tests of their own per pixel.
        const int mid = std::clamp(half, ib, ie);
        for (int x = b; x < ib; x++)
            shade(x, rim_cover(layout, x, y));
        for (int x = ib; x < mid; x++)
            shade(x, 255);
        for (int x = mid; x < ie; x++)
            shade(x, 255);
        for (int x = std::max(ie, ib); x < e; x++)
            shade(x, rim_cover(layout, x, y));
    }
}

__attribute__((noinline)) static void render_moon_rows(const Layout &layout, const FrameSun &f, int y0, int y1, uint8_t *out)
{
    const int w = layout.pic.width;
    const float *dec = srgb_decode_table();
    const float *tab = layout.moon_table.data();
    const uint8_t *enc = srgb_encode_table();
    const float lit = static_cast<float>(layout.moon_soft);
    float bg[3] = {f.bg[0], f.bg[1], f.bg[2]};
    // The unlit side is the map at earthshine strength: a byte-to-byte table.
    const float dark_weight = moon_weight(-1.0, 0.0);
    const uint8_t *dark = scaled_byte_tables() + (static_cast<int>(dark_weight * 255.0f + 0.5f) << 8);
    std::vector<float> cz(w);
    for (int y = y0; y < y1; y++) {
        const uint8_t *day = &layout.day_rgb[static_cast<size_t>(y) * w * 3];
        uint8_t *dst = out + static_cast<size_t>(y - y0) * w * 3;
        const int b = layout.span_begin[y], e = layout.span_end[y];
        const int ib = layout.inner_begin[y], ie = layout.inner_end[y];
        fill_background(dst, 0, b, kSpace);
        fill_background(dst, e, w, kSpace);
        if (e <= b)
            continue;
        disc_cosines(layout, f, y, b, e, cz.data());
        for (int x = b; x < e; x++) {
            const uint8_t cover = x >= ib && x < ie ? 255 : rim_cover(layout, x, y);
            if (cover == 0) {
                put(dst + 3 * x, kSpace);
                continue;
            }
            const float c = cz[x];
            const uint8_t *d = day + 3 * x;
            if (cover == 255 && c >= lit) {
                put(dst + 3 * x, d);
            } else if (cover == 255 && c <= -lit) {
                dst[3 * x] = dark[d[0]];
                dst[3 * x + 1] = dark[d[1]];
                dst[3 * x + 2] = dark[d[2]];
            } else {
                float wt = tab[shade_index(c)];
                blend_store(dec[d[0]] * wt, dec[d[1]] * wt, dec[d[2]] * wt, cover, bg, enc, dst + 3 * x);
            }
        }
    }
}

// The view turns in steps of four texels of level 0 (about two minutes of
// the sun's motion); the other levels follow to the nearest texel.
static void globe_shift(const Layout &layout, double jd, int *shift, double *center_lon)
{
    SunState sun = sun_state(jd);
    const int step = 4;
    const EarthTextures &et = *layout.earth;
    const int tw = et.levels[0].width;
    long s = step * std::lround(wrap180(sun.subsolar_lon - kGlobeLagBehindSun) / 360.0 * tw / step);
    *center_lon = wrap180(s * 360.0 / tw);
    for (int l = 0; l < EarthTextures::kLevels; l++) {
        const int wl = et.levels[l].width;
        long sl = l == 0 ? s : std::lround(static_cast<double>(s) * wl / tw);
        sl %= wl;
        shift[l] = static_cast<int>(sl < 0 ? sl + wl : sl);
    }
}

static void globe_sun(const Layout &layout, double jd, FrameSun *f);

void globe_center(const Layout &layout, double jd, double *lat, double *lon)
{
    FrameSun f;
    globe_sun(layout, jd, &f);
    *lat = kGlobeLatitude;
    *lon = f.center_lon;
}

static void set_sun(FrameSun *f, double x, double y, double z)
{
    f->s[0] = static_cast<float>(x);
    f->s[1] = static_cast<float>(y);
    f->s[2] = static_cast<float>(z);
}

static void map_sun(const Layout &layout, double jd, FrameSun *f)
{
    SunState sun = sun_state(jd);
    double d = sun.subsolar_lat * kPi / 180, l = sun.subsolar_lon * kPi / 180;
    set_sun(f, std::cos(d) * std::cos(l), std::cos(d) * std::sin(l), std::sin(d));
    f->bg_srgb = kMapMargin;
    // cos Z = sin(lat) sin(d) + cos(lat) cos(d) cos(lon - l)
    f->row_a.resize(layout.row_lat.size());
    f->row_b.resize(layout.row_lat.size());
    for (size_t y = 0; y < layout.row_lat.size(); y++) {
        f->row_a[y] = static_cast<float>(std::sin(layout.row_lat[y]) * std::sin(d));
        f->row_b[y] = static_cast<float>(std::cos(layout.row_lat[y]) * std::cos(d));
    }
    f->col_c.resize(layout.col_lon.size());
    for (size_t x = 0; x < layout.col_lon.size(); x++)
        f->col_c[x] = static_cast<float>(std::cos(layout.col_lon[x] - l));
    for (size_t x = 0; x < f->col_c.size(); x += kRun) {
        float lo = f->col_c[x], hi = lo;
        for (size_t i = x; i < x + kRun && i < f->col_c.size(); i++) {
            lo = std::fmin(lo, f->col_c[i]);
            hi = std::fmax(hi, f->col_c[i]);
        }
        f->run_c_min.push_back(lo);
        f->run_c_max.push_back(hi);
    }
}

static void globe_sun(const Layout &layout, double jd, FrameSun *f)
{
    SunState sun = sun_state(jd);
    double center_lon;
    if (layout.earth_src)
        center_lon = layout.follow_sun ? wrap180(sun.subsolar_lon - kGlobeLagBehindSun) : layout.center_lon;
    else
        globe_shift(layout, jd, f->shift, &center_lon);
    f->center_lon = center_lon;
    // The sun's direction in view space: x right, y up, z towards the viewer.
    double lat0 = kGlobeLatitude * kPi / 180, d = sun.subsolar_lat * kPi / 180;
    double dl = (sun.subsolar_lon - center_lon) * kPi / 180;
    set_sun(f, std::cos(d) * std::sin(dl),
            std::cos(lat0) * std::sin(d) - std::sin(lat0) * std::cos(d) * std::cos(dl),
            std::sin(lat0) * std::sin(d) + std::cos(lat0) * std::cos(d) * std::cos(dl));
}

static void moon_sun(double jd, FrameSun *f)
{
    MoonState moon = moon_state(jd);
    double i = moon.phase_angle * kPi / 180, chi = moon.bright_limb_angle * kPi / 180;
    // Position angles run from north through east, and east is on the left
    // of a north-up view of the sky.
    set_sun(f, -std::sin(i) * std::sin(chi), std::sin(i) * std::cos(chi), std::cos(i));
}

static void render_rows(const Layout &layout, const FrameSun &f, int y0, int y1, uint8_t *out)
{
    switch (layout.pic.kind) {
    case PictureKind::map:
        if (layout.earth_src)
            render_sampled_map_rows(layout, f, y0, y1, out);
        else
            render_map_rows(layout, f, y0, y1, out);
        break;
    case PictureKind::globe:
        if (layout.earth_src)
            render_sampled_globe_rows(layout, f, y0, y1, out);
        else
            render_globe_rows(layout, f, y0, y1, out);
        break;
    case PictureKind::moon:
        if (layout.moon_src)
            render_sampled_moon_rows(layout, f, y0, y1, out);
        else
            render_moon_rows(layout, f, y0, y1, out);
        break;
    }
}

static void frame_sun(const Layout &layout, double jd, FrameSun *f)
{
    switch (layout.pic.kind) {
    case PictureKind::map:
        map_sun(layout, jd, f);
        break;
    case PictureKind::globe:
        globe_sun(layout, jd, f);
        break;
    case PictureKind::moon:
        moon_sun(jd, f);
        break;
    }
    linear_background(f->bg_srgb, f->bg);
}

// A frame is drawn in bands of rows, as many as the encoder takes at once,
// handed out one at a time to whichever thread is free: rows differ in cost
// (the globe's middle rows are the widest) and the other core may be busy.
// The bands go round a ring of `ring` bands: band b may be drawn only once
// the encoder has taken band b - ring, so a frame of any size needs only a
// few bands of memory.
static constexpr int kBandRows = 16;
static constexpr int kRingBands = 6;

struct Bands {
    enum class Took { drew, none_left, no_room };
    const Layout &layout;
    const FrameSun &sun;
    uint8_t *rgb;
    int width;
    int height;
    int count;
    int ring;
    std::atomic<int> next{0};
    std::atomic<int> taken{0};   // bands the encoder is done with
    std::unique_ptr<std::atomic<bool>[]> done;

    Bands(const Layout &l, const FrameSun &f, uint8_t *buffer, int ring_bands)
        : layout(l), sun(f), rgb(buffer), width(l.pic.width), height(l.pic.height),
          count((l.pic.height + kBandRows - 1) / kBandRows), ring(ring_bands), done(new std::atomic<bool>[count])
    {
        for (int i = 0; i < count; i++)
            done[i].store(false, std::memory_order_relaxed);
    }

    uint8_t *band_rows(int b) const
    {
        return rgb + static_cast<size_t>(b % ring) * kBandRows * width * 3;
    }

    // Draws the next band nobody has taken, if its place in the ring is free.
    Took draw_one()
    {
        int b = next.load(std::memory_order_relaxed);
        for (;;) {
            if (b >= count)
                return Took::none_left;
            if (b >= taken.load(std::memory_order_acquire) + ring)
                return Took::no_room;
            if (next.compare_exchange_weak(b, b + 1, std::memory_order_relaxed))
                break;
        }
        const int y0 = b * kBandRows, y1 = std::min(height, y0 + kBandRows);
        render_rows(layout, sun, y0, y1, band_rows(b));
        done[b].store(true, std::memory_order_release);
        return Took::drew;
    }

    void draw_all()
    {
        for (;;) {
            const Took t = draw_one();
            if (t == Took::none_left)
                return;
            if (t == Took::no_room)
                std::this_thread::yield();
        }
    }

    // For the encoder: band b once drawn, drawing meanwhile itself; the
    // bands before b are released.
    const uint8_t *wait_for(int b)
    {
        taken.store(b, std::memory_order_release);
        while (!done[b].load(std::memory_order_acquire))
            if (draw_one() != Took::drew)
                std::this_thread::yield();
        return band_rows(b);
    }
};

static void size_frame(const Layout &layout, Image *out)
{
    out->width = layout.pic.width;
    out->height = layout.pic.height;
    out->rgb.resize(static_cast<size_t>(out->width) * out->height * 3);
}

void render_frame(const Layout &layout, double jd, Image *out)
{
    size_frame(layout, out);
    FrameSun f;
    frame_sun(layout, jd, &f);
    Bands bands(layout, f, out->rgb.data(), (out->height + kBandRows - 1) / kBandRows);
    std::thread other(&Bands::draw_all, &bands);
    bands.draw_all();
    other.join();
}

// The second thread draws; this one encodes what is drawn and draws too
// whenever the encoder has caught up, so both cores stay busy until the
// last band is encoded.
static bool draw_and_encode(const Layout &layout, double jd, int quality, uint8_t *buffer, int ring,
                            std::vector<uint8_t> *jpeg, std::string *error)
{
    FrameSun f;
    frame_sun(layout, jd, &f);
    Bands bands(layout, f, buffer, ring);
    std::thread other(&Bands::draw_all, &bands);
    const bool ok = encode_jpeg_bands(
        layout.pic.width, layout.pic.height, quality, [&](int y, int) { return bands.wait_for(y / kBandRows); },
        jpeg, error);
    // Should the encoder have stopped early, the drawing still runs out.
    bands.taken.store(bands.count, std::memory_order_release);
    bands.draw_all();
    other.join();
    return ok;
}

bool render_jpeg(const Layout &layout, double jd, int quality, Image *frame, std::vector<uint8_t> *jpeg,
                 std::string *error)
{
    size_frame(layout, frame);
    return draw_and_encode(layout, jd, quality, frame->rgb.data(), (frame->height + kBandRows - 1) / kBandRows,
                           jpeg, error);
}

bool render_jpeg_banded(const Layout &layout, double jd, int quality, std::vector<uint8_t> *jpeg,
                        std::string *error)
{
    const int bands = (layout.pic.height + kBandRows - 1) / kBandRows;
    const int ring = std::min(bands, kRingBands);
    std::vector<uint8_t> buffer(static_cast<size_t>(ring) * kBandRows * layout.pic.width * 3);
    return draw_and_encode(layout, jd, quality, buffer.data(), ring, jpeg, error);
}

void allow_avx2_loops(bool allow)
{
    avx2_allowed.store(allow, std::memory_order_relaxed);
}

} // namespace lumara
