// The drawing loops, built once per namespace LUMARA_KERNEL_SET names:
// plain for any processor, avx2 with -mavx2 (see CMakeLists.txt). In the
// AVX2 build a few loops are written with its instructions; the others are
// the plain loops, vectorised by the compiler for AVX2.
#include "kernels.h"
#include "texel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#ifndef LUMARA_KERNEL_SET
#error "LUMARA_KERNEL_SET names the build: plain or avx2"
#endif

namespace lumara {
namespace LUMARA_KERNEL_SET {

static constexpr double kPi = 3.14159265358979323846;

void shade_day_run(const float *cz, const uint8_t *day, int n, const EarthShader &k, uint8_t *dst)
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

// Past the end of the blend the day weight is zero, so dusk needs no case
// of its own, and a run without branches keeps the lookups of neighbouring
// pixels in flight.
void shade_twilight_run(const float *cz, const uint8_t *day, const uint8_t *night, int n, const EarthShader &k,
                        uint8_t *dst)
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

// The normal of a disc pixel is its position on the unit sphere.
void disc_cosines(const float *s, float r, int w, int h, int y, int b, int e, float *cz)
{
    const float dy = (h / 2.0f - (y + 0.5f)) / r;
    const float x_off = 0.5f - w / 2.0f;
    const float sy = s[1] * dy;
    for (int x = b; x < e; x++) {
        float dx = (x + x_off) / r;
        float q = 1.0f - dx * dx - dy * dy;
        cz[x] = s[0] * dx + sy + s[2] * std::sqrt(q > 0 ? q : 0.0f);
    }
}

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

void disc_row_coords(float r, int w, int h, int y, double lat0, int from, int to, float *lon, float *colat)
{
    const float dy = (h / 2.0f - (y + 0.5f)) / r;
    const float s0 = static_cast<float>(std::sin(lat0)), c0 = static_cast<float>(std::cos(lat0));
    for (int x = from; x < to; x++) {
        // Everything computed and the results selected, with no branches,
        // so that the loop vectorises.
        float dx = (x + 0.5f - w / 2.0f) / r, ey = dy;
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

// Whole numbers, so that each lookup is shifts and masks.
void disc_texel_coords(const float *lon, const float *colat, int b, int e, int w, float center, float sx, float sy,
                       int tw, int32_t *tx, int32_t *ty)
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

// The byte offset of the top left texel, the step down to the next row
// (none at the poles), and the weights, wx | wy << 8, with the flags. A
// loop of its own, without lookups, so that it vectorises and the sampling
// after it only loads.
void texel_spots(const int32_t *tx, const int32_t *ty, int b, int e, int tw, int th, uint32_t *off, uint32_t *down,
                 uint32_t *wts)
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

// (a (256 - w) + b w + 128) / 256 with a sum that never exceeds 16 bits;
// saying so lets the loop run eight bytes to an instruction.
static inline void blend_bytes(const uint8_t *__restrict a, const uint8_t *__restrict b, unsigned weight, size_t n,
                               uint8_t *__restrict dst)
{
    const uint16_t wb = static_cast<uint16_t>(weight), wa = static_cast<uint16_t>(256 - weight);
    for (size_t i = 0; i < n; i++)
        dst[i] = static_cast<uint8_t>(static_cast<uint16_t>(a[i] * wa + b[i] * wb + 128) >> 8);
}

void sum_rows(const uint8_t *const *rows, const Layout::Taps &t, size_t n, uint8_t *dst)
{
    if (t.n == 1) {
        std::memcpy(dst, rows[0], n);
        return;
    }
    if (t.n == 2) {
        // blend_bytes' weights are in 1/256.
        const unsigned w1 = (t.w[1] + 64) >> 7;
        if (w1 == 0)
            std::memcpy(dst, rows[0], n);
        else if (w1 >= 256)
            std::memcpy(dst, rows[1], n);
        else
            blend_bytes(rows[0], rows[1], w1, n, dst);
        return;
    }
    for (size_t i = 0; i < n; i++) {
        uint32_t v = 1u << (kTapShift - 1);
        for (int k = 0; k < t.n; k++)
            v += rows[k][i] * uint32_t{t.w[k]};
        dst[i] = static_cast<uint8_t>(v >> kTapShift);
    }
}

static void resample_by_taps(const uint8_t *padded, const Layout::Taps *taps, int w, uint8_t *dst)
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

static void blend_columns(const uint8_t *__restrict padded, const uint32_t *__restrict pos,
                          const uint16_t *__restrict frac, int w, uint8_t *__restrict dst)
{
    for (int x = 0; x < w; x++)
        lerp_texels(padded + pos[x], frac[x], dst + 3 * x);
}

#if defined(__AVX2__)
// (a (256 - w) + b w + 128) / 256 in sixteen 16-bit lanes: at most
// 255 * 256 + 128, so the sums fit.
static inline __m256i lerp16(__m256i a, __m256i b, __m256i w)
{
    const __m256i sum = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(a, _mm256_sub_epi16(_mm256_set1_epi16(256), w)), _mm256_mullo_epi16(b, w)),
        _mm256_set1_epi16(128));
    return _mm256_srli_epi16(sum, 8);
}

// Eight pixels worked on as four bytes each (four to a 128-bit half, the
// fourth byte of no use) stored as the 24 bytes of their colours, and not
// a byte more.
static inline void store_eight_pixels(__m256i rgbx, uint8_t *d)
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

// blend_columns eight bytes at a time, both texels of each byte picked out
// of one window of the row by a byte shuffle.
static void blend_column_chunks(const uint8_t *padded, const Layout &layout, uint8_t *dst)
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
#endif

void resample_columns(const uint8_t *padded, const Layout &layout, uint8_t *dst)
{
    if (layout.col_pos.empty()) {
        resample_by_taps(padded, layout.col_taps.data(), layout.pic.width, dst);
        return;
    }
#if defined(__AVX2__)
    if (!layout.chunk_start.empty()) {
        blend_column_chunks(padded, layout, dst);
        return;
    }
#endif
    blend_columns(padded, layout.col_pos.data(), layout.col_frac.data(), layout.pic.width, dst);
}

// A texel at a time in four lanes, reading one byte past each texel and
// writing one sum past the last.
void running_sums(const uint8_t *row, size_t n, uint32_t *pre)
{
    pre[0] = pre[1] = pre[2] = 0;
#if defined(__AVX2__)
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

#if defined(__AVX2__)
// The same eight ends, then eight pixels, at a time, the running sums kept
// a channel to a plane of sums (plane c at sums + c * (x1 + 1)). Each lane
// does what running_sum and stretch_mean do, in the same order of
// operations, so the bytes are theirs.
static void stretch_means_avx2(const uint32_t *pre, const uint8_t *row, const float *ends, const float *inv, float off,
                               int x0, int x1, float *sums, uint8_t *dst)
{
    const int plane = x1 + 1;
    const __m256 offv = _mm256_set1_ps(off);
    const __m256i k255 = _mm256_set1_epi32(255);
    int x = x0;
    for (; x + 8 <= x1 + 1; x += 8) {
        const __m256 u = _mm256_add_ps(_mm256_loadu_ps(ends + x), offv);
        const __m256i i = _mm256_cvttps_epi32(u);
        const __m256 frac = _mm256_sub_ps(u, _mm256_cvtepi32_ps(i));
        const __m256i i3 = _mm256_add_epi32(i, _mm256_add_epi32(i, i));
        for (int c = 0; c < 3; c++) {
            const __m256i at = _mm256_add_epi32(i3, _mm256_set1_epi32(c));
            const __m256 p = _mm256_cvtepi32_ps(_mm256_i32gather_epi32(reinterpret_cast<const int *>(pre), at, 4));
            const __m256i b = _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int *>(row), at, 1), k255);
            _mm256_storeu_ps(sums + c * plane + x, _mm256_add_ps(p, _mm256_mul_ps(frac, _mm256_cvtepi32_ps(b))));
        }
    }
    for (; x <= x1; x++) {
        const float u = ends[x] + off;
        const int i = static_cast<int>(u);
        const float frac = u - static_cast<float>(i);
        for (int c = 0; c < 3; c++)
            sums[c * plane + x] = static_cast<float>(pre[3 * i + c]) + frac * row[3 * i + c];
    }
    const __m256 half = _mm256_set1_ps(0.5f), top = _mm256_set1_ps(255.5f);
    x = x0;
    for (; x + 8 <= x1; x += 8) {
        const __m256 iv = _mm256_loadu_ps(inv + x);
        alignas(32) int32_t v[3][8];
        for (int c = 0; c < 3; c++) {
            const float *s = sums + c * plane + x;
            __m256 m = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(s + 1), _mm256_loadu_ps(s)), iv), half);
            m = _mm256_min_ps(m, top);
            // Below zero only by rounding; the byte is then 0.
            _mm256_store_si256(reinterpret_cast<__m256i *>(v[c]), _mm256_max_epi32(_mm256_cvttps_epi32(m), _mm256_setzero_si256()));
        }
        uint8_t *d = dst + 3 * static_cast<size_t>(x);
        for (int k = 0; k < 8; k++) {
            d[3 * k] = static_cast<uint8_t>(v[0][k]);
            d[3 * k + 1] = static_cast<uint8_t>(v[1][k]);
            d[3 * k + 2] = static_cast<uint8_t>(v[2][k]);
        }
    }
    for (; x < x1; x++) {
        float sa[4], sb[4];
        for (int c = 0; c < 3; c++) {
            sa[c] = sums[c * plane + x];
            sb[c] = sums[c * plane + x + 1];
        }
        stretch_mean(sa, sb, inv[x], dst + 3 * x);
    }
}
#endif

