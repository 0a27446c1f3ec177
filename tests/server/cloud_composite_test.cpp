// Clouds over the lit Earth: a synthetic map with one opaque band along a
// latitude, drawn over day, twilight and night, against the cloudless
// colours of the same places.
#include "astro.h"
#include "cloud_composite.h"
#include "cloud_sources.h"
#include "cloud_worker.h"
#include "frame_sun.h"
#include "render.h"
#include "server_support.h"
#include "sizes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

using namespace lumara;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Cloud between 20 and 30 degrees north, clear elsewhere; 0 at the edge of
// the clear sky's haze so that only the band shows.
CloudMap band_map(int width)
{
    CloudMap map;
    map.width = width;
    map.height = width / 2;
    map.cover.assign(static_cast<size_t>(map.width) * map.height, 25);
    for (int y = 0; y < map.height; y++) {
        const double lat = 90.0 - (y + 0.5) * 180.0 / map.height;
        if (lat > 20 && lat < 30)
            std::fill_n(map.cover.begin() + static_cast<long>(y) * map.width, map.width, 255);
    }
    return map;
}

double cos_zenith(double lat, double lon, double sun_lat, double sun_lon)
{
    const double r = kPi / 180;
    return std::sin(lat * r) * std::sin(sun_lat * r)
           + std::cos(lat * r) * std::cos(sun_lat * r) * std::cos((lon - sun_lon) * r);
}

int brightness(const uint8_t c[3]) { return c[0] + c[1] + c[2]; }

}  // namespace

TEST(CloudComposite, OpacityRisesFromTheThresholdToFull)
{
    EXPECT_EQ(cloud_opacity(0), 0.0f);
    EXPECT_EQ(cloud_opacity(kCloudThreshold), 0.0f);
    EXPECT_GT(cloud_opacity(kCloudThreshold + 20), 0.0f);
    EXPECT_EQ(cloud_opacity(255), 1.0f);
    for (int v = 1; v < 256; v++)
        EXPECT_GE(cloud_opacity(static_cast<uint8_t>(v)), cloud_opacity(static_cast<uint8_t>(v - 1)));
    // The gamma keeps thin cloud thinner than its share of the brightness.
    EXPECT_LT(cloud_opacity(148), (148.0f - kCloudThreshold) / (255 - kCloudThreshold));
}

TEST(CloudComposite, FadesBetweenTwelveAndTwentyFourHours)
{
    EXPECT_EQ(cloud_fade(-5 * 3600.0), 1.0f);  // from the future: as new
    EXPECT_EQ(cloud_fade(12 * 3600.0), 1.0f);
    EXPECT_NEAR(cloud_fade(18 * 3600.0), 0.5f, 1e-6);
    EXPECT_EQ(cloud_fade(24 * 3600.0), 0.0f);
    EXPECT_EQ(cloud_fade(100 * 3600.0), 0.0f);
}

TEST(CloudComposite, SamplingWrapsAcrossTheDateLine)
{
    CloudMap map;
    map.width = 8;
    map.height = 4;
    map.cover.assign(32, 0);
    for (int y = 0; y < 4; y++)
        map.cover[y * 8] = 255;  // the column just east of -180
    EXPECT_NEAR(cloud_opacity_at(map, 0, -180 + 22.5), 1.0f, 1e-6);
    EXPECT_NEAR(cloud_opacity_at(map, 0, 180), 0.5f, 1e-6);
    EXPECT_NEAR(cloud_opacity_at(map, 0, -180), 0.5f, 1e-6);
    EXPECT_EQ(cloud_opacity_at(map, 0, 90), 0.0f);
    EXPECT_EQ(cloud_opacity_at(CloudMap{}, 0, 0), 0.0f);
}

// Each pixel of an equirectangular frame centred on `centre`, the sun over
// (10 N, 30 E): under the band the day is brighter and the night's city
// lights dimmer; everywhere else the colours are the cloudless ones.
TEST(CloudComposite, ABandOfCloudBrightensTheDayAndHidesTheLightsAndNothingElse)
{
    const uint8_t ground[3] = {70, 110, 50}, city[3] = {255, 210, 120}, dark[3] = {8, 10, 30};
    for (int width : {1600, 3840})
        for (double centre : {0.0, 135.0}) {
            SCOPED_TRACE(std::to_string(width) + " px, centred on " + std::to_string(centre));
            const CloudMap map = band_map(kCloudMapMaxWidth / 4);
            const int height = width / 2;
            int day_under = 0, night_under = 0, elsewhere = 0;
            for (int y = 0; y < height; y += 7)
                for (int x = 0; x < width; x += 11) {
                    const double lat = 90.0 - (y + 0.5) * 180.0 / height;
                    double lon = centre - 180.0 + (x + 0.5) * 360.0 / width;
                    lon -= 360.0 * std::floor((lon + 180.0) / 360.0);
                    const double cz = cos_zenith(lat, lon, 10, 30);
                    const ShadeWeights w = earth_weights(cz);
                    const uint8_t *night = (x / 11) % 2 ? city : dark;
                    const float a = cloud_opacity_at(map, lat, lon);
                    uint8_t clear[3], cloudy[3];
                    cloud_over_srgb(ground, night, w, 0.0f, clear);
                    cloud_over_srgb(ground, night, w, a, cloudy);
                    if (lat > 21 && lat < 29) {
                        if (cz > kFullDayCos) {
                            EXPECT_GT(brightness(cloudy), brightness(clear) + 60);
                            day_under++;
                        } else if (cz < kFullNightCos && night == city) {
                            EXPECT_LT(brightness(cloudy), brightness(clear) / 2);
                            night_under++;
                        }
                    } else if (lat < 19 || lat > 31) {
                        EXPECT_EQ(a, 0.0f);
                        EXPECT_EQ(brightness(cloudy), brightness(clear));
                        elsewhere++;
                    }
                }
            EXPECT_GT(day_under, 20);
            EXPECT_GT(night_under, 10);
            EXPECT_GT(elsewhere, 1000);
        }
}

