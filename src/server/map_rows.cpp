// The maps' rows. Separable maps (Mercator, Peters, equirectangular) take
// each row as a weighted sum of a few texture rows already resampled to the
// map's columns; Mollweide's rows stretch, so each is summed at the
// texture's width and then enlarged or shrunk to the row's own pace.
#include "picture_rows.h"

#include "kernels.h"
#include "resample_rows.h"
#include "row_shade.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace lumara {

static constexpr double kPi = 3.14159265358979323846;

// Per-row room of the maps, kept with the thread so that bands of large
// pictures do not map and unmap memory each time.
struct MapRoom {
    std::vector<float> cz, lon;
    std::vector<uint8_t> day, night, cover;
    // Under clouds: each pixel's opacity, where its sky column lies, and
    // the row's two sky rows blended.
    std::vector<uint16_t> clouds, blended;
    std::vector<uint32_t> sky_pos;

    void reset(int w, const CloudSky *sky)
    {
        cz.resize(w);
        lon.resize(w);
        day.resize(static_cast<size_t>(w) * 3);
        night.resize(day.size());
        cover.resize(w);
        if (sky) {
            clouds.resize(w);
            sky_pos.resize(w);
            blended.resize(sky->stride);
        }
    }
};

static void draw_separable_rows(const Layout &layout, const FrameSun &f, int y0, int y1, uint8_t *out)
{
    const int w = layout.pic.width;
    const Image &tday = layout.earth_src->day[layout.src_level], &tnight = layout.earth_src->night[layout.src_level];
    const EarthShader k = earth_shader(f);
    thread_local MapRoom room;
    thread_local ColumnRows cache;
    const CloudSky *sky = f.clouds.get();
    room.reset(w, sky);
    cache.reset(w, tday.width);
    // Plain pointers: the loops below then need no lookups of the thread's
    // own variables.
    float *cz = room.cz.data();
    uint8_t *day = room.day.data(), *night = room.night.data();
    const float *cc = f.col_c.data();
    const uint8_t *rows[Layout::Taps::kMax];
    // Each column has one longitude, so one place in the sky's rows.
    uint16_t *clouds = sky ? room.clouds.data() : nullptr;
    const uint32_t scale = cloud_scale(f.cloud_fade);
    if (sky)
        cloud_positions(*sky, layout.col_lon.data(), w, room.sky_pos.data());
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
        // A map the whole row weighs by zero is not needed, clouds or none.
        for (int m = 0; m < 2; m++) {
            if (m == 0 ? hi <= k.night_cos : lo >= k.day_cos + 0.002f)
                continue;
            for (int i = 0; i < t.n; i++)
                rows[i] = cache.get(layout, m == 0 ? tday : tnight, m, t.first + i);
            if (t.n == 1)
                (m == 0 ? dp : np) = rows[0];
            else
                sum_rows(rows, t, static_cast<size_t>(w) * 3, m == 0 ? day : night);
        }
        if (sky) {
            cloud_row_at(*sky, layout.row_lat[y], room.blended.data());
            cloud_columns(room.blended.data(), room.sky_pos.data(), scale, 0, w, clouds);
            shade_earth_row(cz, dp, np, nullptr, w, k, dst, clouds);
        } else {
            shade_map_row(f, y, cz, dp, np, w, k, dst);
        }
    }
}

// Mollweide's room besides MapRoom's: the summed texture rows, the same
// turned to start where the row starts reading, their running sums, and the
// positions or stretch ends of the row's pixels.
struct MollweideRoom {
    std::vector<uint8_t> vday, vnight, rday, rnight;
    std::vector<std::vector<uint8_t>> padded = std::vector<std::vector<uint8_t>>(Layout::Taps::kMax);
    std::vector<uint32_t> pday, pnight;
    std::vector<int32_t> pos;
    std::vector<float> ends, inv, sums;
    size_t vsize = 0, rsize = 0;

