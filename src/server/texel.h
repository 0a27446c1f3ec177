// Blending neighbouring RGB texels in fixed point, the innermost work of
// drawing pictures at screen sizes. Each kernel has a plain form, which
// defines its bytes, and on x86-64 an SSE2 form that gives the same bytes in
// a third of the instructions; tests hold the two equal.
#pragma once
// Static, not merely inline: kernels.cpp is built twice, once for AVX2, and
// each build must keep its own copies rather than share whichever the
// linker keeps.

#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(LUMARA_PLAIN_KERNELS)
#include <emmintrin.h>
#endif

namespace lumara {

// The texel at s and the one after it, w/256 of the way to the second
// (w in 0..256), rounded to nearest.
static inline void lerp_texels_plain(const uint8_t *s, uint32_t w, uint8_t *d)
{
    const uint32_t wi = 256 - w;
    for (int c = 0; c < 3; c++)
        d[c] = static_cast<uint8_t>((s[c] * wi + s[3 + c] * w + 128) >> 8);
}

// Between the texels a, a + 3 (one row) and c, c + 3 (the next), wx/256 of
// the way along the row and wy/256 down; rounded to nearest once, at the end.
static inline void bilinear_texels_plain(const uint8_t *a, const uint8_t *c, uint32_t wx, uint32_t wy, uint8_t *d)
{
    const uint32_t wxi = 256 - wx, wyi = 256 - wy;
    for (int ch = 0; ch < 3; ch++) {
        const uint32_t top = a[ch] * wxi + a[3 + ch] * wx;
        const uint32_t bottom = c[ch] * wxi + c[3 + ch] * wx;
        d[ch] = static_cast<uint8_t>((top * wyi + bottom * wy + 32768) >> 16);
    }
}

// A row's running sum per channel u texels from its start: pre[3 i + c]
// sums channel c of the texels before texel i, and the texel under u counts
// by the share of it before u. s gets four floats, the last of no use;
// pre and row are read one texel beyond u's.
static inline void running_sum_plain(const uint32_t *pre, const uint8_t *row, float u, float *s)
{
    const int i = static_cast<int>(u);
    const float frac = u - static_cast<float>(i);
    for (int c = 0; c < 3; c++)
        s[c] = static_cast<float>(pre[3 * i + c]) + frac * row[3 * i + c];
    s[3] = 0;
}

// The mean of a stretch of a row from the running sums at its two ends,
// inv being one over its length; rounded to nearest.
static inline void stretch_mean_plain(const float *sa, const float *sb, float inv, uint8_t *d)
{
    for (int c = 0; c < 3; c++) {
        const float v = (sb[c] - sa[c]) * inv + 0.5f;
        d[c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

#if defined(__SSE2__) && !defined(LUMARA_PLAIN_KERNELS)

namespace simd {

// Two neighbouring texels (exactly six bytes, so nothing past them is read)
// as 16-bit lanes paired channel by channel: s0 s3 s1 s4 s2 s5 s3 0. A
// multiply-add of the pairs with (256 - w, w) is then one lerp per channel.
static inline __m128i texel_pairs(const uint8_t *s)
{
    uint32_t lo;
    uint16_t hi;
    std::memcpy(&lo, s, 4);
    std::memcpy(&hi, s + 4, 2);
    const __m128i v = _mm_unpacklo_epi8(_mm_insert_epi16(_mm_cvtsi32_si128(static_cast<int>(lo)), hi, 2),
                                        _mm_setzero_si128());
    return _mm_unpacklo_epi16(v, _mm_srli_si128(v, 6));
}

static inline __m128i pair_weights(uint32_t w)
{
    return _mm_set1_epi32(static_cast<int>((256 - w) | w << 16));
}

static inline void store3(__m128i bytes, uint8_t *d)
{
    const uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
    std::memcpy(d, &v, 2);
    d[2] = static_cast<uint8_t>(v >> 16);
}

// Sums in 1/256 (at most 16 bits each) to bytes, rounded.
static inline __m128i round8(__m128i sums)
{
    return _mm_srli_epi32(_mm_add_epi32(sums, _mm_set1_epi32(128)), 8);
}

} // namespace simd

static inline void lerp_texels(const uint8_t *s, uint32_t w, uint8_t *d)
{
    const __m128i r = simd::round8(_mm_madd_epi16(simd::texel_pairs(s), simd::pair_weights(w)));
    const __m128i p = _mm_packs_epi32(r, r);
    simd::store3(_mm_packus_epi16(p, p), d);
}

// The same lerp of two maps at one place (the day and the night map).
static inline void lerp_texels2(const uint8_t *s1, const uint8_t *s2, uint32_t w, uint8_t *d1, uint8_t *d2)
{
    const __m128i wv = simd::pair_weights(w);
    const __m128i r1 = simd::round8(_mm_madd_epi16(simd::texel_pairs(s1), wv));
    const __m128i r2 = simd::round8(_mm_madd_epi16(simd::texel_pairs(s2), wv));
    const __m128i p = _mm_packs_epi32(r1, r2);
    const __m128i b = _mm_packus_epi16(p, p);
    simd::store3(b, d1);
    simd::store3(_mm_srli_si128(b, 4), d2);
}

// Along the rows in integers, then down in single floats: every product
// and sum stays below 2^24, so the floats hold them exactly and the result
// is the plain form's to the bit.
static inline void bilinear_texels(const uint8_t *a, const uint8_t *c, uint32_t wx, uint32_t wy, uint8_t *d)
{
    const __m128i wv = simd::pair_weights(wx);
    const __m128 top = _mm_cvtepi32_ps(_mm_madd_epi16(simd::texel_pairs(a), wv));
    const __m128 bottom = _mm_cvtepi32_ps(_mm_madd_epi16(simd::texel_pairs(c), wv));
    const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_mul_ps(top, _mm_set1_ps(static_cast<float>(256 - wy))),
                                             _mm_mul_ps(bottom, _mm_set1_ps(static_cast<float>(wy)))),
                                  _mm_set1_ps(32768.0f));
    const __m128i r = _mm_cvttps_epi32(_mm_mul_ps(sum, _mm_set1_ps(1.0f / 65536.0f)));
    const __m128i p = _mm_packs_epi32(r, r);
    simd::store3(_mm_packus_epi16(p, p), d);
}

static inline void running_sum(const uint32_t *pre, const uint8_t *row, float u, float *s)
{
    const int i = static_cast<int>(u);
    const float frac = u - static_cast<float>(i);
    const __m128 sums = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pre + 3 * i)));
    uint32_t bytes;
    std::memcpy(&bytes, row + 3 * i, 4);
    const __m128i z = _mm_setzero_si128();
    const __m128 texel =
        _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(bytes)), z), z));
    _mm_storeu_ps(s, _mm_add_ps(sums, _mm_mul_ps(_mm_set1_ps(frac), texel)));
}