void stretch_means(const uint32_t *pre, const uint8_t *row, const float *ends, const float *inv, float off, int x0,
                   int x1, float *sums, uint8_t *dst)
{
#if defined(__AVX2__)
    stretch_means_avx2(pre, row, ends, inv, off, x0, x1, sums, dst);
#else
    // Each end is also the start of the next pixel's stretch.
    for (int x = x0; x <= x1; x++)
        running_sum(pre, row, ends[x] + off, sums + 4 * x);
    for (int x = x0; x < x1; x++)
        stretch_mean(sums + 4 * x, sums + 4 * (x + 1), inv[x], dst + 3 * x);
#endif
}

#if defined(__AVX2__)
// Eight pixels at a time: each pixel's two texels come from two gathers
// of four bytes.
static void lerp_run_avx2(const uint8_t *src, const int32_t *pos, int from, int to, uint8_t *dst)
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
#endif

void lerp_run(const uint8_t *src, const int32_t *pos, int from, int to, uint8_t *dst)
{
#if defined(__AVX2__)
    lerp_run_avx2(src, pos, from, to, dst);
#else
    for (int x = from; x < to; x++)
        lerp_texels(src + 3 * static_cast<size_t>(pos[x] >> 8), static_cast<uint32_t>(pos[x] & 255), dst + 3 * x);
#endif
}

