// Pictures at the screen's size and centred where the user lives: the size
// set's paths, the sun where an ephemeris of the tests' own puts it at
// every size and centre, seamless edges, no blocks when a texture is
// enlarged, and the longitude a time zone stands for.
#include "astro.h"
#include "cloud_worker.h"
#include "layout.h"
#include "projection.h"
#include "kernels.h"
#include "render.h"
#include "shade.h"
#include "sizes.h"
#include "server_support.h"
#include "zone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace lumara;

namespace {

constexpr double kPi = 3.14159265358979323846;

double deg(double rad)
{
    return rad * 180 / kPi;
}

double rad(double d)
{
    return d * kPi / 180;
}

// The subsolar point by the route of NOAA's solar calculator: the sun's
// declination and the equation of time from Meeus's low-accuracy solar
// series, the longitude from apparent solar noon. The server goes through
// right ascension and sidereal time instead.
void noaa_subsolar(double unix_seconds, double *lat, double *lon)
{
    const double jd = unix_seconds / 86400.0 + 2440587.5;
    const double t = (jd - 2451545.0) / 36525.0;
    const double l0 = std::fmod(280.46646 + t * (36000.76983 + t * 0.0003032), 360.0);
    const double m = 357.52911 + t * (35999.05029 - 0.0001537 * t);
    const double e = 0.016708634 - t * (0.000042037 + 0.0000001267 * t);
    const double c = std::sin(rad(m)) * (1.914602 - t * (0.004817 + 0.000014 * t))
                     + std::sin(rad(2 * m)) * (0.019993 - 0.000101 * t) + std::sin(rad(3 * m)) * 0.000289;
    const double omega = 125.04 - 1934.136 * t;
    const double lambda = l0 + c - 0.00569 - 0.00478 * std::sin(rad(omega));
    const double eps0 = 23.0 + (26.0 + (21.448 - t * (46.815 + t * (0.00059 - t * 0.001813))) / 60.0) / 60.0;
    const double eps = eps0 + 0.00256 * std::cos(rad(omega));
    *lat = deg(std::asin(std::sin(rad(eps)) * std::sin(rad(lambda))));
    const double y = std::tan(rad(eps / 2)) * std::tan(rad(eps / 2));
    const double eot_minutes = 4 * deg(y * std::sin(2 * rad(l0)) - 2 * e * std::sin(rad(m))
                                       + 4 * e * y * std::sin(rad(m)) * std::cos(2 * rad(l0))
                                       - 0.5 * y * y * std::sin(4 * rad(l0)) - 1.25 * e * e * std::sin(2 * rad(m)));
    const double day_seconds = std::fmod(unix_seconds, 86400.0);
    *lon = wrap180(-15.0 * (day_seconds / 3600.0 - 12.0) - eot_minutes / 4.0);
}

const uint8_t *pixel(const Image &img, int x, int y)
{
    return &img.rgb[(static_cast<size_t>(y) * img.width + x) * 3];
}

// Where the picture shows pixel (x, y) of a sampled layout, false off the
// picture or near a rim.
bool place_of(const Layout &layout, int x, int y, double *lat, double *lon)
{
    const PictureDef &pic = layout.pic;
    if (pic.kind == PictureKind::globe) {
        const double r = layout.radius;
        const double dx = (x + 0.5 - pic.width / 2.0) / r, dy = (pic.height / 2.0 - (y + 0.5)) / r;
        if (std::hypot(dx, dy) > 1 - 2 / r)
            return false;
        return ortho_unproject(rad(kGlobeLatitude), rad(layout.center_lon), dx, dy, lat, lon);
    }
    double l2, o2;
    auto inside = [&](double ox, double oy) {
        return unproject(pic.projection, (x + 0.5 + ox) / pic.width, (y + 0.5 + oy) / pic.height, &l2, &o2);
    };
    if (!inside(-1, -1) || !inside(1, -1) || !inside(-1, 1) || !inside(1, 1))
        return false;
    unproject(pic.projection, (x + 0.5) / pic.width, (y + 0.5) / pic.height, lat, lon);
    *lon += rad(layout.center_lon);
    return true;
}

} // namespace

