// Times one frame of each picture the way the server makes it (drawn on both
// cores while the encoder follows band by band) against encoding an already
// rendered frame of the same size, and prints tab-separated results for
// bench/run.sh.
#include "astro.h"
#include "cloud_worker.h"
#include "encode.h"
#include "frames.h"
#include "options.h"
#include "render.h"
#include "sizes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/resource.h>

using namespace lumara;
using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Resident memory now, from /proc: what a running server keeps.
static long current_rss_kib()
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

static long peak_rss_kib()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// The stock textures decoded for pictures up to width wide.
static bool load_sources(int width, std::shared_ptr<const EarthSource> *earth, std::shared_ptr<const MoonSource> *moon)
{
    Options opt;
    Textures tex;
    std::string error;
    if (load_textures(opt.day_map, opt.night_map, opt.moon_map, &tex, &error)
        && build_earth_source(tex, width, 2048, earth, &error) && build_moon_source(tex, width, 2048, moon, &error))
        return true;
    std::fprintf(stderr, "lumara-bench: %s\n", error.c_str());
    return false;
}

// Pictures at screen sizes, drawn from the decoded textures: each picture
// at 3840 and 7680 wide (the moon 2160 and 4320), centred on 135 E, timed
// as the server makes them against encoding the same frame alone.
static int sized(int runs, const char *only)
{
    std::string error;
    std::shared_ptr<const EarthSource> earth;
    std::shared_ptr<const MoonSource> moon;
    if (!load_sources(7680, &earth, &moon))
        return 1;
    double instant = 0;
    parse_iso8601("2024-03-20T12:00:00Z", &instant);
    for (int big = 0; big < 2; big++)
        for (int i = 0; i < static_cast<int>(standard_pictures().size()); i++) {
            if (only && std::strcmp(only, standard_pictures()[i].name) != 0)
                continue;
            const bool is_moon = standard_pictures()[i].kind == PictureKind::moon;
            const int width = is_moon ? (big ? 4320 : 2160) : (big ? 7680 : 3840);
            Layout layout;
            if (!build_sampled_layout(picture_def({i, width}), earth, moon, true, 135, &layout, &error)) {
                std::fprintf(stderr, "lumara-bench: %s\n", error.c_str());
                return 1;
            }
            std::vector<double> full, encode_only, ratio;
            const int n = big ? std::max(1, runs / 2) : runs;
            for (int r = 0; r < n; r++) {
                const double jd = julian_day(instant + r * 300.0);
                std::vector<uint8_t> jpeg;
                auto a = Clock::now();
                if (!render_jpeg_banded(layout, jd, kJpegQuality, &jpeg, &error))
                    return 1;
                full.push_back(ms_since(a));
                Image frame;
                render_frame(layout, jd, &frame);
                a = Clock::now();
                if (!encode_jpeg(frame, kJpegQuality, &jpeg, &error))
                    return 1;
                encode_only.push_back(ms_since(a));
                ratio.push_back(full.back() / encode_only.back());
            }
            std::printf("sized\t%s\t%d\t%d\t%.1f\t%.1f\t%.3f\n", layout.pic.name, layout.pic.width,
                        layout.pic.height, median(full), median(encode_only), median(ratio));
            std::fflush(stdout);
        }
    return 0;
}

static int write_file(const char *dst, const std::vector<uint8_t> &bytes)
{
    FILE *f = std::fopen(dst, "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "lumara-bench: cannot write %s\n", dst);
        return 1;
    }
    return 0;
}

