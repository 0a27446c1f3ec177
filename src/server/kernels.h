// The loops that do most of the drawing, in one unit built twice: once
// plainly, for any processor, and once for processors with AVX2, where
// some loops are written with its instructions and the others are
// vectorised by the compiler for it. Each entry point below picks one
// build, by one test made once; both builds give the same bytes (no fused
// multiply-adds, no reordered sums), and tests turn the AVX2 build off to
// hold them to that.
#pragma once

#include "layout.h"
#include "shade.h"

#include <cstddef>
#include <cstdint>

namespace lumara {

// Fixed point for the inner loops: linear light and weights in 16 bits, so
// that a weighted sum fits 32 bits and its top 14 bits index the encoder's
// table. Everything the loops touch stays within the first-level cache.
struct Weights16 {
    uint16_t day, night;
};
constexpr int kFixedShift = 32 - 14;
// Tap weights are in 1/32768.
constexpr int kTapShift = 15;

// Everything the shading loops read, copied into locals so that the byte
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
    uint32_t cloud_night;  // a cloud's own light at night, linear in 1/65535
};

// texel_spots' flags: the right neighbour is the row's first texel; reading
// four bytes a texel on could leave the row.
constexpr uint32_t kWraps = 1u << 16, kNearEdge = 1u << 17;

// Room for moon_row_samples, per row.
struct MoonRoom {
    uint32_t *off, *down, *wts;
    uint16_t *blend;
};

#include "kernel_set.h"

namespace plain {
#include "kernel_set.h"
}
namespace avx2 {
#include "kernel_set.h"
}

// Whether the AVX2 build is used where the processor has AVX2 (the
// default); tests turn it off to compare it with the plain build.
void allow_avx2_loops(bool allow);
// Whether the entry points run the AVX2 build now.
bool avx2_loops_in_use();

} // namespace lumara
