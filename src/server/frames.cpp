#include "frames.h"

#include "astro.h"
#include "encode.h"
#include "render.h"

#include <cstdio>
#include <thread>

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

// Builds the listed pictures on two workers, each taking every other one.
static void build_on_two_threads(const std::vector<PictureDef> &defs, const std::vector<size_t> &which,
                                 const Textures &tex, std::vector<Layout> *out,
                                 std::vector<std::string> *errors, std::vector<char> *ok)
{
    auto work = [&](size_t first) {
        for (size_t k = first; k < which.size(); k += 2) {
            size_t i = which[k];
            (*ok)[i] = build_layout(defs[i], tex, &(*out)[i], &(*errors)[i]);
        }
    };
    std::thread other(work, 1);
    work(0);
    other.join();
}

bool prepare_layouts(const std::vector<PictureDef> &defs, Textures *tex,
                     std::vector<Layout> *out, std::string *error)
{
    out->assign(defs.size(), Layout{});
    std::vector<size_t> maps, others;
    for (size_t i = 0; i < defs.size(); i++)
        (defs[i].kind == PictureKind::map ? maps : others).push_back(i);
    if (!maps.empty())
        shrink_for_maps(tex, defs[maps.front()].width);
    std::vector<std::string> errors(defs.size());
    std::vector<char> ok(defs.size(), 0);
    // The globe and the moon need the full-size textures, the maps only
    // their shrunk copies: build those two first and let the large ones go
    // before the maps are built, which keeps start-up's peak memory down.
    build_on_two_threads(defs, others, *tex, out, &errors, &ok);
    tex->day = LinearImage{};
    tex->night = LinearImage{};
    tex->moon = LinearImage{};
    build_on_two_threads(defs, maps, *tex, out, &errors, &ok);
    for (size_t i = 0; i < defs.size(); i++) {
        if (!ok[i]) {
            *error = errors[i];
            return false;
        }
    }
    return true;
}

bool render_picture(const Layout &layout, double instant, EncodedPicture *out, std::string *error)
{
    Image frame;
    render_frame(layout, julian_day(instant), &frame);
    out->path = layout.pic.path;
    if (!encode_jpeg(frame, kJpegQuality, &out->jpeg, error))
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
