// Clouds east and west: a cloud map holding opaque stripes along two
// meridians, over ground whose textures mark the same meridians in red.
// Every Earth picture, at every centre, must show the clouds over their
// own ground and where a meridian of that longitude lies.
#include "astro.h"
#include "cloud_worker.h"
#include "layout.h"
#include "render.h"
#include "server_support.h"
#include "sizes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

using namespace lumara;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kTextureWidth = 1024;

// A stripe along a meridian: its centre and half its width, in degrees.
struct Stripe {
    double lon, half;
};
// One east of Greenwich, one just west of the date line and narrower: a
// picture that drew either mirrored, or turned by its centre twice, or
// forgot to wrap, puts them elsewhere.
const Stripe kStripes[] = {{40, 5}, {-170, 3}};

// Whether the column of an equirectangular map width wide whose centre is
// at longitude -180 + (i + 0.5) * 360 / width lies on a stripe.
bool on_stripe(int i, int width)
{
    const double lon = -180 + (i + 0.5) * 360.0 / width;
    for (const Stripe &s : kStripes)
        if (std::fabs(wrap180(lon - s.lon)) <= s.half)
            return true;
    return false;
}

// Ground of one colour with the stripes red; red is nowhere else, and
// nothing but red is on them.
Image marked_ground(uint8_t g, uint8_t b)
{
    Image img;
    img.width = kTextureWidth;
    img.height = kTextureWidth / 2;
    img.rgb.resize(static_cast<size_t>(img.width) * img.height * 3);
    for (int y = 0; y < img.height; y++)
        for (int x = 0; x < img.width; x++) {
            uint8_t *p = &img.rgb[(static_cast<size_t>(y) * img.width + x) * 3];
            const bool red = on_stripe(x, img.width);
            p[0] = red ? 200 : 0;
            p[1] = red ? 0 : g;
            p[2] = red ? 0 : b;
        }
    return img;
}

std::shared_ptr<const CloudMap> striped_clouds(double time)
{
    auto map = std::make_shared<CloudMap>();
    map->width = kTextureWidth;
    map->height = kTextureWidth / 2;
    map->time = time;
    map->cover.resize(static_cast<size_t>(map->width) * map->height);
    for (int y = 0; y < map->height; y++)
        for (int x = 0; x < map->width; x++)
            map->cover[static_cast<size_t>(y) * map->width + x] = on_stripe(x, map->width) ? 255 : 0;
    return map;
}

const uint8_t *pixel(const Image &img, int x, int y)
{
    return &img.rgb[(static_cast<size_t>(y) * img.width + x) * 3];
}

// A cloud shows on ground of no green: by day as white, by night as its
// own dim light.
bool clouded(const uint8_t *clear, const uint8_t *cloudy)
{
    return cloudy[1] > clear[1];
}

// Neither the pixel nor any of its eight neighbours shows stripe.
bool no_red_around(const Image &img, int x, int y)
{
    for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++)
            if (pixel(img, x + dx, y + dy)[0] != 0)
                return false;
    return true;
}

bool same(const uint8_t *a, const uint8_t *b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// Where a place at the equator lies in the picture, worked out here from
// the projections' plain definitions: on the maps the equator is the
// middle row and x runs evenly with longitude from the centre; on the
// globe, seen from above kGlobeLatitude, it is the orthographic view.
// False when the globe hides it or shows it near the rim.
bool equator_pixel(const Layout &layout, double lon, int *x, int *y)
{
    const PictureDef &pic = layout.pic;
    const double dl = wrap180(lon - layout.center_lon) * kPi / 180;
    if (pic.kind != PictureKind::globe) {
        *x = static_cast<int>(std::floor(pic.width * (0.5 + dl / (2 * kPi))));
        *y = pic.height / 2;
        return *x >= 0 && *x < pic.width;
    }
    const double lat0 = kGlobeLatitude * kPi / 180;
    if (std::cos(lat0) * std::cos(dl) < 0.5)
        return false;
    const double px = std::sin(dl), py = -std::sin(lat0) * std::cos(dl);
    *x = static_cast<int>(std::floor(pic.width / 2.0 + px * layout.radius));
    *y = static_cast<int>(std::floor(pic.height / 2.0 - py * layout.radius));
    return true;
}

} // namespace

// For each Earth picture at two widths and three centres, drawn with and
// without the clouds: every pixel whose ground is all stripe is clouded,
// every one without stripe in its ground is the cloudless pixel to the
// byte, and at the equator each stripe's middle is clouded where the
// projection puts its longitude, while 4 degrees past either edge is not.
TEST(CloudPlacement, CloudsLieOverTheirOwnMeridians)
{
    auto earth = earth_of(marked_ground(120, 160), marked_ground(10, 40));
    const double t = at("2024-03-20T12:00:00Z");
    const std::shared_ptr<const CloudMap> sky = striped_clouds(t);
    for (double centre : {0.0, 135.0, -120.0})
        for (int width : {1024, 1600})
            for (int index = 0; index < static_cast<int>(standard_pictures().size()); index++) {
                const PictureDef pic = picture_def({index, width});
                if (pic.kind == PictureKind::moon)
                    continue;
                SCOPED_TRACE(std::string(pic.name) + " at " + std::to_string(width) + ", centred on "
                             + std::to_string(centre));
                Layout layout;
                std::string error;
                ASSERT_TRUE(build_sampled_layout(pic, earth, nullptr, true, centre, &layout, &error)) << error;
                Image clear, cloudy;
                publish_cloud_map(nullptr);
                render_frame(layout, julian_day(t), &clear);
                publish_cloud_map(sky);
                render_frame(layout, julian_day(t), &cloudy);
                publish_cloud_map(nullptr);
                ASSERT_EQ(clear.rgb.size(), cloudy.rgb.size());
                int under = 0, under_clouded = 0, beside = 0, beside_same = 0;
                // Rims blend the ground with space, and a pixel at a
                // stripe's edge may show a trace of either the ground's red
                // or the cloud: both are left out.
                for (int y = 1; y + 1 < pic.height; y++)
                    for (int x = 1; x + 1 < pic.width; x++) {
                        if (pixel_cover(layout, x, y) != 255)
                            continue;
                        const uint8_t *a = pixel(clear, x, y), *b = pixel(cloudy, x, y);
                        if (a[0] > 0 && a[1] == 0 && a[2] == 0) {
                            under++;
                            under_clouded += clouded(a, b);
                        } else if (no_red_around(clear, x, y)) {
                            beside++;
                            beside_same += same(a, b);
                        }
                    }
                EXPECT_GT(under, width * 4);
                EXPECT_EQ(under_clouded, under);
                EXPECT_GT(beside, width * 100);
                EXPECT_EQ(beside_same, beside);
                int seen = 0;
                for (const Stripe &s : kStripes) {
                    int x = 0, y = 0;
                    if (!equator_pixel(layout, s.lon, &x, &y))
                        continue;
                    seen++;
                    EXPECT_TRUE(clouded(pixel(clear, x, y), pixel(cloudy, x, y)))
                        << "no cloud at " << s.lon << " (pixel " << x << "," << y << ")";
                    for (double side : {-1.0, 1.0}) {
                        const double lon = s.lon + side * (s.half + 4);
                        if (!equator_pixel(layout, lon, &x, &y))
                            continue;
                        EXPECT_TRUE(same(pixel(clear, x, y), pixel(cloudy, x, y)))
                            << "cloud at " << lon << " (pixel " << x << "," << y << ")";
                    }
                }
                EXPECT_GE(seen, pic.kind == PictureKind::globe ? 1 : 2);
            }
}
