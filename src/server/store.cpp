#include "store.h"

#include "cloud_worker.h"
#include "validators.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <thread>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

namespace lumara {

static double steady_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double wall_seconds()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// "2024-03-20T12:00:00Z" for a Unix time, to the second.
static std::string iso8601(double unix_seconds)
{
    time_t t = static_cast<time_t>(std::floor(unix_seconds));
    struct tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

ServedFrame::~ServedFrame()
{
    if (bytes_fd >= 0) {
        munmap(const_cast<uint8_t *>(bytes), size);
        close(bytes_fd);
    }
}

// A memory file of the bytes, sealed so that they can never change (the
// kernel sends from its pages by reference, and a page still queued on a
// socket must stay as it was sent), and mapped read-only. False, with
// nothing made, when either cannot be; the bytes are then served as they
// are.
static bool seal(const std::vector<uint8_t> &bytes, int *fd, const uint8_t **mapped)
{
    *fd = memfd_create("lumara-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (*fd < 0)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t k = write(*fd, bytes.data() + done, bytes.size() - done);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        done += static_cast<size_t>(k);
    }
    void *m = MAP_FAILED;
    if (done == bytes.size() && !bytes.empty()
        && fcntl(*fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0)
        m = mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, *fd, 0);
    if (m == MAP_FAILED) {
        close(*fd);
        *fd = -1;
        return false;
    }
    *mapped = static_cast<const uint8_t *>(m);
    return true;
}

// bytes_fd, mapped: the picture's sealed copy of `size` bytes, taken over;
// or -1, and the bytes are the picture's own.
static std::shared_ptr<const ServedFrame> serve(std::shared_ptr<const FrameSet> set,
                                                const EncodedPicture *pic, unsigned long number,
                                                int bytes_fd, const uint8_t *mapped, size_t size)
{
    auto f = std::make_shared<ServedFrame>();
    f->pic = pic;
    f->number = number;
    f->bytes_fd = bytes_fd;
    f->bytes = bytes_fd >= 0 ? mapped : pic->jpeg.data();
    f->size = size;
    f->last_modified = http_date(set->modified);
    f->label = std::to_string(number) + " " + iso8601(set->instant);
    f->set = std::move(set);
    return f;
}

void store_init(FrameStore *store, const std::vector<Layout> &layouts, int period, bool fixed_time,
                double time)
{
    std::lock_guard<std::mutex> g(store->lock);
    store->period = period;
    store->fixed_time = fixed_time;
    store->time = time;
    store->slots.clear();
    for (const Layout &layout : layouts) {
        FrameStore::Slot slot;
        slot.path = layout.pic.path;
        slot.layout = &layout;
        store->slots.push_back(std::move(slot));
    }
}

void store_serve_sizes(FrameStore *store, const ScreenSize &screen,
                       std::function<bool(const PictureDef &, std::shared_ptr<const Layout> *, std::string *)> make_layout)
{
    std::lock_guard<std::mutex> g(store->lock);
    store->screen = screen;
    store->make_layout = std::move(make_layout);
}

void store_set_screen(FrameStore *store, const ScreenSize &screen)
{
    std::lock_guard<std::mutex> g(store->lock);
    store->screen = screen;
}

static FrameStore::Slot *find_slot(FrameStore *store, const std::string &path)
{
    for (FrameStore::Slot &slot : store->slots)
        if (slot.path == path)
            return &slot;
    return nullptr;
}

void publish_frames(FrameStore *store, const std::shared_ptr<const FrameSet> &frames)
{
    std::vector<std::shared_ptr<const ServedFrame>> old;
    std::lock_guard<std::mutex> g(store->lock);
    for (const EncodedPicture &pic : frames->pictures) {
        FrameStore::Slot *slot = find_slot(store, pic.path);
        if (!slot) {
            store->slots.emplace_back();
            slot = &store->slots.back();
            slot->path = pic.path;
        }
        old.push_back(std::move(slot->frame));
        // Published frames are shared with whoever made them, and are
        // served from their own bytes: a copy of every set into a file
        // would make publishing as slow as a copy.
        slot->frame = serve(frames, &pic, ++slot->frames, -1, nullptr, pic.jpeg.size());
        slot->made_at = steady_seconds();
    }
    // The replaced frames are released after the lock, by `old`, if no
    // response holds them.
}

// Lets frames go, those asked for longest ago first, until the rest fit the
// limit; never the one just made or one being made.
static void trim_cache(FrameStore *store, FrameStore::Slot *keep,
                       std::vector<std::shared_ptr<const ServedFrame>> *released)
{
    size_t total = 0;
    for (const FrameStore::Slot &s : store->slots)
        if (s.frame)
            total += s.frame->size;
    while (total > store->cache_limit) {
        FrameStore::Slot *oldest = nullptr;
        for (FrameStore::Slot &s : store->slots)
            if (s.frame && &s != keep && !s.rendering && s.layout == nullptr && s.on_demand
                && (!oldest || s.used_at < oldest->used_at))
                oldest = &s;
        if (!oldest)
            return;
        total -= oldest->frame->size;
        released->push_back(std::move(oldest->frame));
        oldest->frame = nullptr;
    }
}

// Renders the slot's picture with the lock released, so requests for other
// pictures go on meanwhile; those for this one wait to be told.
static void render_slot(FrameStore *store, FrameStore::Slot *slot, std::unique_lock<std::mutex> &g)
{
    slot->rendering = true;
    double started = steady_seconds();
    double instant = store->fixed_time ? store->time : wall_seconds();
    // Read before drawing: a map published meanwhile makes this frame old.
    const unsigned long clouds = cloud_map_generation();
    std::shared_ptr<FrameSet> set;
    std::shared_ptr<const Layout> own = slot->own_layout;
    const Layout *layout = slot->layout;
    std::string error;
    std::vector<std::shared_ptr<const ServedFrame>> released;
    g.unlock();
    try {
        if (!layout && !own && !store->make_layout(slot->def, &own, &error))
            own.reset();
        if (!layout)
            layout = own.get();
        set = std::make_shared<FrameSet>();
        set->instant = instant;
        set->pictures.emplace_back();
        if (layout && render_picture(*layout, instant, &set->pictures.back(), &error))
            set->modified = time(nullptr);
        else
            set.reset();
    } catch (const std::exception &e) {
        set.reset();
        error = e.what();
    }
    if (!set)
        std::fprintf(stderr, "lumara-server: render '%s' failed: %s\n", slot->path.c_str(), error.c_str());
    // A rendered frame is this store's alone: once sealed in a memory file
    // its bytes are kept there only.
    int bytes_fd = -1;
    const uint8_t *mapped = nullptr;
    size_t size = 0;
    if (set) {
        std::vector<uint8_t> &jpeg = set->pictures.back().jpeg;
        size = jpeg.size();
        if (seal(jpeg, &bytes_fd, &mapped))
            std::vector<uint8_t>().swap(jpeg);
    }
    g.lock();
    // Whatever happens now, the waiters must be woken.
    struct Done {
        FrameStore *store;
        FrameStore::Slot *slot;
        ~Done()
        {
            slot->rendering = false;
            std::vector<std::function<void()>> waiters;
            waiters.swap(slot->waiters);
            if (!store->waiters_gone)
                for (const auto &ready : waiters)
                    ready();
        }
    } done{store, slot};
    slot->own_layout = own;
    if (set) {
        set->pictures.back().path = slot->path;
        const EncodedPicture *pic = &set->pictures.back();
        slot->frame = serve(std::move(set), pic, ++slot->frames, bytes_fd, mapped, size);
        slot->made_at = started;
        slot->clouds = clouds;
        trim_cache(store, slot, &released);
    }
}

// The slot of a path, made for a picture of the size set when first asked
// for; null for a path of no picture.
static FrameStore::Slot *slot_for(FrameStore *store, const std::string &path)
{
    if (!store->make_layout)
        return find_slot(store, path);
    PictureRef ref;
    if (!picture_for_path(path, store->screen, &ref))
        return nullptr;
    const std::string key = picture_path(ref);
    FrameStore::Slot *slot = find_slot(store, key);
    if (!slot) {
        store->slots.emplace_back();
        slot = &store->slots.back();
        slot->path = key;
        slot->def = picture_def(ref);
        slot->on_demand = true;
    }
    return slot;
}

static bool needs_render(FrameStore *store, FrameStore::Slot *slot)
{
    // A frame of other clouds than those published is out of date however
    // new: its bytes, and so its validators, are not the picture's now.
    const bool stale = !slot->frame || steady_seconds() - slot->made_at >= store->period
                       || slot->clouds != cloud_map_generation();
    return (slot->layout || slot->on_demand) && stale;
}

// A test switch: each render waits this long first, so that the tests
// can hold requests parked longer than any of the server's deadlines on a
// machine of any speed.
static std::chrono::milliseconds test_render_delay()
{
    const char *ms = std::getenv("LUMARA_SERVER_TEST_SLOW_RENDER_MS");
    return std::chrono::milliseconds(ms ? std::strtol(ms, nullptr, 10) : 0);
}

static void render_jobs(FrameStore *store)
{
    static const std::chrono::milliseconds delay = test_render_delay();
    std::unique_lock<std::mutex> g(store->lock);
    for (;;) {
        store->job_added.wait(g, [store] { return store->stopping || !store->jobs.empty(); });
        if (store->stopping)
            return;
        FrameStore::Slot *slot = store->jobs.front();
        store->jobs.pop_front();
        if (delay.count() > 0 && store->job_added.wait_for(g, delay, [store] { return store->stopping; }))
            return;
        render_slot(store, slot, g);
    }
}

Fetch fetch_frame_nowait(FrameStore *store, const std::string &path, std::shared_ptr<const ServedFrame> *out,
                         const std::function<void()> &ready, bool may_render)
{
    std::unique_lock<std::mutex> g(store->lock);
    FrameStore::Slot *slot = slot_for(store, path);
    if (!slot)
        return Fetch::unknown;
    slot->used_at = steady_seconds();
    // A render that just failed is not tried again for the one who waited
    // on it: that would loop as long as it keeps failing.
    if (needs_render(store, slot) && (may_render || slot->rendering)) {
        if (!slot->rendering && !store->renderer.joinable()) {
            try {
                store->renderer = std::thread(render_jobs, store);
            } catch (const std::system_error &e) {
                // Out of threads or memory: no render, but the server goes on.
                std::fprintf(stderr, "lumara-server: render '%s' failed: %s\n", slot->path.c_str(), e.what());
                *out = slot->frame;
                return *out ? Fetch::ok : Fetch::unavailable;
            }
        }
        slot->waiters.push_back(ready);
        if (!slot->rendering) {
            // Taken now, so that no second render of it starts meanwhile.
            slot->rendering = true;
            store->jobs.push_back(slot);
            store->job_added.notify_one();
        }
        return Fetch::pending;
    }
    *out = slot->frame;
    return *out ? Fetch::ok : Fetch::unavailable;
}

void store_forget_waiters(FrameStore *store)
{
    std::lock_guard<std::mutex> g(store->lock);
    store->waiters_gone = true;
    for (FrameStore::Slot &slot : store->slots)
        slot.waiters.clear();
}

FrameStore::~FrameStore()
{
    {
        std::lock_guard<std::mutex> g(lock);
        stopping = true;
        waiters_gone = true;
    }
    job_added.notify_all();
    if (renderer.joinable())
        renderer.join();
}

} // namespace lumara
