// How bright a place looks for a given solar zenith angle: the day map lit by
// cos Z, a raised-cosine blend into the night map across twilight, and city
// lights that come up only once the sky is dark. All weights apply to
// linear-light colours.
#pragma once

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

// earth_weights tabulated over cos Z in [-1, 1].
constexpr int kShadeSteps = 4096;
const ShadeWeights *earth_weight_table();

inline int shade_index(float cos_zenith)
{
    int i = static_cast<int>((cos_zenith + 1.0f) * (0.5f * (kShadeSteps - 1)) + 0.5f);
    return i < 0 ? 0 : i > kShadeSteps - 1 ? kShadeSteps - 1 : i;
}

// Brightness of the moon's surface for cos of the sun's incidence angle; the
// terminator is softened over `soft` (in cos units, about a pixel) so the
// phase edge is antialiased. The dark part keeps a trace of earthshine.
float moon_weight(double cos_incidence, double soft);

} // namespace lumara