TEST(Sizes, PathsOfTheSet)
{
    struct Case {
        const char *path;
        int screen;       // --size, 0 for none
        int index;        // -1: 404
        int width;
    } cases[] = {
        {"/earth/mercator/1600.jpg", 0, 0, 1600},
        {"/moon/800.jpg", 0, 5, 800},
        {"/earth/mercator/3840.jpg", 0, 0, 3840},
        {"/earth/peters/7680.jpg", 0, 1, 7680},
        {"/earth/hemisphere/1366.jpg", 0, 4, 1366},
        {"/moon/2160.jpg", 0, 5, 2160},
        {"/moon/4320.jpg", 0, 5, 4320},
        // The classic paths answer at the screen's size, snapped up.
        {"/earth/mercator/1600.jpg", 2560, 0, 2560},
        {"/earth/rectangular/1600.jpg", 2000, 3, 2048},
        {"/earth/mollweide/1600.jpg", 9000, 2, 7680},
        {"/earth/hemisphere/1600.jpg", 800, 4, 1024},
        {"/moon/800.jpg", 3840, 5, 2160},
        {"/moon/800.jpg", 1920, 5, 1080},
        {"/moon/800.jpg", 1600, 5, 900},
        // The sized paths stay what they say whatever the screen.
        {"/earth/mercator/1920.jpg", 3840, 0, 1920},
        // Not in the set.
        {"/earth/mercator/1601.jpg", 0, -1, 0},
        {"/earth/mercator/01600.jpg", 0, -1, 0},
        {"/earth/mercator/800.jpg", 0, -1, 0},
        {"/moon/1920.jpg", 0, -1, 0},
        {"/moon/.jpg", 0, -1, 0},
        {"/earth/mercator/3840.png", 0, -1, 0},
        {"/earth/mercator/3840.jpg/", 0, -1, 0},
        {"/earth/globe/1600.jpg", 0, -1, 0},
        {"/earth/mercator/99999999999.jpg", 0, -1, 0},
        {"/earth/mercator/+3840.jpg", 0, -1, 0},
    };
    for (const Case &c : cases) {
        ScreenSize screen;
        if (c.screen)
            screen = {c.screen, assumed_height(c.screen)};
        PictureRef ref;
        const bool found = picture_for_path(c.path, screen, &ref);
        ASSERT_EQ(found, c.index >= 0) << c.path << " for " << c.screen;
        if (!found)
            continue;
        EXPECT_EQ(ref.index, c.index) << c.path;
        EXPECT_EQ(ref.width, c.width) << c.path << " for " << c.screen;
        const PictureDef def = picture_def(ref);
        EXPECT_EQ(def.width, c.width);
        // Every size keeps its picture's shape.
        const PictureDef &stock = standard_pictures()[ref.index];
        EXPECT_NEAR(static_cast<double>(def.height) / def.width, static_cast<double>(stock.height) / stock.width,
                    1.0 / def.width);
    }
}

