/*
 * Works out how strongly the day map, the night map and the Moon show for a given angle of
 * sunlight, and builds lookup tables so that the trigonometry and sRGB conversions need not be
 * repeated. Each table is filled on the first call and lives until the program ends.
 */
#include "shade.h"

#include "texture.h"

#include <cmath>
#include <vector>

namespace lumara {

static constexpr double kPi = 3.14159265358979323846;
// The night map is a dim blue Earth with the lights in it: show that Earth
// faintly during twilight and the whole map once it is dark.
static constexpr double kNightBase = 0.35;
static constexpr double kEarthshine = 0.025;

// 0 below lo, 1 above hi, a half cosine wave in between.
static double raised_cosine(double x, double lo, double hi)
{
    if (x <= lo)
        return 0.0;
    if (x >= hi)
        return 1.0;
    return 0.5 - 0.5 * std::cos(kPi * (x - lo) / (hi - lo));
}

ShadeWeights earth_weights(double cos_zenith)
{
    // Rounding can push a cosine just past 1, where asin would give NaN.
    double c = cos_zenith < -1 ? -1 : cos_zenith > 1 ? 1 : cos_zenith;
    double altitude = std::asin(c) * 180.0 / kPi;
    double day_share = raised_cosine(altitude, -kTwilightHalfWidth, kTwilightHalfWidth);
    double lit = day_light(static_cast<float>(c));
    double lights = 1.0 - raised_cosine(altitude, kLightsFullAltitude, kLightsStartAltitude);
    ShadeWeights w;
    w.day = static_cast<float>(day_share * lit);
    // Once day_share is 0, this runs from 0.35 without lights to 1 with all of them.
    w.night = static_cast<float>((1.0 - day_share) * (kNightBase + (1.0 - kNightBase) * lights));
    return w;
}

// The sine of the altitude is the cosine of the zenith angle, so these compare directly with
// cos_zenith.
const float kFullDayCos = static_cast<float>(std::sin(kTwilightHalfWidth * kPi / 180));
const float kFullNightCos = static_cast<float>(std::sin(kLightsFullAltitude * kPi / 180));

// Row k, column v holds byte v dimmed to k/255 in linear light: k = 128, v = 200 is at 32968.
const uint8_t *scaled_byte_tables()
{
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> t(256 * 256);
        const float *dec = srgb_decode_table();
        for (int k = 0; k < 256; k++)
            for (int v = 0; v < 256; v++)
                t[k * 256 + v] = srgb_encode(dec[v] * (k / 255.0f));
        return t;
    }();
    return table.data();
}

const ShadeWeights *earth_weight_table()
{
    static const std::vector<ShadeWeights> table = [] {
        std::vector<ShadeWeights> t(kShadeSteps);
        // Entries run evenly from cosine -1 at index 0 to 1 at the last.
        for (int i = 0; i < kShadeSteps; i++)
            t[i] = earth_weights(2.0 * i / (kShadeSteps - 1) - 1.0);
        return t;
    }();
    return table.data();
}

// With soft 0.1 and incidence 0, lit is 0.5 and the weight 0.5125.
float moon_weight(double cos_incidence, double soft)
{
    double lit = soft > 0 ? raised_cosine(cos_incidence, -soft, soft) : (cos_incidence > 0 ? 1.0 : 0.0);
    return static_cast<float>(kEarthshine + (1.0 - kEarthshine) * lit);
}

} // namespace lumara