static inline void stretch_mean(const float *sa, const float *sb, float inv, uint8_t *d)
{
    __m128 v = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(sb), _mm_loadu_ps(sa)), _mm_set1_ps(inv)),
                          _mm_set1_ps(0.5f));
    // Kept within what the conversion can hold, as the plain form's clamp.
    v = _mm_min_ps(v, _mm_set1_ps(255.5f));
    const __m128i r = _mm_cvttps_epi32(v);
    const __m128i p = _mm_packs_epi32(r, r);
    simd::store3(_mm_packus_epi16(p, p), d);
}

#else

static inline void lerp_texels(const uint8_t *s, uint32_t w, uint8_t *d)
{
    lerp_texels_plain(s, w, d);
}

static inline void lerp_texels2(const uint8_t *s1, const uint8_t *s2, uint32_t w, uint8_t *d1, uint8_t *d2)
{
    lerp_texels_plain(s1, w, d1);
    lerp_texels_plain(s2, w, d2);
}

static inline void bilinear_texels(const uint8_t *a, const uint8_t *c, uint32_t wx, uint32_t wy, uint8_t *d)
{
    bilinear_texels_plain(a, c, wx, wy, d);
}

static inline void running_sum(const uint32_t *pre, const uint8_t *row, float u, float *s)
{
    running_sum_plain(pre, row, u, s);
}

static inline void stretch_mean(const float *sa, const float *sb, float inv, uint8_t *d)
{
    stretch_mean_plain(sa, sb, inv, d);
}

#endif

} // namespace lumara
