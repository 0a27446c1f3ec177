// The clouds as the server draws them: a held cloud map with one opaque
// band along a latitude, every Earth picture fetched from the running
// server before and after "clouds on" is written to its options file.
#include "astro.h"
#include "http_client.h"
#include "layout.h"
#include "projection.h"
#include "server_support.h"
#include "sizes.h"
#include "test_support.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>

using namespace lumara;
using namespace lumara_test;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kBandNorth = 45, kBandSouth = 30;  // over the cities of three continents
const char *const kInstant = "2024-03-20T12:00:00Z";

// An environment variable set for the test's life, then put back.
struct SetEnv {
    SetEnv(const char *name, const std::string &value) : name(name)
    {
        const char *old = std::getenv(name);
        had = old != nullptr;
        if (had)
            before = old;
        setenv(name, value.c_str(), 1);
    }
    ~SetEnv()
    {
        if (had)
            setenv(name, before.c_str(), 1);
        else
            unsetenv(name);
    }
    const char *name;
    bool had = false;
    std::string before;
};

// Where a pixel's centre lies on the Earth; false off the picture's Earth
// or on its rim.
bool place_of(const PictureDef &pic, double centre, int x, int y, double *lat, double *lon)
{
    double la = 0, lo = 0;
    if (pic.kind == PictureKind::globe) {
        const double r = 0.45 * std::min(pic.width, pic.height);
        const double dx = (x + 0.5 - pic.width / 2.0) / r, dy = (pic.height / 2.0 - (y + 0.5)) / r;
        if (dx * dx + dy * dy > 0.96 || !ortho_unproject(kGlobeLatitude * kPi / 180, centre * kPi / 180, dx, dy, &la, &lo))
            return false;
    } else if (!unproject(pic.projection, (x + 0.5) / pic.width, (y + 0.5) / pic.height, &la, &lo)) {
        return false;
    } else {
        lo += centre * kPi / 180;
        // The Mollweide ellipse's edge is antialiased.
        double u = 0, v = 0;
        if (pic.projection == Projection::mollweide
            && (!unproject(pic.projection, (x - 1.5) / pic.width, (y + 0.5) / pic.height, &u, &v)
                || !unproject(pic.projection, (x + 2.5) / pic.width, (y + 0.5) / pic.height, &u, &v)))
            return false;
    }
    *lat = la * 180 / kPi;
    *lon = wrap180(lo * 180 / kPi);
    return true;
}

int brightness(const uint8_t *p) { return p[0] + p[1] + p[2]; }

struct Tally {
    int day_under = 0, day_brighter = 0;
    int lights_under = 0, lights_dimmed = 0;
    int away = 0, away_differ = 0;
    int worst = 0;
};

// Compares the cloudy picture with the cloudless one place by place.
Tally compare(const PictureDef &pic, double centre, double instant, const Image &clear, const Image &cloudy)
{
    const SunState sun = sun_state(julian_day(instant));
    const double d = sun.declination * kPi / 180;
    Tally t;
    for (int y = 0; y < pic.height; y++)
        for (int x = 0; x < pic.width; x++) {
            double lat = 0, lon = 0;
            if (!place_of(pic, centre, x, y, &lat, &lon))
                continue;
            const double la = lat * kPi / 180;
            const double cz = std::sin(la) * std::sin(d)
                              + std::cos(la) * std::cos(d) * std::cos((lon - sun.subsolar_lon) * kPi / 180);
            const size_t o = (static_cast<size_t>(y) * pic.width + x) * 3;
            const uint8_t *a = &clear.rgb[o], *b = &cloudy.rgb[o];
            // Well inside the band, and well away from it: the map's own
            // smoothing and the JPEG blocks blur its edges.
            if (lat > kBandSouth + 3 && lat < kBandNorth - 3) {
                if (cz > 0.3) {
                    t.day_under++;
                    t.day_brighter += brightness(b) > brightness(a) + 60;
                } else if (cz < -0.3 && brightness(a) > 360) {
                    // A cloud at night is dim, not black: only bright
                    // lights are sure to come out darker.
                    t.lights_under++;
                    t.lights_dimmed += brightness(b) < brightness(a) / 2;
                }
            } else if (lat < kBandSouth - 8 || lat > kBandNorth + 8) {
                t.away++;
                int worst = 0;
                for (int c = 0; c < 3; c++)
                    worst = std::max(worst, std::abs(a[c] - b[c]));
                t.away_differ += worst > 6;
                t.worst = std::max(t.worst, worst);
            }
        }
    return t;
}

std::vector<unsigned char> fetch(int port, const std::string &path, std::string *etag)
{
    const HttpReply r = http_request(port, "GET", path);
    auto it = r.headers.find("etag");
    *etag = it == r.headers.end() ? "" : it->second;
    if (r.status != 200)
        return {};
    return std::vector<unsigned char>(r.body.begin(), r.body.end());
}

} // namespace