    void reset(int w, int tw)
    {
        vsize = (static_cast<size_t>(tw) + Layout::Taps::kMax) * 3;
        // Three texels longer than the map, so that no lookup wraps.
        rsize = (static_cast<size_t>(tw) + 3) * 3;
        vday.resize(vsize);
        vnight.resize(vsize);
        // Eight bytes more, for the AVX2 lerp's gathers.
        rday.resize(rsize + 8);
        rnight.resize(rsize + 8);
        for (auto &p : padded)
            p.resize(vsize);
        // One more, for running_sums' last store.
        pday.resize(rsize + 4);
        pnight.resize(rsize + 4);
        pos.resize(w);
        ends.resize(static_cast<size_t>(w) + 1);
        inv.resize(w);
        sums.resize((static_cast<size_t>(w) + 1) * 4);
    }
};

// One Mollweide row as it is drawn: where it lies, what it needs.
struct MollweideRow {
    int y, x0, x1, i0, i1;    // covered stretch, and fully covered within it
    bool need[2];             // day map, night map
    float per_pixel, left;    // texels per pixel; u at x = 0
    float off;                // u texels from the left edge are u + off into the turned rows
};

// The row's texture rows summed at the texture's width, then turned to
// start at texel `start`; the padding repeats the row's first texels,
// enough for the start + 3 that follow the wrap.
static void turned_rows(const Layout &layout, const MollweideRow &r, int start, MollweideRoom *room)
{
    const Image &tday = layout.earth_src->day[layout.src_level], &tnight = layout.earth_src->night[layout.src_level];
    const int tw = tday.width;
    const Layout::Taps &t = layout.row_taps[r.y];
    const uint8_t *rows[Layout::Taps::kMax];
    for (int m = 0; m < 2; m++) {
        if (!r.need[m])
            continue;
        const Image &tex = m == 0 ? tday : tnight;
        uint8_t *v = (m == 0 ? room->vday : room->vnight).data(), *turned = (m == 0 ? room->rday : room->rnight).data();
        for (int i = 0; i < t.n; i++) {
            padded_row(tex, t.first + i, room->padded[i].data());
            rows[i] = room->padded[i].data();
        }
        sum_rows(rows, t, room->vsize, v);
        const size_t n1 = static_cast<size_t>(tw - start) * 3;
        std::memcpy(turned, v + 3 * static_cast<size_t>(start), n1);
        std::memcpy(turned + n1, v, room->rsize - n1);
    }
}

// A row with fewer texels than pixels: each pixel the blend of the two
// texels around its centre, shaded as its colours are made, in runs of
// one light on the inside.
static void mollweide_enlarged(const MollweideRow &r, const float *cz, const uint8_t *cover, const uint16_t *clouds,
                               const EarthShader &k, MollweideRoom *room, uint8_t *day, uint8_t *night, uint8_t *dst)
{
    const float twf = static_cast<float>(room->rsize / 3 - 3);
    int32_t *pos = room->pos.data();
    const uint8_t *rday = room->rday.data(), *rnight = room->rnight.data();
    // Positions in 1/256 texel into the turned rows.
    const float first = r.off - 0.5f;
    for (int x = r.x0; x < r.x1; x++) {
        float u = r.left + (x + 0.5f) * r.per_pixel;
        u = u < 0.0f ? 0.0f : u > twf ? twf : u;
        pos[x] = static_cast<int32_t>((u + first) * 256.0f + 0.5f);
    }
    auto lerp_one = [&](const uint8_t *src, int from, int to, uint8_t *d) { lerp_run(src, pos, from, to, d); };
    auto lerp_both = [&](int from, int to) { lerp_run2(rday, rnight, pos, from, to, day, night); };
    // The rims blend both maps (those the row has) with the margin.
    auto lerp_rim = [&](int from, int to) {
        if (r.need[0] && r.need[1])
            lerp_both(from, to);
        else
            lerp_one(r.need[0] ? rday : rnight, from, to, r.need[0] ? day : night);
    };
    if (clouds) {
        lerp_rim(r.x0, r.i0);
        lerp_rim(r.i1, r.x1);
        maps_by_light(cz, r.i0, r.i1, k, [&](int m, int from, int to) {
            if (m == 2)
                lerp_both(from, to);
            else
                lerp_one(m == 0 ? rday : rnight, from, to, m == 0 ? day : night);
        });
        const int parts[3][2] = {{r.x0, r.i0}, {r.i0, r.i1}, {r.i1, r.x1}};
        for (int p = 0; p < 3; p++) {
            const int from = parts[p][0], n = parts[p][1] - from;
            if (n > 0)
                shade_earth_row(cz + from, day + 3 * static_cast<size_t>(from), night + 3 * static_cast<size_t>(from),
                                p == 1 ? nullptr : cover + from, n, k, dst + 3 * static_cast<size_t>(from),
                                clouds + from);
        }
        return;
    }
    for (int p = 0; p < 3; p += 2) {
        const int from = p == 0 ? r.x0 : r.i1, to = p == 0 ? r.i0 : r.x1;
        if (to <= from)
            continue;
        lerp_rim(from, to);
        shade_earth_row(cz + from, day + 3 * static_cast<size_t>(from), night + 3 * static_cast<size_t>(from),
                        cover + from, to - from, k, dst + 3 * static_cast<size_t>(from));
    }
    shade_inside_runs(cz, r.i0, r.i1, k, day, night, dst, [&](int m, int from, int to, uint8_t *d) {
        if (m == 2)
            lerp_both(from, to);
        else
            lerp_one(m == 0 ? rday : rnight, from, to, d);
    });
}

