#include "cloud_map.h"

#include "picture_decode.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace lumara {

// Spread of values (of 255) at or below which a map counts as one value.
static constexpr int kUniformSpread = 4;

static bool two_to_one(int width, int height)
{
    // A pixel's rounding either way, as sources that draw to order give.
    return height > 0 && std::abs(width - 2 * height) <= 1;
}

// One byte of cloud a pixel: the alpha where the PNG uses it, otherwise
// the brightness.
static std::vector<uint8_t> cover_of(const PicturePixels &p)
{
    const size_t count = static_cast<size_t>(p.region.out_width) * p.region.out_height;
    std::vector<uint8_t> cover(count);
    const unsigned char *px = p.pixels.data();
    bool alpha_used = false;
    if (p.channels == 4)
        for (size_t i = 0; i < count && !alpha_used; i++)
            alpha_used = px[4 * i + 3] != 255;
    for (size_t i = 0; i < count; i++) {
        const unsigned char *s = px + i * p.channels;
        cover[i] = alpha_used ? s[3] : static_cast<uint8_t>((s[0] + s[1] + s[2] + 1) / 3);
    }
    return cover;
}

bool read_cloud_map(int fd, CloudMap *out, std::string *error)
{
    if (lseek(fd, 0, SEEK_SET) != 0) {
        *error = "it cannot be read";
        return false;
    }
    PicturePixels pixels;
    const auto plan = [](int width, int height, PictureRegion *r) {
        r->x = r->y = 0;
        r->width = width;
        r->height = height;
        // A map of the wrong shape is still decoded whole, for the verdict,
        // but not kept.
        r->out_width = two_to_one(width, height) ? std::min(width, kCloudMapMaxWidth) : 1;
        r->out_height = two_to_one(width, height) ? std::max(1, r->out_width / 2) : 1;
    };
    std::string why;
    if (!decode_picture(fd, plan, &pixels, &why)) {
        *error = "it is not a picture we can read: " + why;
        return false;
    }
    if (!two_to_one(pixels.width, pixels.height)) {
        *error = "it is " + std::to_string(pixels.width) + "x" + std::to_string(pixels.height)
                 + ", not a world map of twice its height";
        return false;
    }
    std::vector<uint8_t> cover = cover_of(pixels);
    const auto range = std::minmax_element(cover.begin(), cover.end());
    if (*range.second - *range.first <= kUniformSpread) {
        *error = *range.second <= kUniformSpread ? "it is blank" : "it is one uniform value";
        return false;
    }
    out->width = pixels.region.out_width;
    out->height = pixels.region.out_height;
    out->cover = std::move(cover);
    return true;
}

} // namespace lumara