TEST(CloudComposite, TwilightCrossFadesBetweenTheLitAndTheDimCloud)
{
    const float ground[3] = {0.1f, 0.2f, 0.05f}, night[3] = {0.0f, 0.0f, 0.0f};
    float previous = -1;
    // From where the city lights are out to full day, an opaque cloud
    // only ever brightens.
    for (double cz = std::sin(kLightsStartAltitude * kPi / 180); cz <= 0.5; cz += 0.01) {
        float out[3];
        cloud_over(ground, night, earth_weights(cz), 1.0f, out);
        EXPECT_GE(out[0], previous - 1e-6f);
        previous = out[0];
    }
    float deep[3], full[3];
    cloud_over(ground, night, earth_weights(-0.5), 1.0f, deep);
    cloud_over(ground, night, earth_weights(1.0), 1.0f, full);
    EXPECT_LT(deep[0], 0.05f);
    EXPECT_GT(full[0], 0.9f);
}

namespace {

// Publishes a map for the life of a test, and none after it.
struct Published {
    explicit Published(std::shared_ptr<const CloudMap> map) { publish_cloud_map(std::move(map)); }
    ~Published() { publish_cloud_map(nullptr); }
};

} // namespace

// A frame drawn under a uniform sky, over uniform ground, in every light:
// each pixel is what the composite gives for its cos Z, its ground and the
// sky's opacity with the map's fade, within two levels (the drawing mixes
// in 16-bit fixed point, the composite in floats). Thin, middling and
// thick cloud, fresh and half faded.
TEST(CloudComposite, DrawnPixelsAreTheCompositesWithinTwoLevels)
{
    const uint8_t ground[3] = {60, 110, 40}, lights[3] = {250, 200, 110};
    auto earth = earth_of(flat(512, 256, ground[0], ground[1], ground[2]), flat(512, 256, lights[0], lights[1], lights[2]));
    const double t = at("2024-06-20T09:30:00Z");
    const PictureDef pic = picture_def({3, 1024});  // equirectangular: cos Z = a[y] + b[y] c[x]
    ASSERT_EQ(pic.projection, Projection::equirectangular);
    Layout layout;
    std::string error;
    ASSERT_TRUE(build_sampled_layout(pic, earth, nullptr, true, 30, &layout, &error)) << error;
    FrameSun f;
    frame_sun(layout, julian_day(t), &f);
    for (int value : {60, 150, 255})
        for (double age_hours : {1.0, 18.0}) {
            SCOPED_TRACE("cloud " + std::to_string(value) + ", " + std::to_string(age_hours) + " h old");
            auto map = std::make_shared<CloudMap>();
            map->width = 256;
            map->height = 128;
            map->cover.assign(256 * 128, static_cast<uint8_t>(value));
            map->time = t - age_hours * 3600;
            const float alpha = cloud_opacity(static_cast<uint8_t>(value)) * cloud_fade(age_hours * 3600);
            ASSERT_GT(alpha, 0.0f);
            const Published sky(map);
            Image img;
            render_frame(layout, julian_day(t), &img);
            int worst = 0, day = 0, night = 0;
            for (int y = 0; y < pic.height; y++)
                for (int x = 0; x < pic.width; x++) {
                    const float cz = f.row_a[y] + f.row_b[y] * f.col_c[x];
                    uint8_t want[3];
                    cloud_over_srgb(ground, lights, earth_weights(cz), alpha, want);
                    const uint8_t *got = &img.rgb[(static_cast<size_t>(y) * pic.width + x) * 3];
                    for (int c = 0; c < 3; c++)
                        worst = std::max(worst, std::abs(got[c] - want[c]));
                    day += cz > 0.5f;
                    night += cz < -0.5f;
                }
            EXPECT_LE(worst, 2);
            EXPECT_GT(day, 10000);
            EXPECT_GT(night, 10000);
        }
}

TEST(CloudSourceList, UserLinesReplaceTheBuiltInOnesAndWmsGetsItsSize)
{
    const std::vector<CloudSource> builtin = cloud_sources({});
    ASSERT_EQ(builtin.size(), 2u);
    EXPECT_EQ(builtin[0].kind, CloudKind::picture);
    EXPECT_EQ(builtin[1].kind, CloudKind::wms);
    const std::vector<CloudSource> mine = cloud_sources({"http://127.0.0.1/a.png"});
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].url, "http://127.0.0.1/a.png");
    struct Case {
        const char *url, *expected;
    } cases[] = {
        {"http://h/wms?request=getmap&VERSION=1.3.0&CRS=EPSG:4326&width=5",
         "http://h/wms?request=getmap&VERSION=1.3.0&CRS=EPSG:4326&WIDTH=64&HEIGHT=32&BBOX=-90,-180,90,180"},
        {"http://h/wms?REQUEST=GetMap&VERSION=1.1.1&SRS=EPSG:4326&BBOX=0,0,1,1&HEIGHT=9",
         "http://h/wms?REQUEST=GetMap&VERSION=1.1.1&SRS=EPSG:4326&WIDTH=64&HEIGHT=32&BBOX=-180,-90,180,90"},
        {"http://h/clouds.png?REQUEST=GetCapabilities", "http://h/clouds.png?REQUEST=GetCapabilities"},
        {"http://h/clouds.jpg", "http://h/clouds.jpg"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cloud_request_url(cloud_source(c.url), 64, 32), c.expected) << c.url;
}
