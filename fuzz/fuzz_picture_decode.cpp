// The picture decoder on any bytes: lumara-check-picture's verdict and the
// desktop's, whatever part of the picture it draws at whatever size, must
// be the same, and nothing may trip the sanitizers.
#include "picture_decode.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Parts and sizes the desktop asks for: the whole picture made small
// (zoom, scaled), its middle at its own size (centred), its top-left
// corner (tiled) and a single pixel.
const PlanRegion kPlans[] = {
    [](int w, int h, PictureRegion *r) { *r = {0, 0, w, h, std::min(w, 320), std::min(h, 200)}; },
    [](int w, int h, PictureRegion *r) {
        int cw = std::min(w, 320), ch = std::min(h, 200);
        *r = {(w - cw) / 2, (h - ch) / 2, cw, ch, cw, ch};
    },
    [](int w, int h, PictureRegion *r) { *r = {0, 0, std::min(w, 320), std::min(h, 200), 320, 200}; },
    [](int w, int h, PictureRegion *r) { *r = {w / 3, h / 3, 1, 1, 1, 1}; },
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A regular file, as both programs require, without touching the disk.
    int fd = memfd_create("picture", MFD_CLOEXEC);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
        std::abort();
    lseek(fd, 0, SEEK_SET);
    std::string check_reason;
    const bool passes = picture_is_acceptable(fd, &check_reason);
    for (const PlanRegion &plan : kPlans) {
        lseek(fd, 0, SEEK_SET);
        PicturePixels pixels;
        std::string reason;
        const bool drawn = decode_picture(fd, plan, &pixels, &reason);
        if (drawn != passes) {
            std::fprintf(stderr, "the check %s it (%s), the drawing %s it (%s)\n", passes ? "passes" : "refuses",
                         check_reason.c_str(), drawn ? "draws" : "refuses", reason.c_str());
            std::abort();
        }
        const PictureRegion &r = pixels.region;
        if (drawn && pixels.pixels.size() != static_cast<size_t>(r.out_width) * r.out_height * pixels.channels)
            std::abort();
    }
    close(fd);
    return 0;
}