// With a day map of (200, 200, 0) and a night map of (0, 0, 200), a pixel
// without blue shows only the day map and one without red only the night
// map. Wherever the sun stands more than the twilight band's half-width
// (plus half a degree) above the horizon, by the tests' own ephemeris,
// only the day map may show, and below, only the night map; inside the
// band both must. Every map and the globe, at three widths and three
// centres, the globe turned to the centre.
TEST(Sizes, SunWhereAnIndependentEphemerisPutsIt)
{
    const double t = at("2024-06-20T20:51:00Z");
    double slat, slon;
    noaa_subsolar(t, &slat, &slon);
    auto earth = earth_of(flat(512, 256, 200, 200, 0), flat(512, 256, 0, 0, 200));
    const double margin = 0.5;
    for (int width : {1920, 3840, 7680}) {
        for (double center : {0.0, 135.0, -150.0}) {
            for (int index = 0; index < 5; index++) {
                const PictureDef pic = picture_def({index, width});
                Layout layout;
                std::string error;
                ASSERT_TRUE(build_sampled_layout(pic, earth, nullptr, true, center, &layout, &error)) << error;
                Image img;
                render_frame(layout, julian_day(t), &img);
                int day = 0, night = 0, band = 0;
                // A grid of about 250 000 pixels is plenty.
                const int stride = std::max(1, static_cast<int>(std::sqrt(static_cast<double>(pic.width) * pic.height
                                                                          / 250000.0)));
                for (int y = 0; y < pic.height; y += stride) {
                    for (int x = (y / stride) % stride; x < pic.width; x += stride) {
                        double lat, lon;
                        if (!place_of(layout, x, y, &lat, &lon))
                            continue;
                        const double h = deg(std::asin(std::sin(lat) * std::sin(rad(slat))
                                                       + std::cos(lat) * std::cos(rad(slat))
                                                             * std::cos(lon - rad(slon))));
                        const uint8_t *p = pixel(img, x, y);
                        const bool day_only = p[2] == 0, night_only = p[0] == 0 && p[1] == 0;
                        if (h > kTwilightHalfWidth + margin) {
                            day++;
                            ASSERT_TRUE(day_only) << pic.name << " " << width << " at " << center
                                                  << ": night shows at altitude " << h << ", pixel " << x << "," << y;
                        } else if (h < -kTwilightHalfWidth - margin) {
                            night++;
                            ASSERT_TRUE(night_only) << pic.name << " " << width << " at " << center
                                                    << ": day shows at altitude " << h << ", pixel " << x << "," << y;
                        } else if (std::fabs(h) < kTwilightHalfWidth - 2) {
                            band++;
                            ASSERT_FALSE(day_only || night_only)
                                << pic.name << " " << width << " at " << center << ": not twilight at altitude " << h;
                        }
                    }
                }
                EXPECT_GT(day, 1000) << pic.name << " " << width << " at " << center;
                EXPECT_GT(night, 1000) << pic.name << " " << width << " at " << center;
                EXPECT_GT(band, 100) << pic.name << " " << width << " at " << center;
            }
        }
    }
}

// The moon does not turn with the centre; at every size its lit share of
// the disc is the phase's illuminated fraction, and the lit limb faces
// where the phase's position angle says.
TEST(Sizes, MoonAtEverySizeShowsThePhase)
{
    const double t = at("2024-06-17T21:00:00Z");
    const MoonState moon = moon_state(julian_day(t));
    auto src = std::make_shared<MoonSource>();
    src->levels.push_back(flat(512, 256, 180, 180, 180));
    std::vector<uint8_t> first;
    for (int side : {1080, 2160, 4320}) {
        const PictureDef pic = picture_def({5, side});
        Layout fixed, free;
        std::string error;
        ASSERT_TRUE(build_sampled_layout(pic, nullptr, src, true, 135, &fixed, &error)) << error;
        ASSERT_TRUE(build_sampled_layout(pic, nullptr, src, false, 0, &free, &error)) << error;
        Image a, b;
        render_frame(fixed, julian_day(t), &a);
        render_frame(free, julian_day(t), &b);
        EXPECT_TRUE(a.rgb == b.rgb) << "the moon turned with the centre at " << side;
        long lit = 0, disc = 0;
        double sx = 0, sy = 0;
        const double r = fixed.radius;
        for (int y = 0; y < side; y++)
            for (int x = 0; x < side; x++) {
                const double dx = (x + 0.5 - side / 2.0) / r, dy = (side / 2.0 - (y + 0.5)) / r;
                if (std::hypot(dx, dy) > 1 - 2 / r)
                    continue;
                disc++;
                if (pixel(a, x, y)[0] > 90) {
                    lit++;
                    sx += dx;
                    sy += dy;
                }
            }
        EXPECT_NEAR(static_cast<double>(lit) / disc, moon.illuminated, 0.01) << side;
        // Position angles run from north through east, east on the left.
        const double angle = deg(std::atan2(-sx, sy));
        EXPECT_NEAR(wrap180(angle - moon.bright_limb_angle), 0.0, 1.0) << side;
    }
}

