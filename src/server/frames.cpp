#include "frames.h"

#include "astro.h"
#include "encode.h"
#include "render.h"

#include <cstdio>

namespace lumara {

void publish_frames(FrameStore *store, std::shared_ptr<const FrameSet> frames)
{
    std::shared_ptr<const FrameSet> old;
    {
        std::lock_guard<std::mutex> g(store->lock);
        old = std::move(store->current);
        store->current = std::move(frames);
    }
    // The old set is released here, outside the lock, if no reader holds it.
}

std::shared_ptr<const FrameSet> current_frames(FrameStore *store)
{
    std::lock_guard<std::mutex> g(store->lock);
    return store->current;
}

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

bool prepare_layouts(const std::vector<PictureDef> &defs, Textures *tex,
                     std::vector<Layout> *out, std::string *error)
{
    return build_layouts(defs, tex, out, error);
}

bool render_frame_set(const std::vector<Layout> &layouts, double instant, FrameSet *out,
                      std::string *error)
{
    out->instant = instant;
    out->modified = time(nullptr);
    out->pictures.clear();
    double jd = julian_day(instant);
    Image frame;
    for (const Layout &layout : layouts) {
        EncodedPicture pic;
        pic.path = layout.pic.path;
        render_frame(layout, jd, &frame);
        if (!encode_jpeg(frame, kJpegQuality, &pic.jpeg, error))
            return false;
        pic.etag = etag_of(pic.jpeg);
        out->pictures.push_back(std::move(pic));
    }
    return true;
}

} // namespace lumara