// Writes SRC enlarged FACTOR times each way as a JPEG, made a band of rows
// at a time (a 21600 px map whole would take 700 MiB): the large user
// textures of the benchmark.
static int upscale(const char *src, const char *dst, int factor)
{
    Image img;
    std::string error;
    if (!load_jpeg_file(src, &img, &error)) {
        std::fprintf(stderr, "lumara-bench: %s\n", error.c_str());
        return 1;
    }
    const int w = img.width * factor, h = img.height * factor;
    std::vector<uint8_t> band(static_cast<size_t>(w) * 3 * 16), jpeg;
    auto rows = [&](int y, int n) {
        for (int r = 0; r < n; r++) {
            const float sy = std::min(std::max((y + r + 0.5f) / factor - 0.5f, 0.0f), img.height - 1.0f);
            const int y0 = static_cast<int>(sy), y1 = std::min(y0 + 1, img.height - 1);
            const float fy = sy - y0;
            for (int x = 0; x < w; x++) {
                const float sx = std::min(std::max((x + 0.5f) / factor - 0.5f, 0.0f), img.width - 1.0f);
                const int x0 = static_cast<int>(sx), x1 = std::min(x0 + 1, img.width - 1);
                const float fx = sx - x0;
                for (int c = 0; c < 3; c++) {
                    auto at = [&](int yy, int xx) { return img.rgb[(static_cast<size_t>(yy) * img.width + xx) * 3 + c]; };
                    const float v = (at(y0, x0) * (1 - fx) + at(y0, x1) * fx) * (1 - fy)
                                    + (at(y1, x0) * (1 - fx) + at(y1, x1) * fx) * fy;
                    band[(static_cast<size_t>(r) * w + x) * 3 + c] = static_cast<uint8_t>(v + 0.5f);
                }
            }
        }
        return band.data();
    };
    if (!encode_jpeg_bands(w, h, 90, rows, &jpeg, &error)) {
        std::fprintf(stderr, "lumara-bench: %s\n", error.c_str());
        return 1;
    }
    return write_file(dst, jpeg);
}

// Cloud at pixel (x, y) of a map width wide: partly cloudy in swirls of
// every thickness, so that the drawing meets clear sky, thin and thick
// cloud in the proportions of a real map.
static uint8_t swirl_at(int x, int y, int width)
{
    const double u = x * 6.2831853 / width, v = y * 3.1415927 / (width / 2);
    const double s = std::sin(5 * u + 3 * std::sin(4 * v)) * std::sin(7 * v + std::cos(3 * u))
                     + 0.5 * std::sin(23 * u - 17 * v);
    return static_cast<uint8_t>(std::clamp(128 + 110 * s, 0.0, 255.0));
}

// A lattice value from 0 to 1 at (i, j) of octave o, the same every run.
static double lattice(uint32_t i, uint32_t j, uint32_t o)
{
    uint32_t h = i * 0x8da6b343u ^ j * 0xd8163841u ^ o * 0xcb1ab31fu;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return (h & 0xffffff) / double(0xffffff);
}

// Cloud at pixel (x, y) of a map width wide that looks like weather:
// fractal noise, seamless across the date line, thickened along the
// tropics' rain belt and the storm tracks near 55 degrees and thinned over
// the subtropical highs near 25.
static uint8_t weather_at(int x, int y, int width)
{
    const int height = width / 2;
    double n = 0, total = 0, amplitude = 0.5;
    for (uint32_t o = 0; o < 8; o++, total += amplitude, amplitude *= 0.62) {
        const uint32_t cells = 10u << o;  // around the world
        // Stretched east-west, as the winds draw weather out.
        const double u = (x + 0.5) * cells / width, v = (y + 0.5) * cells * 1.8 / width;
        const uint32_t i = static_cast<uint32_t>(u), j = static_cast<uint32_t>(v);
        double fu = u - i, fv = v - j;
        fu = fu * fu * (3 - 2 * fu);
        fv = fv * fv * (3 - 2 * fv);
        const uint32_t i1 = (i + 1) % cells;
        const double top = lattice(i, j, o) * (1 - fu) + lattice(i1, j, o) * fu;
        const double bottom = lattice(i, j + 1, o) * (1 - fu) + lattice(i1, j + 1, o) * fu;
        n += amplitude * (top * (1 - fv) + bottom * fv);
    }
    const double lat = 90 - 180 * (y + 0.5) / height, a = std::fabs(lat);
    const double belt = 0.30 * std::exp(-std::pow(lat / 8, 2)) + 0.32 * std::exp(-std::pow((a - 55) / 12, 2))
                        - 0.30 * std::exp(-std::pow((a - 25) / 9, 2));
    return static_cast<uint8_t>(std::clamp((n / total - 0.5) * 2.6 + 0.3 + belt, 0.0, 1.0) * 255 + 0.5);
}