// Column 0 and the last column are neighbours on the Earth: across the
// edge a map changes no more than between any two neighbouring columns,
// whatever the centre. The texture's colour runs round the world smoothly.
// (Mollweide's ends are the ellipse's rim, antialiased against the margin:
// no seam to look at.)
TEST(Sizes, MapsAreSeamlessAcrossTheirEdges)
{
    const int tw = 720, th = 360;
    Image day = flat(tw, th, 0, 0, 0);
    for (int y = 0; y < th; y++)
        for (int x = 0; x < tw; x++) {
            const double lon = 2 * kPi * (x + 0.5) / tw;
            uint8_t *p = &day.rgb[(static_cast<size_t>(y) * tw + x) * 3];
            p[0] = static_cast<uint8_t>(std::lround(128 + 110 * std::sin(lon)));
            p[1] = static_cast<uint8_t>(std::lround(128 + 110 * std::cos(lon)));
            p[2] = static_cast<uint8_t>(std::lround(128 + 60 * std::sin(3 * lon)));
        }
    auto earth = earth_of(day, day);
    const double t = at("2024-03-20T12:00:00Z");
    for (double center : {0.0, 135.0, -150.0, 37.3, 180.0}) {
        for (int index : {0, 1, 3}) {
            const PictureDef pic = picture_def({index, 1920});
            Layout layout;
            std::string error;
            ASSERT_TRUE(build_sampled_layout(pic, earth, nullptr, true, center, &layout, &error)) << error;
            Image img;
            render_frame(layout, julian_day(t), &img);
            for (int y = 0; y < pic.height; y++) {
                int inner = 0;
                for (int x = 0; x + 1 < pic.width; x++)
                    for (int c = 0; c < 3; c++)
                        inner = std::max(inner, std::abs(pixel(img, x + 1, y)[c] - pixel(img, x, y)[c]));
                // Nor is there a seam inside, where the texture's own edge
                // now lies.
                ASSERT_LE(inner, 6) << pic.name << " centred on " << center << ", row " << y;
                for (int c = 0; c < 3; c++)
                    ASSERT_LE(std::abs(pixel(img, pic.width - 1, y)[c] - pixel(img, 0, y)[c]), inner + 1)
                        << pic.name << " centred on " << center << ", row " << y;
            }
        }
    }
}

// A map wider than its texture is interpolated, not made of blocks: on a
// checkerboard texture enlarged fifteen times, neighbouring pixels differ
// by about a fifteenth of the squares' contrast, never by all of it.
TEST(Sizes, EnlargedTexturesAreNotBlocky)
{
    const int tw = 256, th = 128;
    Image board = flat(tw, th, 0, 0, 0);
    for (int y = 0; y < th; y++)
        for (int x = 0; x < tw; x++)
            if ((x + y) % 2)
                std::memset(&board.rgb[(static_cast<size_t>(y) * tw + x) * 3], 255, 3);
    auto earth = earth_of(board, board);
    const PictureDef pic = picture_def({3, 3840});
    Layout layout;
    std::string error;
    ASSERT_TRUE(build_sampled_layout(pic, earth, nullptr, true, 0, &layout, &error)) << error;
    Image img;
    // Noon at the equinox on Greenwich: the middle rows are in full day.
    render_frame(layout, julian_day(at("2024-03-20T12:07:00Z")), &img);
    int largest = 0;
    for (int y = pic.height / 2 - 100; y < pic.height / 2 + 100; y++)
        for (int x = pic.width / 2 - 400; x < pic.width / 2 + 400; x++)
            largest = std::max({largest, std::abs(pixel(img, x + 1, y)[0] - pixel(img, x, y)[0]),
                                std::abs(pixel(img, x, y + 1)[0] - pixel(img, x, y)[0])});
    EXPECT_GT(largest, 5) << "the squares must show";
    EXPECT_LE(largest, 40) << "steps between neighbouring pixels";
}

