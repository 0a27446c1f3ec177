/*
 * Renders layouts to JPEG for one instant and tags each result, singly or as a set that can be
 * searched by path.
 */
#include "frames.h"

#include "astro.h"
#include "encode.h"
#include "render.h"
#include "validators.h"

namespace lumara {

const EncodedPicture *find_picture(const FrameSet &frames, const std::string &path)
{
    // The result points into frames.pictures, so it holds only until that vector changes.
    for (const EncodedPicture &p : frames.pictures)
        if (p.path == path)
            return &p;
    return nullptr;
}

bool render_picture(const Layout &layout, double instant, EncodedPicture *out, std::string *error)
{
    out->path = layout.pic.path;
    if (!render_jpeg_banded(layout, julian_day(instant), kJpegQuality, &out->jpeg, error))
        return false;
    // The tag is made from the encoded bytes, so it has to wait for them.
    out->etag = entity_tag(out->jpeg);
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
        // A failure ends the set here, with the pictures made so far left in out.
        if (!render_picture(layout, instant, &pic, error))
            return false;
        out->pictures.push_back(std::move(pic));
    }
    return true;
}

} // namespace lumara
