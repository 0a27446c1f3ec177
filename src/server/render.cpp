#include "render.h"

#include "astro.h"
#include "encode.h"
#include "shade.h"
#include "kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

namespace lumara {

static constexpr double kPi = 3.14159265358979323846;

static void linear_background(const uint8_t *srgb, float *out)
{
    const float *dec = srgb_decode_table();
    for (int c = 0; c < 3; c++)
        out[c] = dec[srgb[c]];
}

// Map rows are blended from the texture in runs of this many pixels.
static constexpr int kRun = 32;

// What one frame needs besides the layout: the sun as each picture sees it.
struct FrameSun {
    float s[3];                 // unit sun vector
    std::vector<float> row_a;   // separable maps: cos Z = a[y] + b[y] * c[x]
    std::vector<float> row_b;
    std::vector<float> col_c;
    std::vector<float> run_c_min;  // c's range over each run of kRun columns
    std::vector<float> run_c_max;
    double center_lon = 0;      // the globe's view centre, degrees
    float bg[3];                // background in linear light
    const uint8_t *bg_srgb = kSpace;
};

static const Weights16 *earth_weights16()
{
    static const std::vector<Weights16> table = [] {
        std::vector<Weights16> t(kShadeSteps);
        const ShadeWeights *w = earth_weight_table();
        for (int i = 0; i < kShadeSteps; i++) {
            // The two weights never add up to more than one, so neither
            // does their sum in 16 bits.
            t[i].day = static_cast<uint16_t>(std::floor(w[i].day * 65535.0f));
            t[i].night = static_cast<uint16_t>(std::floor(w[i].night * 65535.0f));
        }
        return t;
    }();
    return table.data();
}

static EarthShader earth_shader(const FrameSun &f)
{
    EarthShader k;
    k.day_cos = kFullDayCos;
    k.night_cos = kFullNightCos;
    k.dusk_cos = -kFullDayCos;
    k.enc = srgb_encode_table();
    k.dec16 = srgb_decode16_table();
    k.weights16 = earth_weights16();
    k.dec = srgb_decode_table();
    k.weights = earth_weight_table();
    for (int c = 0; c < 3; c++) {
        k.bg[c] = f.bg[c];
        k.bg_srgb[c] = f.bg_srgb[c];
    }
    return k;
}

static inline void put(uint8_t *dst, const uint8_t *src)
{
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
}

static inline uint8_t encode_with(const uint8_t *enc, float linear)
{
    int i = static_cast<int>(linear * (kEncodeSteps - 1) + 0.5f);
    return enc[i < 0 ? 0 : i > kEncodeSteps - 1 ? kEncodeSteps - 1 : i];
}

static inline void blend_store(float r, float g, float b, uint8_t cover, const float *bg,
                               const uint8_t *enc, uint8_t *dst)
{
    if (cover != 255) {
        float a = cover * (1.0f / 255.0f);
        r = r * a + bg[0] * (1 - a);
        g = g * a + bg[1] * (1 - a);
        b = b * a + bg[2] * (1 - a);
    }
    dst[0] = encode_with(enc, r);
    dst[1] = encode_with(enc, g);
    dst[2] = encode_with(enc, b);
}

static void fill_background(uint8_t *row, int from, int to, const uint8_t *bg)
{
    if (bg[0] == bg[1] && bg[1] == bg[2]) {
        std::memset(row + 3 * from, bg[0], 3 * static_cast<size_t>(to > from ? to - from : 0));
        return;
    }
    for (int x = from; x < to; x++)
        put(row + 3 * x, bg);
}

static inline void shade_blend(float c, const uint8_t *day, const uint8_t *night, uint8_t cover,
                               const EarthShader &k, uint8_t *dst)
{
    if (cover == 0) {
        put(dst, k.bg_srgb);
        return;
    }
    if (cover == 255) {
        const Weights16 w = k.weights16[shade_index(c)];
        for (int i = 0; i < 3; i++)
            dst[i] = k.enc[(k.dec16[day[i]] * uint32_t{w.day} + k.dec16[night[i]] * uint32_t{w.night}) >> kFixedShift];
        return;
    }
    ShadeWeights w = k.weights[shade_index(c)];
    const float *dec = k.dec;
    blend_store(dec[day[0]] * w.day + dec[night[0]] * w.night, dec[day[1]] * w.day + dec[night[1]] * w.night,
                dec[day[2]] * w.day + dec[night[2]] * w.night, cover, k.bg, k.enc, dst);
}

// Shades one row given cos Z per pixel. Most of a row is in full day or full
// night: night runs are copies of the night map, day pixels one scaling per
// byte; only twilight blends two maps, and only the rims need floats.
static void shade_earth_row(const float *cz, const uint8_t *day, const uint8_t *night,
                            const uint8_t *cover, int w, const EarthShader &k, uint8_t *dst)
{
    int x = 0;
    while (x < w) {
        const bool inside = !cover || cover[x] == 255;
        if (inside && cz[x] <= k.night_cos) {
            int e = x + 1;
            while (e < w && cz[e] <= k.night_cos && (!cover || cover[e] == 255))
                e++;
            std::memcpy(dst + 3 * x, night + 3 * x, 3 * static_cast<size_t>(e - x));
            x = e;
        } else if (inside && cz[x] >= k.day_cos) {
            int e = x + 1;
            while (e < w && cz[e] >= k.day_cos && (!cover || cover[e] == 255))
                e++;
            shade_day_run(cz + x, day + 3 * x, e - x, k, dst + 3 * x);
            x = e;
        } else if (inside) {
            int e = x + 1;
            while (e < w && cz[e] > k.night_cos && cz[e] < k.day_cos && (!cover || cover[e] == 255))
                e++;
            shade_twilight_run(cz + x, day + 3 * x, night + 3 * x, e - x, k, dst + 3 * x);
            x = e;
        } else {
            shade_blend(cz[x], day + 3 * x, night + 3 * x, cover ? cover[x] : 255, k, dst + 3 * x);
            x++;
        }
    }
}

// The fully covered stretch from .. to - 1 of a row shaded in runs of one
// light, each taking only the maps it shows: fill(m, from, to, dst) puts
// the day map (m = 0) or the night map (1) there, or both (2) into day and
// night. Full night is the night map as it is, straight into the picture.
template <typename Fill>
static inline void shade_inside_runs(const float *cz, int from, int to, const EarthShader &k, uint8_t *day,
                                     uint8_t *night, uint8_t *dst, Fill fill)
{
    for (int x = from; x < to;) {
        int e = x + 1;
        const size_t o = 3 * static_cast<size_t>(x);
        if (cz[x] <= k.night_cos) {
            while (e < to && cz[e] <= k.night_cos)
                e++;
            fill(1, x, e, dst);
        } else if (cz[x] >= k.day_cos) {
            while (e < to && cz[e] >= k.day_cos)
                e++;
            fill(0, x, e, day);
            shade_day_run(cz + x, day + o, e - x, k, dst + o);
        } else {
            while (e < to && cz[e] > k.night_cos && cz[e] < k.day_cos)
                e++;
            fill(2, x, e, nullptr);
            shade_twilight_run(cz + x, day + o, night + o, e - x, k, dst + o);
        }
        x = e;
    }
}

// A separable map's row: whole runs of kRun pixels in full night or full day
// are told apart from the range of cos Z over them (exactly as each pixel's
// own test would tell, as a + b c rounds monotonically in c), so only the
// runs the terminator crosses are looked at pixel by pixel.
static void shade_map_row(const FrameSun &f, int y, const float *cz, const uint8_t *day, const uint8_t *night,
                          int w, const EarthShader &k, uint8_t *dst)
{
    const float a = f.row_a[y], b = f.row_b[y];
    auto kind = [&](int block) {
        if (a + b * f.run_c_max[block] <= k.night_cos)
            return 0;
        if (a + b * f.run_c_min[block] >= k.day_cos)
            return 1;
        return 2;
    };
    const int blocks = (w + kRun - 1) / kRun;
    for (int block = 0; block < blocks;) {
        const int what = kind(block);
        int end = block + 1;
        while (end < blocks && kind(end) == what)
            end++;
        const int x0 = block * kRun, x1 = std::min(w, end * kRun), n = x1 - x0;
        const size_t o = 3 * static_cast<size_t>(x0);
        if (what == 0)
            std::memcpy(dst + o, night + o, 3 * static_cast<size_t>(n));
        else if (what == 1)
            shade_day_run(cz + x0, day + o, n, k, dst + o);
        else
            shade_earth_row(cz + x0, day + o, night + o, nullptr, n, k, dst + o);
        block = end;
    }
}

// Coverage of a rim pixel, from the left rim's table (the right mirrors it).
static inline uint8_t rim_cover(const Layout &layout, int x, int y)
{
    const int mirror = layout.pic.width - 1 - x;
    return layout.rim_cover[layout.rim_row[y] + (x < mirror ? x : mirror) - layout.span_begin[y]];
}

// Pictures drawn from the sources. Texel coordinates put texel i's centre
// at i + 0.5; columns wrap around the map, rows stop at the poles.

// A texture row followed by its first few texels again, so that taps
// running past the right edge read on round the world.
static void padded_row(const Image &img, int r, uint8_t *out)
{
    const size_t n = static_cast<size_t>(img.width) * 3;
    const uint8_t *src = &img.rgb[static_cast<size_t>(std::clamp(r, 0, img.height - 1)) * n];
    std::memcpy(out, src, n);
    for (int i = 0; i < Layout::Taps::kMax * 3; i++)
        out[n + i] = src[i % n];
}

// Texture rows already resampled to the map's columns, for the rows of a
// band: neighbouring picture rows mostly read the same texture rows.
struct ColumnRows {
    static constexpr int kSlots = Layout::Taps::kMax + 3;
    int row[kSlots];
    bool has[kSlots][2];
    std::vector<uint8_t> data[kSlots][2];
    std::vector<uint8_t> padded;
    int next = 0;