TEST(Zones, LongitudeOfEachZone)
{
    struct Case {
        const char *zone;
        double lon;   // NaN: not placed
    } cases[] = {
        {"Australia/Sydney", 151 + 13 / 60.0},
        {"America/Los_Angeles", -(118 + 14 / 60.0 + 34 / 3600.0)},
        {"Europe/Berlin", 13 + 22 / 60.0},
        {"Asia/Tokyo", 139 + 44 / 60.0 + 41 / 3600.0},
        {"UTC", 0},
        {"Etc/UTC", 0},
        {"Etc/GMT+5", -75},
        {"Etc/GMT-10", 150},
        {"Etc/GMT+12", -180},
        {"Etc/GMT-14", -150},
        {"Mars/Olympus_Mons", NAN},
        {"", NAN},
        // Links in Debian's tzdata, kept by machines set up under the old
        // names: the place of the zone each names.
        {"Europe/Kyiv", 30 + 31 / 60.0},
        {"Europe/Kiev", 30 + 31 / 60.0},
        {"Asia/Calcutta", 88 + 22 / 60.0},
        {"US/Eastern", -(74 + 0 / 60.0 + 23 / 3600.0)},
        {"Japan", 139 + 44 / 60.0 + 41 / 3600.0},
        {"GMT+0", 0},
        // Offsets the database has no zone for.
        {"Etc/GMT+99", NAN},
        {"Etc/GMT-15", NAN},
        {"Etc/GMT+13", NAN},
        {"Etc/GMT+05", NAN},
        {"Etc/GMT+", NAN},
        {"../../../etc/passwd", NAN},
    };
    for (const Case &c : cases) {
        double lon = 999;
        std::string error;
        const bool ok = zone_longitude(c.zone, "/usr/share/zoneinfo", &lon, &error);
        ASSERT_EQ(ok, !std::isnan(c.lon)) << c.zone << ": " << error;
        if (ok)
            EXPECT_NEAR(lon, c.lon, 1e-6) << c.zone;
        else
            EXPECT_FALSE(error.empty()) << c.zone;
    }
}

// A zone database of the test's own (as TZDIR names one): links of every
// shape a tree has, a link only tzdata.zi tells of (a tree of hard links),
// and table rows whose longitude is no longitude.
class PrivateZoneTree : public testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir();
        tree = dir + "/tzdb";
        for (const char *sub : {"", "/Europe", "/US", "/Hard", "/Test"})
            ASSERT_EQ(mkdir((tree + sub).c_str(), 0755), 0) << sub;
        write(tree + "/zone1970.tab",
              "# comment\n"
              "UA\t+5026+03031\tEurope/Kyiv\tmost of Ukraine\n"
              "XX\t+0000+99959\tTest/Far\n"
              "XX\t+0000-18001\tTest/PastWest\n"
              "XX\t+0000+1800000\tTest/DateLine\n"
              "XX\t+0000+0760\tTest/SixtyMinutes\n");
        write(tree + "/tzdata.zi", "Z Europe/Kyiv 2:2:4 - KMT\nL Europe/Kyiv Hard/Linked\n");
        write(tree + "/Europe/Kyiv", "TZif");
        write(tree + "/Test/Far", "TZif");
        ASSERT_EQ(link((tree + "/Europe/Kyiv").c_str(), (tree + "/Hard/Linked").c_str()), 0);
        ASSERT_EQ(symlink("Kyiv", (tree + "/Europe/Kiev").c_str()), 0);
        ASSERT_EQ(symlink("../Europe/Kyiv", (tree + "/US/Relative").c_str()), 0);
        ASSERT_EQ(symlink((tree + "/Europe/Kyiv").c_str(), (tree + "/Absolute").c_str()), 0);
        ASSERT_EQ(symlink("Europe/Kiev", (tree + "/Chain").c_str()), 0);
        ASSERT_EQ(symlink("Loop2", (tree + "/Loop1").c_str()), 0);
        ASSERT_EQ(symlink("Loop1", (tree + "/Loop2").c_str()), 0);
        ASSERT_EQ(symlink("Test/Far", (tree + "/FarLink").c_str()), 0);
    }
    void TearDown() override { remove_tree(dir); }
    static void write(const std::string &path, const std::string &text)
    {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f) << path;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::string dir, tree;
};

