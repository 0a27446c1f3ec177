#include "frames.h"

#include "astro.h"
#include "encode.h"
#include "render.h"

#include <cstdio>

namespace lumara {

const EncodedPicture *find_picture(const FrameSet &frames, const std::string &path)
{
    for (const EncodedPicture &p : frames.pictures)
        if (p.path == path)
            return &p;
    return nullptr;
}

static std::string etag_of(const std::vector<uint8_t> &data)
{
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : data) {
        h ^= b;
        h *= 1099511628211ull;
    }
    char buf[24];
    std::snprintf(buf, sizeof buf, "\"%016llx\"", static_cast<unsigned long long>(h));
    return buf;
}

bool render_picture(const Layout &layout, double instant, EncodedPicture *out, std::string *error)
{
    out->path = layout.pic.path;
    if (!render_jpeg_banded(layout, julian_day(instant), kJpegQuality, &out->jpeg, error))
        return false;
    out->etag = etag_of(out->jpeg);
    return true;
}

bool render_frame_set(const std::vector<Layout> &layouts, double instant, FrameSet *out,
                      std::string *error)
{
    out->instant = instant;
    out->modified = time(nullptr);
    out->pictures.clear();
    for (const Layout &layout : layouts) {
        EncodedPicture pic;
        if (!render_picture(layout, instant, &pic, error))
            return false;
        out->pictures.push_back(std::move(pic));
    }
    return true;
}

} // namespace lumara
