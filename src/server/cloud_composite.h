// Clouds over a lit Earth, one place at a time. The renderer asks, for each
// pixel, how much cloud lies over its latitude and longitude and then mixes
// it with the day and night colours it already has: by day the cloud is lit
// by the sun as the ground is; by night it stays dim and hides the city
// lights below it in proportion to its opacity; twilight cross-fades the
// two through the same weights as the ground.
#pragma once

#include "cloud_map.h"
#include "shade.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace lumara {

// Cloud values at or below this (of 255) are clear sky: the haze of thin
// infrared at the map's floor.
constexpr int kCloudThreshold = 40;
// Opacity rises with brightness through this gamma: thin cloud stays
// see-through, thick cloud hides the ground.
constexpr float kCloudGamma = 1.4f;
// A cloud's own light on the night side, linear: dim, but not black.
constexpr float kNightCloudLight = 0.02f;

// Opacity in [0, 1] for a cloud value, tabulated.
float cloud_opacity(uint8_t value);

// Opacity at a place, bilinear between the map's pixels, wrapping across
// the date line; latitude and longitude in degrees (east, north positive).
float cloud_opacity_at(const CloudMap &map, double latitude, double longitude);

// A map as the drawing loops read it: each pixel's opacity in 1/255 (its
// brightness through cloud_opacity, rounded), so that sampling it is
// blending bytes; each row ends with its first pixel again, so that a
// pixel's right neighbour is always the next byte.
struct CloudSky {
    int width = 0, height = 0;
    size_t stride = 0;           // width + 1
    std::vector<uint8_t> alpha;  // height rows of stride bytes, and three more
    double time = 0;             // Unix seconds the clouds were seen
};

// The drawing form of a map, made once when it is published.
std::shared_ptr<const CloudSky> cloud_sky(const CloudMap &map);

// How much of the clouds to show for a map this old: all of it up to 12
// hours, fading to none at 24 hours. A map from the future counts as new.
float cloud_fade(double age_seconds);

// The colour of a place under cloud of opacity alpha, in linear light:
// day and night are the maps' colours there, w the weights the ground is
// lit with. alpha 0 gives exactly the cloudless w.day * day + w.night * night.
// Inline: the drawing loops call it for every pixel under cloud.
inline void cloud_over(const float day[3], const float night[3], ShadeWeights w, float alpha, float out[3])
{
    const float a = alpha < 0 ? 0 : alpha > 1 ? 1 : alpha, clear = 1.0f - a;
    for (int c = 0; c < 3; c++)
        out[c] = w.day * (a + clear * day[c]) + w.night * (a * kNightCloudLight + clear * night[c]);
}

// The same on sRGB bytes, as the drawing loops hold their texels.
void cloud_over_srgb(const uint8_t day[3], const uint8_t night[3], ShadeWeights w, float alpha, uint8_t out[3]);

} // namespace lumara