// A swirled cloud map as large as any source's after decoding.
static std::shared_ptr<const CloudMap> swirled_clouds(double time)
{
    auto map = std::make_shared<CloudMap>();
    map->width = kCloudMapMaxWidth;
    map->height = kCloudMapMaxWidth / 2;
    map->time = time;
    map->cover.resize(static_cast<size_t>(map->width) * map->height);
    for (int y = 0; y < map->height; y++)
        for (int x = 0; x < map->width; x++)
            map->cover[static_cast<size_t>(y) * map->width + x] = swirl_at(x, y, map->width);
    return map;
}

// Writes a cloud map WIDTH wide as a grey JPEG, a band of rows at a time,
// as a source would serve it: the swirled map of the one-shot and memory
// benchmarks, or the weather-like one of the README's picture.
static int write_cloud_map(int width, const char *dst, uint8_t (*cloud_at)(int, int, int))
{
    const int w = width, h = width / 2;
    std::vector<uint8_t> band(static_cast<size_t>(w) * 3 * 16), jpeg;
    auto rows = [&](int y, int n) {
        for (int r = 0; r < n; r++)
            for (int x = 0; x < w; x++)
                std::fill_n(&band[(static_cast<size_t>(r) * w + x) * 3], 3, cloud_at(x, y + r, w));
        return band.data();
    };
    std::string error;
    if (w < 2 || !encode_jpeg_bands(w, h, 90, rows, &jpeg, &error)) {
        std::fprintf(stderr, "lumara-bench: %s\n", w < 2 ? "width too small" : error.c_str());
        return 1;
    }
    return write_file(dst, jpeg);
}

