// How bright a place looks for a given solar zenith angle: the day map lit by
// cos Z, a raised-cosine blend into the night map across twilight, and city
// lights that come up only once the sky is dark. All weights apply to
// linear-light colours.
#pragma once

#include <cstdint>

namespace lumara {

// Half-width of the day-night blend, degrees of solar altitude.
constexpr double kTwilightHalfWidth = 6.0;
// The lights are fully up once the sun is this far below the horizon.
constexpr double kLightsFullAltitude = -12.0;
// ... and start to come up here.
constexpr double kLightsStartAltitude = -3.0;

struct ShadeWeights {
    float day;    // multiplies the day map
    float night;  // multiplies the night map
};

ShadeWeights earth_weights(double cos_zenith);

// Above this cos Z only the day map shows, below the other only the night
// map, at full strength: the two cheap cases of most pixels.
extern const float kFullDayCos;
extern const float kFullNightCos;

// The day map's brightness in full day, a linear function of cos Z.
constexpr float kSkyLight = 0.06f;
static inline float day_light(float cos_zenith)
{
    return kSkyLight + (1.0f - kSkyLight) * (cos_zenith > 0 ? cos_zenith : 0.0f);
}

// 256 tables of 256 bytes: row k maps an sRGB byte to that colour at k/255
// of its light, in linear light. Scaling a colour is then one lookup.
const uint8_t *scaled_byte_tables();

// earth_weights tabulated over cos Z in [-1, 1].
constexpr int kShadeSteps = 4096;
const ShadeWeights *earth_weight_table();

// Static: kernels.cpp, built twice, keeps its own copy in each build.
static inline int shade_index(float cos_zenith)
{
    int i = static_cast<int>((cos_zenith + 1.0f) * (0.5f * (kShadeSteps - 1)) + 0.5f);
    return i < 0 ? 0 : i > kShadeSteps - 1 ? kShadeSteps - 1 : i;
}

// Brightness of the moon's surface for cos of the sun's incidence angle; the
// terminator is softened over `soft` (in cos units, about a pixel) so the
// phase edge is antialiased. The dark part keeps a trace of earthshine.
float moon_weight(double cos_incidence, double soft);

} // namespace lumara