void lerp_run2(const uint8_t *day_src, const uint8_t *night_src, const int32_t *pos, int from, int to, uint8_t *day,
               uint8_t *night)
{
#if defined(__AVX2__)
    lerp_run_avx2(day_src, pos, from, to, day);
    lerp_run_avx2(night_src, pos, from, to, night);
#else
    for (int x = from; x < to; x++) {
        const size_t o = 3 * static_cast<size_t>(pos[x] >> 8);
        lerp_texels2(day_src + o, night_src + o, static_cast<uint32_t>(pos[x] & 255), day + 3 * x, night + 3 * x);
    }
#endif
}

void mollweide_cosines(const float *from_centre, float step, float middle, int steps, const float *cc, float a,
                       float b, int from, int to, float *cz)
{
    int x = from;
#if defined(__AVX2__)
    const __m256 vstep = _mm256_set1_ps(step), vmiddle = _mm256_set1_ps(middle);
    const __m256 va = _mm256_set1_ps(a), vb = _mm256_set1_ps(b);
    const __m256i last = _mm256_set1_epi32(steps - 1), zero = _mm256_setzero_si256();
    for (; x + 8 <= to; x += 8) {
        const __m256 u = _mm256_add_ps(vmiddle, _mm256_mul_ps(_mm256_loadu_ps(from_centre + x), vstep));
        const __m256i i = _mm256_min_epi32(_mm256_max_epi32(_mm256_cvttps_epi32(u), zero), last);
        _mm256_storeu_ps(cz + x, _mm256_add_ps(va, _mm256_mul_ps(vb, _mm256_i32gather_ps(cc, i, 4))));
    }
#endif
    for (; x < to; x++) {
        const int i = static_cast<int>(middle + from_centre[x] * step);
        cz[x] = a + b * cc[i < 0 ? 0 : i >= steps ? steps - 1 : i];
    }
}