TEST_F(PrivateZoneTree, LinksAreFollowedAndLongitudesBounded)
{
    const double kyiv = 30 + 31 / 60.0;
    struct Case {
        const char *zone;
        double lon;         // NaN: not placed
        const char *error;  // what the refusal says
    } cases[] = {
        {"Europe/Kyiv", kyiv, ""},
        {"Europe/Kiev", kyiv, ""},
        {"US/Relative", kyiv, ""},
        {"Absolute", kyiv, ""},
        {"Chain", kyiv, ""},
        {"Hard/Linked", kyiv, ""},
        {"Test/DateLine", 180, ""},
        {"Loop1", NAN, "gives no place for the zone 'Loop1'"},
        {"Test/Far", NAN, "zone1970.tab gives the zone 'Test/Far' no longitude within -180..180 ('+0000+99959')"},
        {"FarLink", NAN, "gives the zone 'Test/Far' no longitude within -180..180"},
        {"Test/PastWest", NAN, "no longitude within -180..180 ('+0000-18001')"},
        {"Test/SixtyMinutes", NAN, "no longitude within -180..180 ('+0000+0760')"},
    };
    for (const Case &c : cases) {
        double lon = 999;
        std::string error;
        const bool ok = zone_longitude(c.zone, tree, &lon, &error);
        ASSERT_EQ(ok, !std::isnan(c.lon)) << c.zone << ": " << error;
        if (ok)
            EXPECT_NEAR(lon, c.lon, 1e-6) << c.zone;
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << c.zone << ": " << error;
    }
}

// What a call to local_zone_longitude did, in a child process of its own
// so that a call that blocks or reads without end fails the case instead
// of hanging the tests or filling the memory.
struct Outcome {
    bool finished = false;
    bool ok = false;
    double lon = 0;
    std::string error;
};

