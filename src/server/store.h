// The pictures being served. A picture is rendered when someone asks for it
// and its frame is older than the period, so a server nobody asks does no
// work at all; while one request renders a picture, the others asking for
// it wait for that frame instead of rendering their own.
#pragma once

#include "frames.h"
#include "sizes.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumara {

// One picture as served, never changed once made: a response keeps the
// frame it got alive until it is sent, however often it is replaced.
struct ServedFrame {
    std::shared_ptr<const FrameSet> set;   // owns the picture, its instant and time
    const EncodedPicture *pic = nullptr;
    unsigned long number = 0;       // frames of this picture so far, this one included
    std::string last_modified;      // validator (the entity tag is pic->etag), made once per frame
    std::string label;              // "NUMBER INSTANT", sent as X-Lumara-Frame
    // The picture's bytes: sealed in a memory file, which answers on the
    // user's own socket send from without copying them, and `bytes` maps
    // it; or, when no file could be made (bytes_fd -1), pic->jpeg's. A
    // rendered frame keeps them in the file alone (its pic->jpeg is let
    // go): `bytes` and `size` are the ones to read.
    int bytes_fd = -1;
    const uint8_t *bytes = nullptr;
    size_t size = 0;

    ServedFrame() = default;
    ServedFrame(const ServedFrame &) = delete;
    ServedFrame &operator=(const ServedFrame &) = delete;
    ~ServedFrame();
};

struct FrameStore {
    struct Slot {
        std::string path;
        const Layout *layout = nullptr;  // null: serves what is published, never renders
        // A picture of the size set, its layout made when first rendered.
        bool on_demand = false;
        PictureDef def{};
        std::shared_ptr<const Layout> own_layout;
        double used_at = 0;              // steady clock, seconds: the last request
        std::shared_ptr<const ServedFrame> frame;
        double made_at = 0;              // steady clock, seconds
        unsigned long clouds = 0;        // cloud_map_generation() the frame was drawn with
        bool rendering = false;
        unsigned long frames = 0;
        // Told once the render under way is done.
        std::vector<std::function<void()>> waiters;
    };
    std::mutex lock;
    std::deque<Slot> slots;              // a deque: waiters keep pointers to slots
    double period = 300;
    bool fixed_time = false;
    double time = 0;
    // Pictures of any size of the set, made when first asked for; without
    // make_layout only the slots given are served.
    std::function<bool(const PictureDef &, std::shared_ptr<const Layout> *, std::string *)> make_layout;
    ScreenSize screen;          // what the classic paths answer for
    // Frames kept beyond this many bytes are let go, those asked for
    // longest ago first, and made again when next asked for.
    size_t cache_limit = 48u << 20;
    // Renders asked for without waiting are made one at a time on a
    // thread of the store's own, in the order asked.
    std::deque<Slot *> jobs;
    std::condition_variable job_added;
    std::thread renderer;
    bool stopping = false;
    bool waiters_gone = false;

    FrameStore() = default;
    FrameStore(const FrameStore &) = delete;
    FrameStore &operator=(const FrameStore &) = delete;
    ~FrameStore();
};

// Serves every picture of the size set, layouts made by make_layout when
// first needed (those of `layouts`, if any, are used as they are for their
// paths), the classic paths answering for `screen`.
void store_serve_sizes(FrameStore *store, const ScreenSize &screen,
                       std::function<bool(const PictureDef &, std::shared_ptr<const Layout> *, std::string *)> make_layout);

// The classic paths answer for this screen from now on; frames already
// made stay what they are for their own sizes.
void store_set_screen(FrameStore *store, const ScreenSize &screen);

// One slot per layout, nothing rendered yet; the layouts must outlive the
// store. With fixed_time every frame shows `time`, else the current time.
void store_init(FrameStore *store, const std::vector<Layout> &layouts, int period, bool fixed_time,
                double time);

// Makes the set's pictures current at once, adding slots for new paths.
void publish_frames(FrameStore *store, const std::shared_ptr<const FrameSet> &frames);

enum class Fetch { ok, unknown, unavailable, pending };

// The current frame of the picture at path. pending when it must be
// rendered first (none yet, or older than the period): the render is then
// made on the store's thread and ready() called, from that thread, once it
// is done (unless store_forget_waiters came first). Ask again then, with
// may_render false: a render that failed (said on standard error) is not
// started again for that request, which gets the earlier frame or
// unavailable.
Fetch fetch_frame_nowait(FrameStore *store, const std::string &path, std::shared_ptr<const ServedFrame> *out,
                         const std::function<void()> &ready, bool may_render = true);

// No ready() is called after this returns.
void store_forget_waiters(FrameStore *store);

// The current Unix time, to the microsecond.
double wall_seconds();

} // namespace lumara