#if defined(__AVX2__)
// Four gathers of four bytes bring each pixel's four texels (and a byte
// more), so eights with a pixel near the texture's right edge go one by one.
static inline __m256i sample_pixel_pairs(const __m256i &a, const __m256i &c, const __m256i &wxpair,
                                         const __m256i &wyi, const __m256i &wy, int imm_index)
{
    // Pixel k of each half: its weights spread over its four lanes. The
    // shuffles need their lane pattern at compile time.
    __m256i pair, top_w, bottom_w;
    switch (imm_index) {
    case 0:
        pair = _mm256_shuffle_epi32(wxpair, 0x00), top_w = _mm256_shuffle_epi32(wyi, 0x00),
        bottom_w = _mm256_shuffle_epi32(wy, 0x00);
        break;
    case 1:
        pair = _mm256_shuffle_epi32(wxpair, 0x55), top_w = _mm256_shuffle_epi32(wyi, 0x55),
        bottom_w = _mm256_shuffle_epi32(wy, 0x55);
        break;
    case 2:
        pair = _mm256_shuffle_epi32(wxpair, 0xaa), top_w = _mm256_shuffle_epi32(wyi, 0xaa),
        bottom_w = _mm256_shuffle_epi32(wy, 0xaa);
        break;
    default:
        pair = _mm256_shuffle_epi32(wxpair, 0xff), top_w = _mm256_shuffle_epi32(wyi, 0xff),
        bottom_w = _mm256_shuffle_epi32(wy, 0xff);
        break;
    }
    const __m256i top = _mm256_madd_epi16(a, pair), bottom = _mm256_madd_epi16(c, pair);
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(top, top_w), _mm256_mullo_epi32(bottom, bottom_w)),
                                         _mm256_set1_epi32(32768));
    return _mm256_srli_epi32(sum, 16);
}
#endif

void sample_run(const uint8_t *tex, int tw, const uint32_t *off, const uint32_t *down, const uint32_t *wts, int from,
                int to, uint8_t *dst)
{
    int x = from;
#if defined(__AVX2__)
    const __m256i zero = _mm256_setzero_si256(), k255 = _mm256_set1_epi32(255), k256 = _mm256_set1_epi32(256);
    const __m256i care = _mm256_set1_epi32(static_cast<int>(kWraps | kNearEdge)), three = _mm256_set1_epi32(3);
    const int *base = reinterpret_cast<const int *>(tex);
    for (; x + 8 <= to; x += 8) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(wts + x));
        if (!_mm256_testz_si256(w, care)) {
            for (int i = x; i < x + 8; i++)
                sample_spot(tex, tw, off[i], down[i], wts[i], dst + 3 * i);
            continue;
        }
        const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(off + x));
        const __m256i oc = _mm256_add_epi32(o, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(down + x)));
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
        for (int k = 0; k < 4; k++)
            res[k] = sample_pixel_pairs(a[k], c[k], wxpair, wyi, wy, k);
        const __m256i rgbx =
            _mm256_packus_epi16(_mm256_packs_epi32(res[0], res[1]), _mm256_packs_epi32(res[2], res[3]));
        store_eight_pixels(rgbx, dst + 3 * static_cast<size_t>(x));
    }
#endif
    for (; x < to; x++)
        sample_spot(tex, tw, off[x], down[x], wts[x], dst + 3 * x);
}

void moon_row_samples(const uint8_t *tex, int tw, int th, const int32_t *tx, const int32_t *ty, int b, int e,
                      int mid, MoonRoom room, uint8_t *dst)
{
#if defined(__AVX2__)
    // Every pixel's texels blended eight pixels at a time.
    (void)mid;
    texel_spots(tx, ty, b, e, tw, th, room.off, room.down, room.wts);
    sample_run(tex, tw, room.off, room.down, room.wts, b, e, dst);
#else
    // The two texture rows around the row's most common position blended
    // once, with the first texel again at the end, leave one blend per
    // pixel; sample_spot's bytes either way.
    const size_t stride = static_cast<size_t>(tw) * 3;
    const int32_t row_ty = ty[mid];
    const int yi = row_ty >> 8;
    const uint8_t *r0 = tex + std::clamp(yi, 0, th - 1) * stride;
    const uint8_t *r1 = tex + std::clamp(yi + 1, 0, th - 1) * stride;
    const uint16_t wy = static_cast<uint16_t>(row_ty & 255), wa = static_cast<uint16_t>(256 - wy);
    uint16_t *blend = room.blend;
    for (size_t i = 0; i < stride; i++)
        blend[i] = static_cast<uint16_t>(r0[i] * wa + r1[i] * wy);
    for (int c = 0; c < 3; c++)
        blend[stride + c] = blend[c];
    for (int x = b; x < e; x++) {
        uint8_t *d = dst + 3 * static_cast<size_t>(x);
        if (ty[x] == row_ty) {
            int x0 = tx[x] >> 8;
            x0 = x0 < 0 ? x0 + tw : x0 >= tw ? x0 - tw : x0;
            const uint32_t wx = static_cast<uint32_t>(tx[x] & 255);
            const uint16_t *s = blend + 3 * static_cast<size_t>(x0);
            for (int ch = 0; ch < 3; ch++)
                d[ch] = static_cast<uint8_t>((s[ch] * (256 - wx) + s[3 + ch] * wx + 32768) >> 16);
        } else {
            uint32_t off, down, wts;
            texel_spots(&tx[x], &ty[x], 0, 1, tw, th, &off, &down, &wts);
            sample_spot(tex, tw, off, down, wts, d);
        }
    }
#endif
}

