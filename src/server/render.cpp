#include "render.h"

#include "encode.h"
#include "frame_sun.h"
#include "picture_rows.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

namespace lumara {

static void render_rows(const Layout &layout, const FrameSun &f, int y0, int y1, uint8_t *out)
{
    switch (layout.pic.kind) {
    case PictureKind::map:
        draw_map_rows(layout, f, y0, y1, out);
        break;
    case PictureKind::globe:
        draw_globe_rows(layout, f, y0, y1, out);
        break;
    case PictureKind::moon:
        draw_moon_rows(layout, f, y0, y1, out);
        break;
    }
}

// A frame is drawn in bands of rows, as many as the encoder takes at once,
// handed out one at a time to whichever thread is free: rows differ in cost
// (the globe's middle rows are the widest) and the other core may be busy.
// The bands go round a ring of `ring` bands: band b may be drawn only once
// the encoder has taken band b - ring, so a frame of any size needs only a
// few bands of memory.
static constexpr int kBandRows = 16;
static constexpr int kRingBands = 6;

struct Bands {
    enum class Took { drew, none_left, no_room };
    const Layout &layout;
    const FrameSun &sun;
    uint8_t *rgb;
    int width;
    int height;
    int count;
    int ring;
    std::atomic<int> next{0};
    std::atomic<int> taken{0};   // bands the encoder is done with
    std::unique_ptr<std::atomic<bool>[]> done;

    Bands(const Layout &l, const FrameSun &f, uint8_t *buffer, int ring_bands)
        : layout(l), sun(f), rgb(buffer), width(l.pic.width), height(l.pic.height),
          count((l.pic.height + kBandRows - 1) / kBandRows), ring(ring_bands), done(new std::atomic<bool>[count])
    {
        for (int i = 0; i < count; i++)
            done[i].store(false, std::memory_order_relaxed);
    }

    uint8_t *band_rows(int b) const
    {
        return rgb + static_cast<size_t>(b % ring) * kBandRows * width * 3;
    }

    // Draws the next band nobody has taken, if its place in the ring is free.
    Took draw_one()
    {
        int b = next.load(std::memory_order_relaxed);
        for (;;) {
            if (b >= count)
                return Took::none_left;
            if (b >= taken.load(std::memory_order_acquire) + ring)
                return Took::no_room;
            if (next.compare_exchange_weak(b, b + 1, std::memory_order_relaxed))
                break;
        }
        const int y0 = b * kBandRows, y1 = std::min(height, y0 + kBandRows);
        render_rows(layout, sun, y0, y1, band_rows(b));
        done[b].store(true, std::memory_order_release);
        return Took::drew;
    }

    void draw_all()
    {
        for (;;) {
            const Took t = draw_one();
            if (t == Took::none_left)
                return;
            if (t == Took::no_room)
                std::this_thread::yield();
        }
    }

    // For the encoder: band b once drawn, drawing meanwhile itself; the
    // bands before b are released.
    const uint8_t *wait_for(int b)
    {
        taken.store(b, std::memory_order_release);
        while (!done[b].load(std::memory_order_acquire))
            if (draw_one() != Took::drew)
                std::this_thread::yield();
        return band_rows(b);
    }
};

static void size_frame(const Layout &layout, Image *out)
{
    out->width = layout.pic.width;
    out->height = layout.pic.height;
    out->rgb.resize(static_cast<size_t>(out->width) * out->height * 3);
}

void render_frame(const Layout &layout, double jd, Image *out)
{
    size_frame(layout, out);
    FrameSun f;
    frame_sun_with_clouds(layout, jd, &f);
    Bands bands(layout, f, out->rgb.data(), (out->height + kBandRows - 1) / kBandRows);
    std::thread other(&Bands::draw_all, &bands);
    bands.draw_all();
    other.join();
}

// The second thread draws; this one encodes what is drawn and draws too
// whenever the encoder has caught up, so both cores stay busy until the
// last band is encoded.
static bool draw_and_encode(const Layout &layout, double jd, int quality, uint8_t *buffer, int ring,
                            std::vector<uint8_t> *jpeg, std::string *error)
{
    FrameSun f;
    frame_sun_with_clouds(layout, jd, &f);
    Bands bands(layout, f, buffer, ring);
    std::thread other(&Bands::draw_all, &bands);
    const bool ok = encode_jpeg_bands(
        layout.pic.width, layout.pic.height, quality, [&](int y, int) { return bands.wait_for(y / kBandRows); },
        jpeg, error);
    // Should the encoder have stopped early, the drawing still runs out.
    bands.taken.store(bands.count, std::memory_order_release);
    bands.draw_all();
    other.join();
    return ok;
}

bool render_jpeg(const Layout &layout, double jd, int quality, Image *frame, std::vector<uint8_t> *jpeg,
                 std::string *error)
{
    size_frame(layout, frame);
    return draw_and_encode(layout, jd, quality, frame->rgb.data(), (frame->height + kBandRows - 1) / kBandRows,
                           jpeg, error);
}

bool render_jpeg_banded(const Layout &layout, double jd, int quality, std::vector<uint8_t> *jpeg,
                        std::string *error)
{
    const int bands = (layout.pic.height + kBandRows - 1) / kBandRows;
    const int ring = std::min(bands, kRingBands);
    std::vector<uint8_t> buffer(static_cast<size_t>(ring) * kBandRows * layout.pic.width * 3);
    return draw_and_encode(layout, jd, quality, buffer.data(), ring, jpeg, error);
}

} // namespace lumara
