#include "server_support.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <memory>

double at(const std::string &iso)
{
    double t = 0;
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
            if (p != std::string::npos)
                *port = std::atoi(log.c_str() + p + 17);
            return *port != 0;
        },
        30, 100);
    return pid;
}
