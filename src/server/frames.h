// A frame set: the six encoded pictures of one instant. The server publishes
// whole sets, so a client gets either the old or the new picture, never a mix.
#pragma once

#include "layout.h"

#include <ctime>
#include <memory>
#include <mutex>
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

// Holds the current frame set; readers keep the set they got alive for as
// long as they need it, however often it is replaced meanwhile.
struct FrameStore {
    std::mutex lock;
    std::shared_ptr<const FrameSet> current;
};

void publish_frames(FrameStore *store, std::shared_ptr<const FrameSet> frames);
std::shared_ptr<const FrameSet> current_frames(FrameStore *store);
const EncodedPicture *find_picture(const FrameSet &frames, const std::string &path);

// Builds the layouts of the given pictures, using both cores. Uses up *tex:
// each texture is decoded at the scale the pictures need and released once
// it has been prefiltered.
bool prepare_layouts(const std::vector<PictureDef> &defs, Textures *tex,
                     std::vector<Layout> *out, std::string *error);

// Renders and encodes every layout for the Unix time `instant`.
bool render_frame_set(const std::vector<Layout> &layouts, double instant, FrameSet *out,
                      std::string *error);

} // namespace lumara