void cloud_rows(const uint8_t *r0, const uint8_t *r1, uint32_t fy, int n, uint16_t *dst)
{
    const uint16_t wb = static_cast<uint16_t>(fy), wa = static_cast<uint16_t>(256 - fy);
    for (int i = 0; i < n; i++)
        dst[i] = static_cast<uint16_t>(r0[i] * wa + r1[i] * wb);
}

// Opacity in 1/65280 to 1/32768 with the fade: at most 65280 * 32897, so
// the product fits 32 bits.
static inline uint16_t scaled_opacity(uint32_t raw, uint32_t scale)
{
    const uint32_t a = (raw * scale + 32768) >> 16;
    return static_cast<uint16_t>(a > 32768 ? 32768 : a);
}

#if defined(__AVX2__)
// scaled_opacity of eight raw opacities, stored as eight 16-bit ones.
static inline void store_opacities(__m256i raw, __m256i scale, uint16_t *alpha)
{
    const __m256i a = _mm256_min_epu32(
        _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(raw, scale), _mm256_set1_epi32(32768)), 16),
        _mm256_set1_epi32(32768));
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, a), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(alpha), _mm256_castsi256_si128(packed));
}
#endif

void cloud_columns(const uint16_t *blended, const uint32_t *pos, uint32_t scale, int from, int to, uint16_t *alpha)
{
    int x = from;
#if defined(__AVX2__)
    // Each pixel's two entries by one four-byte gather; the largest entry
    // read is the row's last, its first again.
    const __m256i k255 = _mm256_set1_epi32(255), k256 = _mm256_set1_epi32(256), kffff = _mm256_set1_epi32(0xffff);
    const __m256i vscale = _mm256_set1_epi32(static_cast<int>(scale)), half = _mm256_set1_epi32(128);
    for (; x + 8 <= to; x += 8) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pos + x));
        const __m256i f = _mm256_and_si256(p, k255);
        const __m256i pair = _mm256_i32gather_epi32(reinterpret_cast<const int *>(blended), _mm256_srli_epi32(p, 8), 2);
        const __m256i v0 = _mm256_and_si256(pair, kffff), v1 = _mm256_srli_epi32(pair, 16);
        const __m256i raw = _mm256_srli_epi32(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(v0, _mm256_sub_epi32(k256, f)), _mm256_mullo_epi32(v1, f)),
                             half),
            8);
        store_opacities(raw, vscale, alpha + x);
    }
#endif
    for (; x < to; x++) {
        const uint16_t *v = blended + (pos[x] >> 8);
        const uint32_t f = pos[x] & 255;
        alpha[x] = scaled_opacity((v[0] * (256 - f) + v[1] * f + 128) >> 8, scale);
    }
}

