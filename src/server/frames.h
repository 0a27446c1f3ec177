// A frame set: the six encoded pictures of one instant, as --output-dir
// writes them; and making one picture's frame.
#pragma once

#include "layout.h"

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace lumara {

struct EncodedPicture {
    std::string path;
    std::vector<uint8_t> jpeg;
    std::string etag;   // quoted, as sent
};

struct FrameSet {
    double instant = 0;      // Unix time the pictures show
    time_t modified = 0;     // when they were made, for Last-Modified
    std::vector<EncodedPicture> pictures;
};

const EncodedPicture *find_picture(const FrameSet &frames, const std::string &path);

// Renders and encodes one picture for the Unix time `instant`.
bool render_picture(const Layout &layout, double instant, EncodedPicture *out, std::string *error);

// Renders and encodes every layout for the Unix time `instant`.
bool render_frame_set(const std::vector<Layout> &layouts, double instant, FrameSet *out,
                      std::string *error);

} // namespace lumara
