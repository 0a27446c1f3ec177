/*
 * Builds inputs for the server's tests and checks what comes back: synthetic pictures, texture
 * sources and times on one side, JPEG decoding and a running server process on the other. Pictures
 * are packed RGB, three bytes a pixel with no row padding, and the decoder fills the same layout,
 * so the two can be compared directly. A server's port is learnt by polling its log.
 */
#include "server_support.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <memory>

lumara::Image flat(int w, int h, uint8_t r, uint8_t g, uint8_t b)
{
    lumara::Image img;
    img.width = w;
    img.height = h;
    img.rgb.resize(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < img.rgb.size(); i += 3) {
        img.rgb[i] = r;
        img.rgb[i + 1] = g;
        img.rgb[i + 2] = b;
    }
    return img;
}

lumara::Image noise(int w, int h, unsigned seed)
{
    lumara::Image img = flat(w, h, 0, 0, 0);
    for (size_t i = 0; i < img.rgb.size(); i++) {
        // Unsigned arithmetic wraps, so a seed gives the same bytes on each run. Seed 1 becomes
        // 1103527590, whose bits 16 to 23 give 198.
        seed = seed * 1103515245u + 12345u;
        img.rgb[i] = static_cast<uint8_t>(seed >> 16);
    }
    return img;
}

std::shared_ptr<const lumara::EarthSource> earth_of(lumara::Image day, lumara::Image night)
{
    auto src = std::make_shared<lumara::EarthSource>();
    src->day.push_back(std::move(day));
    src->night.push_back(std::move(night));
    return src;
}

double at(const std::string &iso)
{
    double t = 0;
    // EXPECT_TRUE records a failure without stopping the test, so the caller still gets a value.
    EXPECT_TRUE(lumara::parse_iso8601(iso, &t)) << iso;
    return t;
}

bool decode_jpeg(const std::vector<unsigned char> &data, lumara::Image *out)
{
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    int w, h, ss, cs;
    if (!tj || data.empty()
        || tjDecompressHeader3(tj.get(), data.data(), data.size(), &w, &h, &ss, &cs) != 0)
        return false;
    out->width = w;
    out->height = h;
    // The header's size must be known before the buffer can be allocated.
    out->rgb.assign(static_cast<size_t>(w) * h * 3, 0);
    // Any warning (a truncated stream) counts as a failure here.
    return tjDecompress2(tj.get(), data.data(), data.size(), out->rgb.data(), w, 0, h, TJPF_RGB, 0) == 0;
}

pid_t start_server(const std::string &dir, std::vector<std::string> args, int *port, unsigned long max_files)
{
    args.insert(args.begin(), {LUMARA_SERVER_BIN, "--port", "0"});
    lumara_test::SpawnOptions options;
    options.out_path = dir + "/log";
    options.err_path = "";
    options.own_group = false;
    options.max_files = max_files;
    pid_t pid = lumara_test::spawn(args, options);
    *port = 0;
    if (pid <= 0)
        return pid;
    // Ready once it says where it serves.
    lumara_test::wait_until(
        [&] {
            std::string log = read_file(dir + "/log");
            size_t p = log.find("http://127.0.0.1:");
            // The prefix is 17 characters long; atoi stops at the first non-digit after the port.
            if (p != std::string::npos)
                *port = std::atoi(log.c_str() + p + 17);
            return *port != 0;
        },
        30, 100);
    // A timeout still returns the live pid, with port 0.
    return pid;
}
