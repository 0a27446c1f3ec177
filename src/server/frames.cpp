#include "frames.h"

#include "astro.h"
#include "encode.h"
#include "render.h"

#include <cstdio>
#include <thread>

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

bool prepare_layouts(const std::vector<PictureSpec> &specs, Textures *tex,
                     std::vector<Layout> *out, std::string *error)
{
    out->assign(specs.size(), Layout{});
    for (const PictureSpec &spec : specs) {
        if (spec.kind == PictureKind::map) {
            shrink_for_maps(tex, spec.width);
            break;
        }
    }
    std::vector<std::string> errors(specs.size());
    std::vector<char> ok(specs.size(), 0);
    // Two workers, each taking every other picture: start-up work is the
    // bulk of a one-shot run.
    auto work = [&](size_t first) {
        for (size_t i = first; i < specs.size(); i += 2)
            ok[i] = build_layout(specs[i], *tex, &(*out)[i], &errors[i]);
    };
    std::thread other(work, 1);
    work(0);
    other.join();
    for (size_t i = 0; i < specs.size(); i++) {
        if (!ok[i]) {
            *error = errors[i];
            return false;
        }
    }
    return true;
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
        pic.path = layout.spec.path;
        render_frame(layout, jd, &frame);
        if (!encode_jpeg(frame, kJpegQuality, &pic.jpeg, error))
            return false;
        pic.etag = etag_of(pic.jpeg);
        out->pictures.push_back(std::move(pic));
    }
    return true;
}

} // namespace lumara