void cloud_spots(const uint8_t *sky, size_t stride, int sw, int sh, const int32_t *tx, const int32_t *ty,
                 uint32_t scale, int from, int to, uint16_t *alpha)
{
    int x = from;
#if defined(__AVX2__)
    // Each pixel's two texels of a row by one four-byte gather (the sky
    // holds three bytes after its last row for it).
    const __m256i k255 = _mm256_set1_epi32(255), k256 = _mm256_set1_epi32(256), zero = _mm256_setzero_si256();
    const __m256i width = _mm256_set1_epi32(sw), last_col = _mm256_set1_epi32(sw - 1);
    const __m256i last_row = _mm256_set1_epi32(sh - 1), one = _mm256_set1_epi32(1);
    const __m256i vstride = _mm256_set1_epi32(static_cast<int>(stride)), vscale = _mm256_set1_epi32(static_cast<int>(scale));
    const int *base = reinterpret_cast<const int *>(sky);
    for (; x + 8 <= to; x += 8) {
        const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(tx + x));
        const __m256i py = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(ty + x));
        __m256i x0 = _mm256_srai_epi32(px, 8);
        x0 = _mm256_add_epi32(x0, _mm256_and_si256(_mm256_cmpgt_epi32(zero, x0), width));
        x0 = _mm256_sub_epi32(x0, _mm256_and_si256(_mm256_cmpgt_epi32(x0, last_col), width));
        const __m256i yi = _mm256_srai_epi32(py, 8);
        const __m256i y0 = _mm256_min_epi32(_mm256_max_epi32(yi, zero), last_row);
        const __m256i y1 = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(yi, one), zero), last_row);
        const __m256i a = _mm256_i32gather_epi32(base, _mm256_add_epi32(_mm256_mullo_epi32(y0, vstride), x0), 1);
        const __m256i c = _mm256_i32gather_epi32(base, _mm256_add_epi32(_mm256_mullo_epi32(y1, vstride), x0), 1);
        const __m256i wx = _mm256_and_si256(px, k255), wy = _mm256_and_si256(py, k255);
        const __m256i wxi = _mm256_sub_epi32(k256, wx);
        const __m256i top = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_and_si256(a, k255), wxi),
                                             _mm256_mullo_epi32(_mm256_and_si256(_mm256_srli_epi32(a, 8), k255), wx));
        const __m256i bottom = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_and_si256(c, k255), wxi),
                                                _mm256_mullo_epi32(_mm256_and_si256(_mm256_srli_epi32(c, 8), k255), wx));
        const __m256i raw = _mm256_srli_epi32(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(top, _mm256_sub_epi32(k256, wy)), _mm256_mullo_epi32(bottom, wy)),
                             _mm256_set1_epi32(128)),
            8);
        store_opacities(raw, vscale, alpha + x);
    }
#endif
    for (; x < to; x++) {
        int x0 = tx[x] >> 8;
        x0 = x0 < 0 ? x0 + sw : x0 >= sw ? x0 - sw : x0;
        const int yi = ty[x] >> 8;
        const int y0 = yi < 0 ? 0 : yi >= sh ? sh - 1 : yi;
        const int y1 = yi + 1 < 0 ? 0 : yi + 1 >= sh ? sh - 1 : yi + 1;
        // Rows end with their first byte again: x0 + 1 needs no wrap.
        const uint8_t *a = sky + static_cast<size_t>(y0) * stride + x0, *c = sky + static_cast<size_t>(y1) * stride + x0;
        const uint32_t wx = static_cast<uint32_t>(tx[x] & 255), wy = static_cast<uint32_t>(ty[x] & 255);
        const uint32_t top = a[0] * (256 - wx) + a[1] * wx, bottom = c[0] * (256 - wx) + c[1] * wx;
        alpha[x] = scaled_opacity((top * (256 - wy) + bottom * wy + 128) >> 8, scale);
    }
}

// In 16 bits of linear light: the cloudless colour l, the cloud's own
// light c (full by day, dim by night, as the weights take them), and
// l + (c - l) alpha, whose product stays within 32 bits with its sign.
static inline uint8_t cloud_mix(int32_t l, int32_t c, int32_t a, const uint8_t *enc)
{
    return enc[(l + (((c - l) * a) >> 15)) >> 2];
}