// For each centre longitude a server with the map held and clouds off;
// every Earth picture at two sizes is fetched, then clouds are turned on
// in the options file and the same pictures are fetched once they change.
TEST(CloudPictures, ABandOfCloudOverEveryEarthPicture)
{
    const TempDir home("lumara-cloud-pictures");
    const std::string config = home.path + "/config", cache = home.path + "/cache";
    std::string out;
    ASSERT_EQ(run_command("mkdir -p '" + config + "/lumara-server' '" + cache + "/lumara-server'", &out), 0) << out;
    const SetEnv set_config("XDG_CONFIG_HOME", config), set_cache("XDG_CACHE_HOME", cache);
    const std::string options = config + "/lumara-server/options";
    const double instant = at(kInstant);
    // A grey JPEG, clear but for the band, seen an hour before the
    // pictures' instant and fetched an hour ago: nothing is due, and the
    // only source named is on loopback.
    JpegRecipe map{1024, 512, 1};
    map.colour[0] = 0;
    map.band_top = static_cast<int>((90 - kBandNorth) / 180 * 512);
    map.band_bottom = static_cast<int>((90 - kBandSouth) / 180 * 512);
    map.band[0] = 255;
    write_file(cache + "/lumara-server/clouds.map", encode_jpeg(map));
    const long long now = static_cast<long long>(std::time(nullptr));
    write_file(cache + "/lumara-server/clouds.state",
               "map-time " + std::to_string(static_cast<long long>(instant) - 3600) + "\nfetched "
                   + std::to_string(now - 3600) + "\nsource http://127.0.0.1:9/clouds.jpg\n");
    const std::string sources = "cloud-source http://127.0.0.1:9/clouds.jpg\n";
    for (double centre : {-60.0, 135.0}) {
        write_file(options, "clouds off\n" + sources);
        const TempDir dir("lumara-cloud-server");
        int port = 0;
        const pid_t pid = start_server(dir.path, {"--period", "86400", "--time", kInstant, "--longitude",
                                                  std::to_string(centre)}, &port);
        ASSERT_GT(pid, 0);
        ASSERT_GT(port, 0);
        struct Shot {
            PictureDef pic;
            std::string etag;
            std::vector<unsigned char> jpeg;
        };
        std::vector<Shot> shots;
        for (const PictureDef &stock : standard_pictures())
            for (int width : {1024, 1600})
                if (stock.kind != PictureKind::moon) {
                    Shot s;
                    s.pic = picture_def({static_cast<int>(&stock - standard_pictures().data()), width});
                    s.jpeg = fetch(port, s.pic.path, &s.etag);
                    EXPECT_FALSE(s.jpeg.empty()) << s.pic.path;
                    shots.push_back(s);
                }
        write_file(options, "clouds on\n" + sources);
        for (const Shot &s : shots) {
            SCOPED_TRACE(std::string(s.pic.path) + ", centred on " + std::to_string(centre));
            std::string etag;
            std::vector<unsigned char> jpeg;
            // The server follows the file on its own; the frame it holds
            // shows other clouds from then on.
            EXPECT_TRUE(wait_until(
                [&] {
                    jpeg = fetch(port, s.pic.path, &etag);
                    return !jpeg.empty() && etag != s.etag;
                },
                30, 100));
            EXPECT_NE(jpeg, s.jpeg);
            Image clear, cloudy;
            ASSERT_TRUE(decode_jpeg(s.jpeg, &clear) && decode_jpeg(jpeg, &cloudy));
            ASSERT_EQ(clear.width, s.pic.width);
            ASSERT_EQ(cloudy.width, s.pic.width);
            ASSERT_EQ(cloudy.height, clear.height);
            const Tally t = compare(s.pic, centre, instant, clear, cloudy);
            EXPECT_GT(t.day_under, 200);
            EXPECT_GE(t.day_brighter, t.day_under * 95 / 100);
            EXPECT_GT(t.lights_under, 5);
            EXPECT_GE(t.lights_dimmed, t.lights_under * 9 / 10);
            EXPECT_GT(t.away, 5000);
            EXPECT_LE(t.away_differ, t.away / 1000) << "worst difference " << t.worst;
        }
        // And off again: the cloudless picture, to the byte.
        write_file(options, "clouds off\n" + sources);
        for (const Shot &s : shots) {
            std::string etag;
            std::vector<unsigned char> jpeg;
            EXPECT_TRUE(wait_until(
                [&] {
                    jpeg = fetch(port, s.pic.path, &etag);
                    return etag == s.etag;
                },
                30, 100))
                << s.pic.path;
            EXPECT_EQ(jpeg, s.jpeg) << s.pic.path;
        }
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
}
