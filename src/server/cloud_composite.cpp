/*
 * Turns cloud brightness into opacity and mixes it with the colours of the ground. One 256-entry
 * curve feeds both ways of sampling: cloud_opacity_at blends raw map pixels as floats, while
 * cloud_sky bakes the curve into bytes once, so that later samples need no curve lookup.
 * cloud_fade gives a factor from a map's age, and cloud_over_srgb wraps cloud_over with the trip
 * from sRGB to linear light and back.
 */
#include "cloud_composite.h"

#include "cloud_files.h"
#include "texture.h"

#include <cmath>
#include <vector>

namespace lumara {

float cloud_opacity(uint8_t value)
{
    static const std::vector<float> table = [] {
        std::vector<float> t(256, 0.0f);
        // Entries up to the threshold keep their 0. Above it the range is stretched to end at 1:
        // 148 gives (108 / 215) ^ 1.4, about 0.38, and 255 gives exactly 1.
        for (int v = kCloudThreshold + 1; v < 256; v++)
            t[v] = std::pow(static_cast<float>(v - kCloudThreshold) / (255 - kCloudThreshold), kCloudGamma);
        return t;
    }();
    return table[value];
}

float cloud_opacity_at(const CloudMap &map, double latitude, double longitude)
{
    if (map.width <= 0 || map.height <= 0)
        return 0.0f;
    // Pixel centres: column i is at longitude -180 + (i + 0.5) * 360 / width.
    double x = (longitude + 180.0) / 360.0 * map.width - 0.5;
    double y = (90.0 - latitude) / 180.0 * map.height - 0.5;
    // Longitude -180 gives x = -0.5, which wraps to width - 0.5 and so blends the last and first
    // columns equally.
    x -= std::floor(x / map.width) * map.width;
    // Rows do not wrap: beyond the centre of the first or last row, that row's value is held up to
    // the pole.
    y = y < 0 ? 0 : y > map.height - 1 ? map.height - 1 : y;
    // The remainder matters when a tiny negative x wraps and rounds to exactly width, which would
    // index one past the row.
    const int x0 = static_cast<int>(x) % map.width, y0 = static_cast<int>(y);
    const int x1 = (x0 + 1) % map.width, y1 = y0 + 1 < map.height ? y0 + 1 : y0;
    const float fx = static_cast<float>(x - std::floor(x)), fy = static_cast<float>(y - y0);
    const uint8_t *row0 = map.cover.data() + static_cast<size_t>(y0) * map.width;
    const uint8_t *row1 = map.cover.data() + static_cast<size_t>(y1) * map.width;
    const float top = cloud_opacity(row0[x0]) * (1 - fx) + cloud_opacity(row0[x1]) * fx;
    const float bottom = cloud_opacity(row1[x0]) * (1 - fx) + cloud_opacity(row1[x1]) * fx;
    return top * (1 - fy) + bottom * fy;
}

std::shared_ptr<const CloudSky> cloud_sky(const CloudMap &map)
{
    if (map.width <= 0 || map.height <= 0 || map.cover.size() < static_cast<size_t>(map.width) * map.height)
        return nullptr;
    uint8_t table[256];
    // The curve is rounded once per possible value, not once per pixel: 148 becomes 97.
    for (int v = 0; v < 256; v++)
        table[v] = static_cast<uint8_t>(std::lround(cloud_opacity(static_cast<uint8_t>(v)) * 255.0f));
    auto sky = std::make_shared<CloudSky>();
    sky->width = map.width;
    sky->height = map.height;
    sky->stride = static_cast<size_t>(map.width) + 1;
    sky->time = map.time;
    // Three bytes more, for the drawing loops' four-byte gathers.
    sky->alpha.resize(sky->stride * map.height + 3);
    for (int y = 0; y < map.height; y++) {
        const uint8_t *src = map.cover.data() + static_cast<size_t>(y) * map.width;
        uint8_t *dst = sky->alpha.data() + y * sky->stride;
        for (int x = 0; x < map.width; x++)
            dst[x] = table[src[x]];
        dst[map.width] = dst[0];
    }
    return sky;
}

float cloud_fade(double age_seconds)
{
    // Written as a negation so that a NaN age, like a negative one, shows the clouds in full.
    if (!(age_seconds > kCloudFadeFrom))
        return 1.0f;
    if (age_seconds >= kCloudGoneAt)
        return 0.0f;
    return static_cast<float>((kCloudGoneAt - age_seconds) / (kCloudGoneAt - kCloudFadeFrom));
}

void cloud_over_srgb(const uint8_t day[3], const uint8_t night[3], ShadeWeights w, float alpha, uint8_t out[3])
{
    const float *dec = srgb_decode_table();
    const float d[3] = {dec[day[0]], dec[day[1]], dec[day[2]]};
    const float n[3] = {dec[night[0]], dec[night[1]], dec[night[2]]};
    float lin[3];
    cloud_over(d, n, w, alpha, lin);
    for (int c = 0; c < 3; c++)
        out[c] = srgb_encode(lin[c]);
}

} // namespace lumara