// Each Earth picture at 1600 and 3840 wide, centred on 135 E, as the
// server makes it, under that map and without clouds, back to back.
static int clouds(int runs)
{
    std::string error;
    std::shared_ptr<const EarthSource> earth;
    std::shared_ptr<const MoonSource> moon;
    if (!load_sources(3840, &earth, &moon))
        return 1;
    double instant = 0;
    parse_iso8601("2024-03-20T12:00:00Z", &instant);
    const std::shared_ptr<const CloudMap> sky = swirled_clouds(instant);
    for (int width : {1600, 3840})
        for (int i = 0; i < static_cast<int>(standard_pictures().size()); i++) {
            if (standard_pictures()[i].kind == PictureKind::moon)
                continue;
            Layout layout;
            if (!build_sampled_layout(picture_def({i, width}), earth, moon, true, 135, &layout, &error)) {
                std::fprintf(stderr, "lumara-bench: %s\n", error.c_str());
                return 1;
            }
            std::vector<double> clear, cloudy, ratio;
            for (int r = 0; r < runs; r++) {
                const double jd = julian_day(instant + r * 300.0);
                std::vector<uint8_t> jpeg;
                publish_cloud_map(nullptr);
                auto a = Clock::now();
                if (!render_jpeg_banded(layout, jd, kJpegQuality, &jpeg, &error))
                    return 1;
                clear.push_back(ms_since(a));
                publish_cloud_map(sky);
                a = Clock::now();
                if (!render_jpeg_banded(layout, jd, kJpegQuality, &jpeg, &error))
                    return 1;
                cloudy.push_back(ms_since(a));
                ratio.push_back(cloudy.back() / clear.back());
            }
            publish_cloud_map(nullptr);
            std::printf("clouds\t%s\t%d\t%d\t%.1f\t%.1f\t%.3f\n", layout.pic.name, layout.pic.width,
                        layout.pic.height, median(clear), median(cloudy), median(ratio));
            std::fflush(stdout);
        }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "upscale") == 0)
        return upscale(argv[2], argv[3], std::atoi(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "swirl") == 0)
        return write_cloud_map(std::atoi(argv[2]), argv[3], swirl_at);
    if (argc == 4 && std::strcmp(argv[1], "weather") == 0)
        return write_cloud_map(std::atoi(argv[2]), argv[3], weather_at);
    // The allocator set up as lumara-server's main sets it, so that frames
    // are timed as they are served.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    if (argc > 1 && std::strcmp(argv[1], "clouds") == 0)
        return clouds(argc > 2 ? std::atoi(argv[2]) : 9);
    if (argc > 1 && std::strcmp(argv[1], "sized") == 0)
        return sized(argc > 2 ? std::atoi(argv[2]) : 5, argc > 3 ? argv[3] : nullptr);
    int runs = argc > 1 ? std::atoi(argv[1]) : 41;
    if (runs < 1) {
        std::fprintf(stderr, "lumara-bench: runs must be positive\n");
        return 1;
    }
    Options opt;
    Textures tex;
    std::string error;
    auto t0 = Clock::now();
    if (!load_textures(opt.day_map, opt.night_map, opt.moon_map, &tex, &error)) {
        std::fprintf(stderr, "lumara-bench: %s\n", error.c_str());
        return 1;
    }
    double load_ms = ms_since(t0);
    std::vector<Layout> layouts;
    t0 = Clock::now();
    if (!build_layouts(standard_pictures(), tex, &layouts, &error)) {
        std::fprintf(stderr, "lumara-bench: %s\n", error.c_str());
        return 1;
    }
    double layout_ms = ms_since(t0);
    tex = Textures{};
    std::printf("startup\t%.1f\t%.1f\n", load_ms, layout_ms);

    double instant = 0;
    parse_iso8601("2024-03-20T12:00:00Z", &instant);
    // An optional second argument picks one picture, for profiling.
    const char *only = argc > 2 ? argv[2] : nullptr;
    for (const Layout &layout : layouts) {
        if (only && std::strcmp(only, layout.pic.name) != 0)
            continue;
        std::vector<double> full, encode_only, render_only, ratio;
        Image frame;
        std::vector<uint8_t> jpeg;
        size_t bytes = 0;
        for (int i = 0; i < runs; i++) {
            // A different instant each run, as the server would see.
            double jd = julian_day(instant + i * 300.0);
            auto a = Clock::now();
            if (!render_jpeg(layout, jd, kJpegQuality, &frame, &jpeg, &error)) {
                std::fprintf(stderr, "lumara-bench: %s\n", error.c_str());
                return 1;
            }
            full.push_back(ms_since(a));
            bytes = jpeg.size();
            a = Clock::now();
            if (!encode_jpeg(frame, kJpegQuality, &jpeg, &error))
                return 1;
            encode_only.push_back(ms_since(a));
            // The two are timed back to back, so a slow spell of a shared
            // machine hits both: their ratio per run is steadier than the
            // ratio of the two medians.
            ratio.push_back(full.back() / encode_only.back());
            a = Clock::now();
            render_frame(layout, jd, &frame);
            render_only.push_back(ms_since(a));
        }
        std::printf("picture\t%s\t%d\t%d\t%.2f\t%.2f\t%zu\t%.2f\t%.3f\n", layout.pic.name, layout.pic.width,
                    layout.pic.height, median(full), median(encode_only), bytes, median(render_only),
                    median(ratio));
    }
    std::printf("rss\t%ld\t%ld\n", peak_rss_kib(), current_rss_kib());
    return 0;
}