    // Empty, with room for rows w pixels wide from a texture tw wide. The
    // room stays with the thread, so that bands of large pictures do not
    // map and unmap memory each time.
    void reset(int w, int tw)
    {
        // Room for the last window and the last chunk of eight bytes.
        padded.resize((static_cast<size_t>(tw) + Layout::Taps::kMax) * 3 + 16);
        const size_t row_bytes = (static_cast<size_t>(w) * 3 + 15) / 16 * 16;
        for (int i = 0; i < kSlots; i++) {
            row[i] = INT32_MIN;
            has[i][0] = has[i][1] = false;
            data[i][0].resize(row_bytes);
            data[i][1].resize(row_bytes);
        }
        next = 0;
    }

    // Texture row r of map m (0 day, 1 night) at the map's columns.
    const uint8_t *get(const Layout &layout, const Image &tex, int m, int r)
    {
        r = std::clamp(r, 0, tex.height - 1);
        int slot = -1;
        for (int i = 0; i < kSlots; i++)
            if (row[i] == r)
                slot = i;
        if (slot < 0) {
            // Round the slots: the rows of one picture row were taken last.
            slot = next;
            next = (next + 1) % kSlots;
            row[slot] = r;
            has[slot][0] = has[slot][1] = false;
        }
        if (!has[slot][m]) {
            padded_row(tex, r, padded.data());
            resample_columns(padded.data(), layout, data[slot][m].data());
            has[slot][m] = true;
        }
        return data[slot][m].data();
    }
};

__attribute__((noinline)) static void render_sampled_map_rows(const Layout &layout, const FrameSun &f, int y0, int y1,
                                                              uint8_t *out)
{
    const int w = layout.pic.width;
    const Image &tday = layout.earth_src->day[layout.src_level], &tnight = layout.earth_src->night[layout.src_level];
    const int tw = tday.width;
    const bool mollweide = !layout.row_lon_step.empty();
    const EarthShader k = earth_shader(f);
    thread_local std::vector<float> cz_room;
    thread_local std::vector<uint8_t> day_room, night_room, cover_room;
    cz_room.resize(w);
    day_room.resize(static_cast<size_t>(w) * 3);
    night_room.resize(day_room.size());
    cover_room.resize(w);
    // Plain pointers: the loops below then need no lookups of the thread's
    // own variables.
    float *cz = cz_room.data();
    uint8_t *day = day_room.data(), *night = night_room.data(), *cover = cover_room.data();
    const float *cc = f.col_c.data();
    if (!mollweide) {
        thread_local ColumnRows cache;
        cache.reset(w, tw);
        const uint8_t *rows[Layout::Taps::kMax];
        for (int y = y0; y < y1; y++) {
            uint8_t *dst = out + static_cast<size_t>(y - y0) * w * 3;
            const float a = f.row_a[y], b = f.row_b[y];
            for (int x = 0; x < w; x++)
                cz[x] = a + b * cc[x];
            // cos Z = a + b c with b >= 0: its range over the row follows
            // from c's.
            const float lo = a + b * -1.0f, hi = a + b;
            const Layout::Taps &t = layout.row_taps[y];
            const uint8_t *dp = day, *np = night;
            for (int m = 0; m < 2; m++) {
                if (m == 0 ? hi <= k.night_cos : lo >= k.day_cos)
                    continue;
                for (int i = 0; i < t.n; i++)
                    rows[i] = cache.get(layout, m == 0 ? tday : tnight, m, t.first + i);
                if (t.n == 1)
                    (m == 0 ? dp : np) = rows[0];
                else
                    sum_rows(rows, t, static_cast<size_t>(w) * 3, m == 0 ? day : night);
            }
            shade_map_row(f, y, cz, dp, np, w, k, dst);
        }
        return;
    }
    // Mollweide: the texture rows first, at the texture's width, then each
    // pixel from its own stretch of them.
    thread_local std::vector<uint8_t> vday_room, vnight_room, rday_room, rnight_room;
    thread_local std::vector<std::vector<uint8_t>> padded(Layout::Taps::kMax);
    thread_local std::vector<uint32_t> pday_room, pnight_room;
    thread_local std::vector<int32_t> index_room;
    thread_local std::vector<float> ends_room, inv_room, sums_room;
    const size_t vsize = (static_cast<size_t>(tw) + Layout::Taps::kMax) * 3;
    // The rows turned to start at the first texel the row can read, three
    // texels longer than the map, so that no lookup wraps.
    const size_t rsize = (static_cast<size_t>(tw) + 3) * 3;
    vday_room.resize(vsize);
    vnight_room.resize(vsize);
    // Eight bytes more, for lerp_run_avx2's gathers.
    rday_room.resize(rsize + 8);
    rnight_room.resize(rsize + 8);
    for (auto &p : padded)
        p.resize(vsize);
    // One more, for running_sums' last store.
    pday_room.resize(rsize + 4);
    pnight_room.resize(rsize + 4);
    index_room.resize(w);
    ends_room.resize(static_cast<size_t>(w) + 1);
    inv_room.resize(w);
    sums_room.resize((static_cast<size_t>(w) + 1) * 4);
    float *ends = ends_room.data(), *inv = inv_room.data(), *sums = sums_room.data();
    uint8_t *vday = vday_room.data(), *vnight = vnight_room.data();
    uint8_t *rday = rday_room.data(), *rnight = rnight_room.data();
    uint32_t *pday = pday_room.data(), *pnight = pnight_room.data();
    int32_t *index = index_room.data();
    const uint8_t *rows[Layout::Taps::kMax];
    const float shift = static_cast<float>(layout.center_lon / 360.0 * tw);
    // Texel s0 is the turned rows' first; u texels from the map's left edge
    // are then u + off texels into them (off in [0.5, 1.5)).
    const int s0 = static_cast<int>(std::floor(shift - 0.5f));
    const int start = ((s0 % tw) + tw) % tw;
    const float off = shift - static_cast<float>(s0);
    for (int y = y0; y < y1; y++) {
        uint8_t *dst = out + static_cast<size_t>(y - y0) * w * 3;
        const float a = f.row_a[y], b = f.row_b[y];
        const int x0 = layout.span_begin[y], x1 = layout.span_end[y];
        fill_background(dst, 0, x0, k.bg_srgb);
        fill_background(dst, x1, w, k.bg_srgb);
        if (x1 <= x0)
            continue;
        const int i0 = std::clamp(layout.inner_begin[y], x0, x1), i1 = std::clamp(layout.inner_end[y], i0, x1);
        const float step = layout.row_lon_step[y];
        const int steps = static_cast<int>(layout.col_lon.size());
        const float middle = steps / 2.0f;
        const float *from_centre = layout.col_offset.data();
        mollweide_cosines(from_centre, step, middle, steps, cc, a, b, x0, x1, cz);
        const Layout::Taps &t = layout.row_taps[y];
        // A row all in full night needs no day map, one all in full day
        // no night map (the unused one is then weighed by zero).
        const bool need[2] = {a + b > k.night_cos, a - b < k.day_cos};
        for (int m = 0; m < 2; m++) {
            if (!need[m])
                continue;
            const Image &tex = m == 0 ? tday : tnight;
            uint8_t *v = m == 0 ? vday : vnight, *turned = m == 0 ? rday : rnight;
            for (int i = 0; i < t.n; i++) {
                padded_row(tex, t.first + i, padded[i].data());
                rows[i] = padded[i].data();
            }
            sum_rows(rows, t, vsize, v);
            // The padding repeats the row's first texels, enough for the
            // start + 3 that follow the wrap.
            const size_t n1 = static_cast<size_t>(tw - start) * 3;
            std::memcpy(turned, v + 3 * static_cast<size_t>(start), n1);
            std::memcpy(turned + n1, v, rsize - n1);
        }
        for (int x = x0; x < i0; x++)
            cover[x] = rim_cover(layout, x, y);
        for (int x = i1; x < x1; x++)
            cover[x] = rim_cover(layout, x, y);
        // Every pixel of the row spans the same number of texels.
        const double yn = 1 - 2 * (y + 0.5) / layout.pic.height;
        const double cos_t = std::sqrt(std::fmax(1e-6, 1 - yn * yn));
        const float per_pixel = static_cast<float>(tw / (w * cos_t));
        const float left = static_cast<float>((1 - w / 2.0 / (w / 2.0 * cos_t)) / 2 * tw);  // u at x = 0
        const float twf = static_cast<float>(tw);
        if (per_pixel <= 1.0f) {
            // Positions in 1/256 texel into the turned rows.
            int32_t *pos = index;
            const float first = off - 0.5f;
            for (int x = x0; x < x1; x++) {
                float u = left + (x + 0.5f) * per_pixel;
                u = u < 0.0f ? 0.0f : u > twf ? twf : u;
                pos[x] = static_cast<int32_t>((u + first) * 256.0f + 0.5f);
            }
            auto lerp_one = [&](const uint8_t *src, int from, int to, uint8_t *d) { lerp_run(src, pos, from, to, d); };
            auto lerp_both = [&](int from, int to) { lerp_run2(rday, rnight, pos, from, to, day, night); };
            // The rims blend both maps (those the row has) with the margin.
            for (int p = 0; p < 3; p += 2) {
                const int from = p == 0 ? x0 : i1, to = p == 0 ? i0 : x1;
                if (to <= from)
                    continue;
                if (need[0] && need[1])
                    lerp_both(from, to);
                else
                    lerp_one(need[0] ? rday : rnight, from, to, need[0] ? day : night);
                shade_earth_row(cz + from, day + 3 * static_cast<size_t>(from), night + 3 * static_cast<size_t>(from),
                                cover + from, to - from, k, dst + 3 * static_cast<size_t>(from));
            }
            shade_inside_runs(cz, i0, i1, k, day, night, dst, [&](int m, int from, int to, uint8_t *d) {
                if (m == 2)
                    lerp_both(from, to);
                else
                    lerp_one(m == 0 ? rday : rnight, from, to, d);
            });
            continue;
        } else {
            // Each pixel the mean of its stretch of the turned row, from
            // the row's running sums at the stretch's ends; each end is
            // also the start of the next pixel's stretch.
            for (int x = x0; x <= x1; x++)
                ends[x] = std::clamp(left + x * per_pixel, 0.0f, twf);
            for (int x = x0; x < x1; x++)
                inv[x] = 1.0f / (ends[x + 1] - ends[x]);
            for (int m = 0; m < 2; m++) {
                if (!need[m])
                    continue;
                const uint8_t *row = m == 0 ? rday : rnight;
                uint32_t *pre = m == 0 ? pday : pnight;
                running_sums(row, rsize / 3, pre);
                uint8_t *d = m == 0 ? day : night;
                stretch_means(pre, row, ends, inv, off, x0, x1, sums, d);
                // A pixel past the map's edge (a rim's sliver, only ever at
                // the ends of the row) takes the texel at the edge, as the
                // difference of two large sums would lose it.
                auto sliver = [&](int x) {
                    if (ends[x + 1] - ends[x] >= 1e-3f)
                        return false;
                    const int i = static_cast<int>(std::fmin(ends[x], twf - 1e-3f) + off);
                    put(d + 3 * x, row + 3 * static_cast<size_t>(i));
                    return true;
                };
                for (int x = x0; x < x1 && sliver(x); x++) {
                }
                for (int x = x1 - 1; x >= x0 && sliver(x); x--) {
                }
            }
        }
        const int parts[3][2] = {{x0, i0}, {i0, i1}, {i1, x1}};
        for (int p = 0; p < 3; p++) {
            const int from = parts[p][0], n = parts[p][1] - parts[p][0];
            if (n > 0)
                shade_earth_row(cz + from, &day[3 * static_cast<size_t>(from)],
                                &night[3 * static_cast<size_t>(from)], p == 1 ? nullptr : &cover[from], n, k,
                                dst + 3 * static_cast<size_t>(from));
        }
    }
}

// The covered stretch of a disc's row split into the left rim, the fully
// covered inside and the right rim.
static void disc_parts(const Layout &layout, int y, int parts[3][2])
{
    const int b = layout.span_begin[y], e = layout.span_end[y];
    const int ib = std::clamp(layout.inner_begin[y], b, e);
    const int ie = std::clamp(layout.inner_end[y], ib, e);
    parts[0][0] = b;
    parts[0][1] = parts[1][0] = ib;
    parts[1][1] = parts[2][0] = ie;
    parts[2][1] = e;
}

// Per-row room of the disc pictures, kept with the thread.
struct DiscRow {
    std::vector<float> cz, lon, lat;
    std::vector<int32_t> tx, ty;
    std::vector<uint32_t> off, down, wts;
    std::vector<uint8_t> day, night, cover;
    std::vector<uint16_t> blend;