// A row with more texels than pixels: each pixel the mean of its stretch of
// the turned row, from the row's running sums at the stretch's ends.
static void mollweide_shrunk(const MollweideRow &r, MollweideRoom *room, uint8_t *day, uint8_t *night)
{
    const float twf = static_cast<float>(room->rsize / 3 - 3);
    float *ends = room->ends.data(), *inv = room->inv.data();
    for (int x = r.x0; x <= r.x1; x++)
        ends[x] = std::clamp(r.left + x * r.per_pixel, 0.0f, twf);
    for (int x = r.x0; x < r.x1; x++)
        inv[x] = 1.0f / (ends[x + 1] - ends[x]);
    for (int m = 0; m < 2; m++) {
        if (!r.need[m])
            continue;
        const uint8_t *row = (m == 0 ? room->rday : room->rnight).data();
        uint32_t *pre = (m == 0 ? room->pday : room->pnight).data();
        running_sums(row, room->rsize / 3, pre);
        uint8_t *d = m == 0 ? day : night;
        stretch_means(pre, row, ends, inv, r.off, r.x0, r.x1, room->sums.data(), d);
        // A pixel past the map's edge (a rim's sliver, only ever at the
        // ends of the row) takes the texel at the edge, as the difference
        // of two large sums would lose it.
        auto sliver = [&](int x) {
            if (ends[x + 1] - ends[x] >= 1e-3f)
                return false;
            const int i = static_cast<int>(std::fmin(ends[x], twf - 1e-3f) + r.off);
            put(d + 3 * x, row + 3 * static_cast<size_t>(i));
            return true;
        };
        for (int x = r.x0; x < r.x1 && sliver(x); x++) {
        }
        for (int x = r.x1 - 1; x >= r.x0 && sliver(x); x--) {
        }
    }
}