Outcome bounded_call(const ZoneFiles &files)
{
    Outcome out;
    int fds[2];
    if (pipe(fds) != 0)
        return out;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        struct rlimit lim = {256UL << 20, 256UL << 20};
        setrlimit(RLIMIT_DATA, &lim);
        double lon = 0;
        std::string error;
        const bool ok = local_zone_longitude(files, &lon, &error);
        char line[64];
        std::snprintf(line, sizeof line, "%d %.9f ", ok ? 1 : 0, lon);
        const std::string text = line + error;
        if (write(fds[1], text.data(), text.size()) < 0)
            _exit(2);
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    pollfd p = {fds[0], POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[4096];
        const ssize_t k = read(fds[0], buf, sizeof buf);
        if (k <= 0) {
            out.finished = true;
            break;
        }
        text.append(buf, static_cast<size_t>(k));
    }
    close(fds[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // "OK LON ERROR", as the child wrote it.
    const size_t space = text.find(' ', 2);
    out.finished = out.finished && space != std::string::npos;
    if (out.finished) {
        out.ok = text[0] == '1';
        out.lon = std::strtod(text.c_str() + 2, nullptr);
        out.error = text.substr(space + 1);
    }
    return out;
}

// The system's zone as TZ, /etc/localtime and /etc/timezone give it (here
// files of the test's own in their place, into the private tree), and
// every shape of /etc/timezone that is no line of text refused at once
// with one reason.
TEST_F(PrivateZoneTree, LocalZoneFromItsFiles)
{
    const double kyiv = 30 + 31 / 60.0;
    const std::string link_to_kiev = dir + "/localtime-link", copy = dir + "/localtime-copy",
                      other = dir + "/other-copy", tzfile = dir + "/timezone";
    ASSERT_EQ(symlink((tree + "/Europe/Kiev").c_str(), link_to_kiev.c_str()), 0);
    write(copy, "TZif");
    write(other, "TZif");
    struct Case {
        const char *name;
        bool tz_set;
        std::string tz;
        std::string localtime;
        std::function<void()> make_timezone;
        double lon;             // NaN: refused
        const char *error;
    };
    const auto text = [&](std::string t) { return [&, t] { write(tzfile, t); }; };
    const auto huge = [&](std::string start) {
        return [&, start] {
            write(tzfile, start);
            ASSERT_EQ(truncate(tzfile.c_str(), 1L << 30), 0);
        };
    };
    const auto none = [] {};
    const Case cases[] = {
        {"TZ names a zone", true, "Europe/Kiev", copy, none, kyiv, ""},
        {"TZ set and empty", true, "", link_to_kiev, none, kyiv, ""},
        {"TZ names a link into the tree", true, ":" + link_to_kiev, copy, none, kyiv, ""},
        {"TZ names a file in the tree", true, tree + "/Europe/Kiev", copy, none, kyiv, ""},
        {"TZ names the system's file, a copy", true, ":" + copy, copy, text("Europe/Kiev\n"), kyiv, ""},
        {"TZ names a copy elsewhere", true, ":" + other, copy, text("Europe/Kiev\n"), NAN,
         "which is not in the time zone database"},
        {"/etc/localtime links into the tree", false, "", link_to_kiev, none, kyiv, ""},
        {"/etc/localtime a copy, /etc/timezone names it", false, "", copy, text("Europe/Kiev\n"), kyiv, ""},
        {"a line with spaces and CR", false, "", copy, text("  Europe/Kiev\r\n"), kyiv, ""},
        {"no line end", false, "", copy, text("Europe/Kiev"), kyiv, ""},
        {"no /etc/timezone", false, "", copy, none, NAN, "the system's time zone is not set"},
        {"empty /etc/timezone", false, "", copy, text(""), NAN, "the system's time zone is not set"},
        {"FIFO", false, "", copy, [&] { ASSERT_EQ(mkfifo(tzfile.c_str(), 0600), 0); }, NAN,
         "timezone is not a regular file"},
        {"link to /dev/zero", false, "", copy, [&] { ASSERT_EQ(symlink("/dev/zero", tzfile.c_str()), 0); }, NAN,
         "timezone is not a regular file"},
        {"directory", false, "", copy, [&] { ASSERT_EQ(mkdir(tzfile.c_str(), 0700), 0); }, NAN,
         "timezone is not a regular file"},
        {"huge file, a name first", false, "", copy, huge("Europe/Kiev\n"), kyiv, ""},
        {"huge file without a line end", false, "", copy, huge(""), NAN,
         "timezone's first line is longer than 255 bytes"},
        {"a first line longer than any name", false, "", copy, text(std::string(300, 'x') + "\n"), NAN,
         "timezone's first line is longer than 255 bytes"},
        {"a control byte", false, "", copy, text("Europe/Kiev\x01\n"), NAN, "timezone does not hold a zone name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(tzfile);
        c.make_timezone();
        ZoneFiles files;
        files.tz_set = c.tz_set;
        files.tz = c.tz;
        files.localtime = c.localtime;
        files.timezone = tzfile;
        files.zoneinfo = tree;
        const Outcome got = bounded_call(files);
        ASSERT_TRUE(got.finished) << "blocked or read without end";
        ASSERT_EQ(got.ok, !std::isnan(c.lon)) << got.error;
        if (got.ok)
            EXPECT_NEAR(got.lon, c.lon, 1e-6);
        else
            EXPECT_NE(got.error.find(c.error), std::string::npos) << got.error;
    }
}

// A map narrower than its texture averages the texels each pixel covers: a
// texture of one-texel stripes, black and white, comes out grey between a
// third and two thirds of white (a box about three texels wide), where
// sampling points would show pure black and white. Looked at in full
// night, where a pixel is the night map as it is. Mollweide's rows, which
// squeeze the world more towards the poles, too.
TEST(Sizes, NarrowMapsAverageTheirTexture)
{
    const int tw = 4096, th = 2048;
    Image stripes = flat(tw, th, 0, 0, 0);
    for (int y = 0; y < th; y++)
        for (int x = 1; x < tw; x += 2)
            std::memset(&stripes.rgb[(static_cast<size_t>(y) * tw + x) * 3], 255, 3);
    auto earth = earth_of(flat(tw, th, 0, 0, 0), stripes);
    const double t = at("2024-03-20T12:07:00Z");
    double slat, slon;
    noaa_subsolar(t, &slat, &slon);
    for (int index : {0, 2, 3}) {
        const PictureDef pic = picture_def({index, 1366});
        Layout layout;
        std::string error;
        ASSERT_TRUE(build_sampled_layout(pic, earth, nullptr, true, 37.3, &layout, &error)) << error;
        Image img;
        render_frame(layout, julian_day(t), &img);
        long n = 0;
        double sum = 0;
        for (int y = 0; y < pic.height; y += 3)
            for (int x = 0; x < pic.width; x++) {
                double lat, lon;
                if (!place_of(layout, x, y, &lat, &lon))
                    continue;
                const double h = deg(std::asin(std::sin(lat) * std::sin(rad(slat))
                                               + std::cos(lat) * std::cos(rad(slat)) * std::cos(lon - rad(slon))));
                if (h > -14)
                    continue;
                const int v = pixel(img, x, y)[0];
                ASSERT_GE(v, 80) << pic.name << " pixel " << x << "," << y;
                ASSERT_LE(v, 175) << pic.name << " pixel " << x << "," << y;
                sum += v;
                n++;
            }
        ASSERT_GT(n, 10000) << pic.name;
        EXPECT_NEAR(sum / n, 127.5, 4) << pic.name;
    }
}

// The loops written for AVX2 processors (maps wider than their texture
// blending columns eight bytes at a time, Mollweide's rows, the globe and
// the moon eight pixels at a time) draw the very bytes the plain loops draw, at every
// centre, across the texture's edge included, enlarged and shrunk; and so
// do they under a sky of noise, where the Earth pictures are mixed with
// clouds.
TEST(Sizes, Avx2LoopsDrawWhatThePlainLoopsDraw)
{
#if defined(__x86_64__)
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no AVX2 here: there are only the plain loops to draw with";
#else
    GTEST_SKIP() << "the AVX2 loops are built for x86-64 only";
#endif
    auto earth = earth_of(noise(1000, 500, 1), noise(1000, 500, 2));
    auto moon = std::make_shared<MoonSource>();
    moon->levels.push_back(noise(1000, 500, 3));
    const double t = at("2024-03-20T12:00:00Z");
    auto sky = std::make_shared<CloudMap>();
    const Image sky_noise = noise(700, 350, 4);
    sky->width = 700;
    sky->height = 350;
    sky->cover.assign(sky_noise.rgb.begin(), sky_noise.rgb.begin() + 700 * 350);
    sky->time = t;
    int unwindowed = 0;
    for (bool cloudy : {false, true}) {
        publish_cloud_map(cloudy ? sky : nullptr);
        for (int index : {0, 1, 2, 3, 4, 5})
            for (int width : {1024, 1920, 3840})
                for (double center : {0.0, 135.0, -150.0, 37.3}) {
                    // Under clouds, the sizes at which the Earth pictures
                    // are enlarged and shrunk.
                    if (cloudy && (index == 5 || width == 3840))
                        continue;
                    const PictureDef pic = picture_def({index, width});
                    Layout layout;
                    std::string error;
                    ASSERT_TRUE(build_sampled_layout(pic, earth, moon, true, center, &layout, &error)) << error;
                    for (uint32_t start : layout.chunk_start)
                        unwindowed += start == Layout::kNoWindow;
                    Image fast, plain;
                    allow_avx2_loops(true);
                    render_frame(layout, julian_day(t), &fast);
                    allow_avx2_loops(false);
                    render_frame(layout, julian_day(t), &plain);
                    allow_avx2_loops(true);
                    EXPECT_TRUE(fast.rgb == plain.rgb) << pic.name << " at " << width << " centred on " << center
                                                       << (cloudy ? ", under clouds" : "");
                }
    }
    publish_cloud_map(nullptr);
    EXPECT_GT(unwindowed, 0) << "some chunk of columns must straddle the texture's edge";
}

// The server's way of drawing (a few bands ahead of the encoder, in a
// ring) makes the very file that drawing the whole picture first makes, at
// heights that do not end on a band.
TEST(Sizes, BandsInARingMakeTheSameFile)
{
    auto earth = earth_of(flat(300, 150, 40, 90, 160), flat(300, 150, 8, 10, 30));
    auto moon = std::make_shared<MoonSource>();
    moon->levels.push_back(flat(300, 150, 180, 180, 180));
    const double jd = julian_day(at("2024-12-21T09:21:00Z"));
    for (int index = 0; index < 6; index++) {
        const PictureDef pic = picture_def({index, index == 5 ? 900 : 1366});
        ASSERT_NE(pic.height % 16, 0) << pic.name;
        Layout layout;
        std::string error;
        ASSERT_TRUE(build_sampled_layout(pic, earth, moon, true, -150, &layout, &error)) << error;
        Image whole;
        std::vector<uint8_t> a, b;
        ASSERT_TRUE(render_jpeg(layout, jd, 85, &whole, &a, &error)) << error;
        ASSERT_TRUE(render_jpeg_banded(layout, jd, 85, &b, &error)) << error;
        EXPECT_TRUE(a == b) << pic.name;
    }
}