#if defined(__AVX2__)
// Eight pixels of a run in full day (light from cz) or full night (the
// night map at full weight, the cloud's own dim light) at a time: their
// texels by one gather, each channel's decoding and encoding by one more
// each (the tables are padded for the four bytes a gather loads). Reads a
// byte past the eighth pixel, so the caller leaves a pixel after them.
static void cloudy_eight(const float *cz, const uint8_t *src, const uint16_t *alpha, bool by_day, const EarthShader &k,
                         uint8_t *dst)
{
    const __m256i k255 = _mm256_set1_epi32(255), kffff = _mm256_set1_epi32(0xffff);
    const __m256i thirds = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
    const __m256i a = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(alpha)));
    const __m256i texels = _mm256_i32gather_epi32(reinterpret_cast<const int *>(src), thirds, 1);
    __m256i light = _mm256_set1_epi32(static_cast<int>(k.cloud_night));
    if (by_day) {
        const __m256 scale = _mm256_set1_ps((1.0f - kSkyLight) * 65535.0f), base = _mm256_set1_ps(kSkyLight * 65535.0f);
        light = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(cz), scale), base));
        light = _mm256_min_epu32(light, kffff);
    }
    __m256i rgbx = _mm256_setzero_si256();
    for (int ch = 0; ch < 3; ch++) {
        const __m256i byte = _mm256_and_si256(_mm256_srli_epi32(texels, 8 * ch), k255);
        __m256i l = _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int *>(k.dec16), byte, 2), kffff);
        if (by_day)
            l = _mm256_srli_epi32(_mm256_mullo_epi32(l, light), 16);
        const __m256i o = _mm256_add_epi32(l, _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(light, l), a), 15));
        const __m256i e = _mm256_and_si256(
            _mm256_i32gather_epi32(reinterpret_cast<const int *>(k.enc), _mm256_srli_epi32(o, 2), 1), k255);
        rgbx = _mm256_or_si256(rgbx, _mm256_slli_epi32(e, 8 * ch));
    }
    store_eight_pixels(rgbx, dst);
}
#endif

// Full day and full night are runs of one kind, as without clouds: by day
// the ground and the cloud are lit as shade_day_run lights the ground, by
// night the night map is at full weight and the day map at none.
void shade_cloudy_run(const float *cz, const uint8_t *day, const uint8_t *night, const uint16_t *alpha, int n,
                      const EarthShader &k, uint8_t *dst)
{
    const uint16_t *dec16 = k.dec16;
    const uint8_t *enc = k.enc;
    const Weights16 *weights = k.weights16;
    const int32_t night_light = static_cast<int32_t>(k.cloud_night);
    const float scale = (1.0f - kSkyLight) * 65535.0f, base = kSkyLight * 65535.0f;
    for (int i = 0; i < n;) {
        int e = i + 1;
        if (cz[i] >= k.day_cos) {
            while (e < n && cz[e] >= k.day_cos)
                e++;
            int j = i;
#if defined(__AVX2__)
            for (; j + 9 <= e; j += 8)
                cloudy_eight(cz + j, day + 3 * j, alpha + j, true, k, dst + 3 * j);
#endif
            for (; j < e; j++) {
                uint32_t light = static_cast<uint32_t>(cz[j] * scale + base);
                light = light > 65535 ? 65535 : light;
                const int32_t a = alpha[j], c = static_cast<int32_t>(light);
                for (int ch = 0; ch < 3; ch++)
                    dst[3 * j + ch] = cloud_mix(static_cast<int32_t>((dec16[day[3 * j + ch]] * light) >> 16), c, a, enc);
            }
        } else if (cz[i] <= k.night_cos) {
            while (e < n && cz[e] <= k.night_cos)
                e++;
            int j = i;
#if defined(__AVX2__)
            for (; j + 9 <= e; j += 8)
                cloudy_eight(cz + j, night + 3 * j, alpha + j, false, k, dst + 3 * j);
#endif
            for (; j < e; j++) {
                const int32_t a = alpha[j];
                for (int ch = 0; ch < 3; ch++)
                    dst[3 * j + ch] = cloud_mix(dec16[night[3 * j + ch]], night_light, a, enc);
            }
        } else {
            while (e < n && cz[e] > k.night_cos && cz[e] < k.day_cos)
                e++;
            for (int j = i; j < e; j++) {
                const Weights16 wt = weights[shade_index(cz[j])];
                const uint32_t wd = wt.day, wn = wt.night;
                const int32_t a = alpha[j];
                const int32_t c = static_cast<int32_t>((65535u * wd + static_cast<uint32_t>(night_light) * wn) >> 16);
                for (int ch = 0; ch < 3; ch++) {
                    const uint32_t l = dec16[day[3 * j + ch]] * wd + dec16[night[3 * j + ch]] * wn;
                    dst[3 * j + ch] = cloud_mix(static_cast<int32_t>(l >> 16), c, a, enc);
                }
            }
        }
        i = e;
    }
}

} // namespace LUMARA_KERNEL_SET
} // namespace lumara