static void draw_mollweide_rows(const Layout &layout, const FrameSun &f, int y0, int y1, uint8_t *out)
{
    const int w = layout.pic.width;
    const int tw = layout.earth_src->day[layout.src_level].width;
    const EarthShader k = earth_shader(f);
    thread_local MapRoom room;
    thread_local MollweideRoom mroom;
    const CloudSky *sky = f.clouds.get();
    room.reset(w, sky);
    mroom.reset(w, tw);
    float *cz = room.cz.data();
    uint8_t *day = room.day.data(), *night = room.night.data(), *cover = room.cover.data();
    const float shift = static_cast<float>(layout.center_lon / 360.0 * tw);
    // Texel s0 is the turned rows' first (off in [0.5, 1.5)).
    const int s0 = static_cast<int>(std::floor(shift - 0.5f));
    const int start = ((s0 % tw) + tw) % tw;
    const int steps = static_cast<int>(layout.col_lon.size());
    uint16_t *clouds = sky ? room.clouds.data() : nullptr;
    const uint32_t scale = cloud_scale(f.cloud_fade);
    const float center = static_cast<float>(layout.center_lon * kPi / 180);
    for (int y = y0; y < y1; y++) {
        uint8_t *dst = out + static_cast<size_t>(y - y0) * w * 3;
        const float a = f.row_a[y], b = f.row_b[y];
        MollweideRow r;
        r.y = y;
        r.x0 = layout.span_begin[y];
        r.x1 = layout.span_end[y];
        fill_background(dst, 0, r.x0, k.bg_srgb);
        fill_background(dst, r.x1, w, k.bg_srgb);
        if (r.x1 <= r.x0)
            continue;
        r.i0 = std::clamp(layout.inner_begin[y], r.x0, r.x1);
        r.i1 = std::clamp(layout.inner_end[y], r.i0, r.x1);
        // Longitude runs through the fine grid at this row's pace.
        mollweide_cosines(layout.col_offset.data(), layout.row_lon_step[y], steps / 2.0f, steps, f.col_c.data(), a, b,
                          r.x0, r.x1, cz);
        // A row all in full night needs no day map, one all in full day
        // no night map (the unused one is then weighed by zero, under
        // clouds too).
        r.need[0] = a + b > k.night_cos;
        r.need[1] = a - b < k.day_cos + 0.002f;
        turned_rows(layout, r, start, &mroom);
        for (int x = r.x0; x < r.i0; x++)
            cover[x] = rim_cover(layout, x, y);
        for (int x = r.i1; x < r.x1; x++)
            cover[x] = rim_cover(layout, x, y);
        // Every pixel of the row spans the same number of texels.
        const double yn = 1 - 2 * (y + 0.5) / layout.pic.height;
        const double cos_t = std::sqrt(std::fmax(1e-6, 1 - yn * yn));
        r.per_pixel = static_cast<float>(tw / (w * cos_t));
        r.left = static_cast<float>((1 - w / 2.0 / (w / 2.0 * cos_t)) / 2 * tw);
        r.off = shift - static_cast<float>(s0);
        if (sky) {
            // x from the centre line is longitude times the cosine of
            // the row's auxiliary angle.
            const float per = static_cast<float>(2 * kPi / (w * cos_t));
            for (int x = r.x0; x < r.x1; x++)
                room.lon[x] = center + (x + 0.5f - w / 2.0f) * per;
            cloud_positions(*sky, room.lon.data() + r.x0, r.x1 - r.x0, room.sky_pos.data() + r.x0);
            cloud_row_at(*sky, layout.row_lat[y], room.blended.data());
            cloud_columns(room.blended.data(), room.sky_pos.data(), scale, r.x0, r.x1, clouds);
        }
        if (r.per_pixel <= 1.0f) {
            mollweide_enlarged(r, cz, cover, clouds, k, &mroom, day, night, dst);
            continue;
        }
        mollweide_shrunk(r, &mroom, day, night);
        const int parts[3][2] = {{r.x0, r.i0}, {r.i0, r.i1}, {r.i1, r.x1}};
        for (int p = 0; p < 3; p++) {
            const int from = parts[p][0], n = parts[p][1] - parts[p][0];
            if (n > 0)
                shade_earth_row(cz + from, &day[3 * static_cast<size_t>(from)],
                                &night[3 * static_cast<size_t>(from)], p == 1 ? nullptr : &cover[from], n, k,
                                dst + 3 * static_cast<size_t>(from), clouds ? clouds + from : nullptr);
        }
    }
}

void draw_map_rows(const Layout &layout, const FrameSun &f, int y0, int y1, uint8_t *out)
{
    if (layout.row_lon_step.empty())
        draw_separable_rows(layout, f, y0, y1, out);
    else
        draw_mollweide_rows(layout, f, y0, y1, out);
}

} // namespace lumara