    void reset(int w, int tw)
    {
        cz.resize(w);
        lon.resize(w);
        lat.resize(w);
        tx.resize(w);
        ty.resize(w);
        off.resize(w);
        down.resize(w);
        wts.resize(w);
        day.resize(static_cast<size_t>(w) * 3);
        night.resize(static_cast<size_t>(w) * 3);
        cover.resize(w);
        blend.resize((static_cast<size_t>(tw) + 1) * 3);
    }
};

__attribute__((noinline)) static void render_sampled_globe_rows(const Layout &layout, const FrameSun &f, int y0,
                                                                int y1, uint8_t *out)
{
    const int w = layout.pic.width, half = w / 2;
    const EarthShader k = earth_shader(f);
    const Image &tday = layout.earth_src->day[layout.src_level], &tnight = layout.earth_src->night[layout.src_level];
    const int tw = tday.width, th = tday.height;
    const float sx = static_cast<float>(tw / (2 * kPi)), sy = static_cast<float>(th / kPi);
    const float center = static_cast<float>(f.center_lon * kPi / 180);
    thread_local DiscRow room;
    room.reset(w, tw);
    float *cz = room.cz.data();
    int32_t *tx = room.tx.data(), *ty = room.ty.data();
    uint32_t *off = room.off.data(), *down = room.down.data(), *wts = room.wts.data();
    uint8_t *day = room.day.data(), *night = room.night.data(), *cover = room.cover.data();
    const uint8_t *dtex = tday.rgb.data(), *ntex = tnight.rgb.data();
    for (int y = y0; y < y1; y++) {
        uint8_t *row_out = out + static_cast<size_t>(y - y0) * w * 3;
        const int b = layout.span_begin[y], e = layout.span_end[y];
        fill_background(row_out, 0, b, k.bg_srgb);
        fill_background(row_out, e, w, k.bg_srgb);
        if (e <= b)
            continue;
        int parts[3][2];
        disc_parts(layout, y, parts);
        disc_cosines(f.s, static_cast<float>(layout.radius), w, layout.pic.height, y, b, e, cz);
        disc_row_coords(static_cast<float>(layout.radius), w, layout.pic.height, y, kGlobeLatitude * kPi / 180, half, e,
                        room.lon.data(), room.lat.data());
        disc_texel_coords(room.lon.data(), room.lat.data(), b, e, w, center, sx, sy, tw, tx, ty);
        texel_spots(tx, ty, b, e, tw, th, off, down, wts);
        for (int p = 0; p < 3; p += 2)
            for (int x = parts[p][0]; x < parts[p][1]; x++)
                cover[x] = rim_cover(layout, x, y);
        auto sample = [&](const uint8_t *tex, int from, int to, uint8_t *d) {
            sample_run(tex, tw, off, down, wts, from, to, d);
        };
        // The rims blend both maps with the margin.
        for (int p = 0; p < 3; p += 2) {
            const int from = parts[p][0], to = parts[p][1];
            if (to <= from)
                continue;
            sample(dtex, from, to, day);
            sample(ntex, from, to, night);
            shade_earth_row(cz + from, day + 3 * static_cast<size_t>(from), night + 3 * static_cast<size_t>(from),
                            cover + from, to - from, k, row_out + 3 * static_cast<size_t>(from));
        }
        shade_inside_runs(cz, parts[1][0], parts[1][1], k, day, night, row_out, [&](int m, int from, int to, uint8_t *d) {
            if (m != 1)
                sample(dtex, from, to, m == 2 ? day : d);
            if (m != 0)
                sample(ntex, from, to, m == 2 ? night : d);
        });
    }
}

__attribute__((noinline)) static void render_sampled_moon_rows(const Layout &layout, const FrameSun &f, int y0,
                                                               int y1, uint8_t *out)
{
    const int w = layout.pic.width, half = w / 2;
    const Image &tex = layout.moon_src->levels[layout.src_level];
    const int tw = tex.width, th = tex.height;
    const float sx = static_cast<float>(tw / (2 * kPi)), sy = static_cast<float>(th / kPi);
    const float *dec = srgb_decode_table();
    const float *tab = layout.moon_table.data();
    const uint8_t *enc = srgb_encode_table();
    const float lit = static_cast<float>(layout.moon_soft);
    float bg[3] = {f.bg[0], f.bg[1], f.bg[2]};
    const float dark_weight = moon_weight(-1.0, 0.0);
    const uint8_t *dark = scaled_byte_tables() + (static_cast<int>(dark_weight * 255.0f + 0.5f) << 8);
    thread_local DiscRow room;
    room.reset(w, tw);
    float *cz = room.cz.data();
    int32_t *tx = room.tx.data(), *ty = room.ty.data();
    for (int y = y0; y < y1; y++) {
        uint8_t *dst = out + static_cast<size_t>(y - y0) * w * 3;
        const int b = layout.span_begin[y], e = layout.span_end[y];
        const int ib = layout.inner_begin[y], ie = layout.inner_end[y];
        fill_background(dst, 0, b, kSpace);
        fill_background(dst, e, w, kSpace);
        if (e <= b)
            continue;
        disc_cosines(f.s, static_cast<float>(layout.radius), w, layout.pic.height, y, b, e, cz);
        // Seen from the Earth, lunar east is on the right when north is up.
        disc_row_coords(static_cast<float>(layout.radius), w, layout.pic.height, y, 0.0, half, e, room.lon.data(),
                        room.lat.data());
        disc_texel_coords(room.lon.data(), room.lat.data(), b, e, w, 0.0f, sx, sy, tw, tx, ty);
        uint8_t *samples = room.day.data();
        moon_row_samples(tex.rgb.data(), tw, th, tx, ty, b, e, std::clamp(half, b, e - 1),
                         {room.off.data(), room.down.data(), room.wts.data(), room.blend.data()}, samples);
        for (int x = b; x < e; x++) {
            const uint8_t cover = x >= ib && x < ie ? 255 : rim_cover(layout, x, y);
            if (cover == 0) {
                put(dst + 3 * x, kSpace);
                continue;
            }
            const uint8_t *d = samples + 3 * x;
            const float c = cz[x];
            if (cover == 255 && c >= lit) {
                put(dst + 3 * x, d);
            } else if (cover == 255 && c <= -lit) {
                dst[3 * x] = dark[d[0]];
                dst[3 * x + 1] = dark[d[1]];
                dst[3 * x + 2] = dark[d[2]];
            } else {
                float wt = tab[shade_index(c)];
                blend_store(dec[d[0]] * wt, dec[d[1]] * wt, dec[d[2]] * wt, cover, bg, enc, dst + 3 * x);
            }
        }
    }
}

static void globe_sun(const Layout &layout, double jd, FrameSun *f);

void globe_center(const Layout &layout, double jd, double *lat, double *lon)
{
    FrameSun f;
    globe_sun(layout, jd, &f);
    *lat = kGlobeLatitude;
    *lon = f.center_lon;
}

static void set_sun(FrameSun *f, double x, double y, double z)
{
    f->s[0] = static_cast<float>(x);
    f->s[1] = static_cast<float>(y);
    f->s[2] = static_cast<float>(z);
}

static void map_sun(const Layout &layout, double jd, FrameSun *f)
{
    SunState sun = sun_state(jd);
    double d = sun.subsolar_lat * kPi / 180, l = sun.subsolar_lon * kPi / 180;
    set_sun(f, std::cos(d) * std::cos(l), std::cos(d) * std::sin(l), std::sin(d));
    f->bg_srgb = kMapMargin;
    // cos Z = sin(lat) sin(d) + cos(lat) cos(d) cos(lon - l)
    f->row_a.resize(layout.row_lat.size());
    f->row_b.resize(layout.row_lat.size());
    for (size_t y = 0; y < layout.row_lat.size(); y++) {
        f->row_a[y] = static_cast<float>(std::sin(layout.row_lat[y]) * std::sin(d));
        f->row_b[y] = static_cast<float>(std::cos(layout.row_lat[y]) * std::cos(d));
    }
    f->col_c.resize(layout.col_lon.size());
    for (size_t x = 0; x < layout.col_lon.size(); x++)
        f->col_c[x] = static_cast<float>(std::cos(layout.col_lon[x] - l));
    for (size_t x = 0; x < f->col_c.size(); x += kRun) {
        float lo = f->col_c[x], hi = lo;
        for (size_t i = x; i < x + kRun && i < f->col_c.size(); i++) {
            lo = std::fmin(lo, f->col_c[i]);
            hi = std::fmax(hi, f->col_c[i]);
        }
        f->run_c_min.push_back(lo);
        f->run_c_max.push_back(hi);
    }
}

static void globe_sun(const Layout &layout, double jd, FrameSun *f)
{
    SunState sun = sun_state(jd);
    const double center_lon = layout.follow_sun ? wrap180(sun.subsolar_lon - kGlobeLagBehindSun) : layout.center_lon;
    f->center_lon = center_lon;
    // The sun's direction in view space: x right, y up, z towards the viewer.
    double lat0 = kGlobeLatitude * kPi / 180, d = sun.subsolar_lat * kPi / 180;
    double dl = (sun.subsolar_lon - center_lon) * kPi / 180;
    set_sun(f, std::cos(d) * std::sin(dl),
            std::cos(lat0) * std::sin(d) - std::sin(lat0) * std::cos(d) * std::cos(dl),
            std::sin(lat0) * std::sin(d) + std::cos(lat0) * std::cos(d) * std::cos(dl));
}

static void moon_sun(double jd, FrameSun *f)
{
    MoonState moon = moon_state(jd);
    double i = moon.phase_angle * kPi / 180, chi = moon.bright_limb_angle * kPi / 180;
    // Position angles run from north through east, and east is on the left
    // of a north-up view of the sky.
    set_sun(f, -std::sin(i) * std::sin(chi), std::sin(i) * std::cos(chi), std::cos(i));
}

static void render_rows(const Layout &layout, const FrameSun &f, int y0, int y1, uint8_t *out)
{
    switch (layout.pic.kind) {
    case PictureKind::map:
        render_sampled_map_rows(layout, f, y0, y1, out);
        break;
    case PictureKind::globe:
        render_sampled_globe_rows(layout, f, y0, y1, out);
        break;
    case PictureKind::moon:
        render_sampled_moon_rows(layout, f, y0, y1, out);
        break;
    }
}

static void frame_sun(const Layout &layout, double jd, FrameSun *f)
{
    switch (layout.pic.kind) {
    case PictureKind::map:
        map_sun(layout, jd, f);
        break;
    case PictureKind::globe:
        globe_sun(layout, jd, f);
        break;
    case PictureKind::moon:
        moon_sun(jd, f);
        break;
    }
    linear_background(f->bg_srgb, f->bg);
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
    frame_sun(layout, jd, &f);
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
    frame_sun(layout, jd, &f);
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
