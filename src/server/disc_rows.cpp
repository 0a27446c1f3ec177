// The globe's and the moon's rows: each pixel of the disc looked up in its
// texture where the view puts it, then shaded; the rims antialiased
// against space.
#include "picture_rows.h"

#include "kernels.h"
#include "row_shade.h"
#include "shade.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace lumara {

static constexpr double kPi = 3.14159265358979323846;

// The covered stretch of a disc's row split into the left rim, the fully
// covered inside and the right rim.
static void disc_parts(const Layout &layout, int y, int parts[3][2])
{
    // The clamps keep b <= ib <= ie <= e, so the three parts meet without gap or overlap; they
    // need b <= e, which the caller checks first. With b 10, e 20 and an inner stretch of 0 to 0,
    // ib and ie both become 10: the left rim and the inside are empty and the right rim takes 10
    // to 20.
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
    // Indexed by picture column, not from the start of the span: a row fills its own b to e, and
    // other entries may still hold what an earlier row left.
    std::vector<float> cz, lon, lat;
    std::vector<uint16_t> clouds;
    std::vector<int32_t> tx, ty, sky_x, sky_y;
    std::vector<uint32_t> off, down, wts;
    std::vector<uint8_t> day, night, cover;
    std::vector<uint16_t> blend;

    // Resizing to the size already held allocates nothing, so a thread drawing bands of one
    // picture pays once. Nothing is cleared. A larger size can move the buffers, so pointers into
    // them are taken after this call.
    void reset(int w, int tw)
    {
        cz.resize(w);
        lon.resize(w);
        lat.resize(w);
        clouds.resize(w);
        tx.resize(w);
        ty.resize(w);
        sky_x.resize(w);
        sky_y.resize(w);
        off.resize(w);
        down.resize(w);
        wts.resize(w);
        day.resize(static_cast<size_t>(w) * 3);
        night.resize(static_cast<size_t>(w) * 3);
        cover.resize(w);
        blend.resize((static_cast<size_t>(tw) + 1) * 3);
    }
};

// Draws rows y0 up to but not including y1, with out pointing at row y0 rather than at the top of
// the picture. Each row finds its light and texture positions first, then samples and shades the
// two rims and the inside separately.
void draw_globe_rows(const Layout &layout, const FrameSun &f, int y0, int y1, uint8_t *out)
{
    const int w = layout.pic.width, half = w / 2;
    const EarthShader k = earth_shader(f);
    const Image &tday = layout.earth_src->day[layout.src_level], &tnight = layout.earth_src->night[layout.src_level];
    const int tw = tday.width, th = tday.height;
    // Texels per radian: the texture spans a full turn across and half a turn down. One of 4096 by
    // 2048 gives about 651.9 both ways.
    const float sx = static_cast<float>(tw / (2 * kPi)), sy = static_cast<float>(th / kPi);
    const float center = static_cast<float>(f.center_lon * kPi / 180);
    thread_local DiscRow room;
    room.reset(w, tw);
    float *cz = room.cz.data();
    int32_t *tx = room.tx.data(), *ty = room.ty.data();
    uint32_t *off = room.off.data(), *down = room.down.data(), *wts = room.wts.data();
    uint8_t *day = room.day.data(), *night = room.night.data(), *cover = room.cover.data();
    const uint8_t *dtex = tday.rgb.data(), *ntex = tnight.rgb.data();
    const CloudSky *sky = f.clouds.get();
    uint16_t *clouds = room.clouds.data();
    const uint32_t scale = cloud_scale(f.cloud_fade);
    for (int y = y0; y < y1; y++) {
        uint8_t *row_out = out + static_cast<size_t>(y - y0) * w * 3;
        const int b = layout.span_begin[y], e = layout.span_end[y];
        fill_background(row_out, 0, b, k.bg_srgb);
        fill_background(row_out, e, w, k.bg_srgb);
        // A row that misses the disc is already complete, as the two fills meet when b equals e.
        if (e <= b)
            continue;
        int parts[3][2];
        disc_parts(layout, y, parts);
        disc_cosines(f.s, static_cast<float>(layout.radius), w, layout.pic.height, y, b, e, cz);
        disc_row_coords(static_cast<float>(layout.radius), w, layout.pic.height, y, kGlobeLatitude * kPi / 180, half, e,
                        room.lon.data(), room.lat.data());
        disc_texel_coords(room.lon.data(), room.lat.data(), b, e, w, center, sx, sy, tw, tx, ty);
        texel_spots(tx, ty, b, e, tw, th, off, down, wts);
        // Stepping by two visits the rims alone. The inside gets no cover values, so cover must
        // not be read there.
        for (int p = 0; p < 3; p += 2)
            for (int x = parts[p][0]; x < parts[p][1]; x++)
                cover[x] = rim_cover(layout, x, y);
        // Writes each pixel at its own column of d, which is why whole buffers are passed here and
        // the shading reads them from 3 * from.
        auto sample = [&](const uint8_t *tex, int from, int to, uint8_t *d) {
            sample_run(tex, tw, off, down, wts, from, to, d);
        };
        if (sky) {
            // The sky is looked up as the textures are, at its own scale.
            disc_texel_coords(room.lon.data(), room.lat.data(), b, e, w, center,
                              static_cast<float>(sky->width / (2 * kPi)), static_cast<float>(sky->height / kPi),
                              sky->width, room.sky_x.data(), room.sky_y.data());
            cloud_spots(sky->alpha.data(), sky->stride, sky->width, sky->height, room.sky_x.data(), room.sky_y.data(),
                        scale, b, e, clouds);
            // The rims blend both maps; inside, each pixel takes the maps
            // its light weighs.
            for (int p = 0; p < 3; p += 2) {
                sample(dtex, parts[p][0], parts[p][1], day);
                sample(ntex, parts[p][0], parts[p][1], night);
            }
            // The run's m picks the maps: 0 the day alone, 1 the night alone, anything else both.
            // The buffer of a map left out keeps old bytes, and the shading below is still handed
            // both, so the runs must agree with the weights the shader uses.
            maps_by_light(cz, parts[1][0], parts[1][1], k, [&](int m, int from, int to) {
                if (m != 1)
                    sample(dtex, from, to, day);
                if (m != 0)
                    sample(ntex, from, to, night);
            });
            // All pointers are moved on by the same from, so that index 0 is one pixel in each of
            // them. A null cover stands for the fully covered inside.
            for (int p = 0; p < 3; p++) {
                const int from = parts[p][0], to = parts[p][1];
                if (to > from)
                    shade_earth_row(cz + from, day + 3 * static_cast<size_t>(from),
                                    night + 3 * static_cast<size_t>(from), p == 1 ? nullptr : cover + from, to - from,
                                    k, row_out + 3 * static_cast<size_t>(from), clouds + from);
            }
            continue;
        }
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
        // A run that needs one map is sampled straight into the d it is given; a run with m of 2
        // puts both maps in the work buffers, to be mixed from there.
        shade_inside_runs(cz, parts[1][0], parts[1][1], k, day, night, row_out, [&](int m, int from, int to, uint8_t *d) {
            if (m != 1)
                sample(dtex, from, to, m == 2 ? day : d);
            if (m != 0)
                sample(ntex, from, to, m == 2 ? night : d);
        });
    }
}

void draw_moon_rows(const Layout &layout, const FrameSun &f, int y0, int y1, uint8_t *out)
{
    const int w = layout.pic.width, half = w / 2;
    const Image &tex = layout.moon_src->levels[layout.src_level];
    const int tw = tex.width, th = tex.height;
    // The level may hold only some of the columns, so the scale across comes from the full width,
    // not from tw. With a full width of 1024 and 512 columns kept, sx is about 163 texels per
    // radian; tw would give half that and put features in the wrong place.
    const int full = layout.moon_src->width_of(layout.src_level);
    const float sx = static_cast<float>(full / (2 * kPi)), sy = static_cast<float>(th / kPi);
    // Positions count from the first column the level kept.
    const float first = static_cast<float>(-layout.moon_src->first_of(layout.src_level) * 2 * kPi / full);
    const float *dec = srgb_decode_table();
    const float *tab = layout.moon_table.data();
    const uint8_t *enc = srgb_encode_table();
    const float lit = static_cast<float>(layout.moon_soft);
    float bg[3] = {f.bg[0], f.bg[1], f.bg[2]};
    const float dark_weight = moon_weight(-1.0, 0.0);
    // Picks the 256-byte table for the unlit side's weight, rounded to a byte. A weight of 0.02
    // gives 5.6, cut to 5, so the table starts at 1280 and dark[v] is v already scaled.
    const uint8_t *dark = scaled_byte_tables() + (static_cast<int>(dark_weight * 255.0f + 0.5f) << 8);
    thread_local DiscRow room;
    room.reset(w, tw);
    float *cz = room.cz.data();
    int32_t *tx = room.tx.data(), *ty = room.ty.data();
    for (int y = y0; y < y1; y++) {
        uint8_t *dst = out + static_cast<size_t>(y - y0) * w * 3;
        const int b = layout.span_begin[y], e = layout.span_end[y];
        // Left unclamped, unlike the globe's: these are only compared with x, which stays within b
        // to e, and an empty inner stretch simply makes each pixel a rim pixel.
        const int ib = layout.inner_begin[y], ie = layout.inner_end[y];
        fill_background(dst, 0, b, kSpace);
        fill_background(dst, e, w, kSpace);
        if (e <= b)
            continue;
        disc_cosines(f.s, static_cast<float>(layout.radius), w, layout.pic.height, y, b, e, cz);
        // Seen from the Earth, lunar east is on the right when north is up.
        disc_row_coords(static_cast<float>(layout.radius), w, layout.pic.height, y, 0.0, half, e, room.lon.data(),
                        room.lat.data());
        disc_texel_coords(room.lon.data(), room.lat.data(), b, e, w, first, sx, sy, tw, tx, ty);
        uint8_t *samples = room.day.data();
        // The clamp needs e > b, which the check above ensures, and keeps the middle column inside
        // the span. The samples land in the day buffer, free here because the moon has one
        // texture.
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
            // Full light leaves the texture's bytes as they are, so they are copied without
            // decoding. With lit at 0.05, a cosine of 0.3 copies, -0.3 goes through the dark
            // table, and 0.02 is blended below.
            if (cover == 255 && c >= lit) {
                put(dst + 3 * x, d);
            } else if (cover == 255 && c <= -lit) {
                dst[3 * x] = dark[d[0]];
                dst[3 * x + 1] = dark[d[1]];
                dst[3 * x + 2] = dark[d[2]];
            } else {
                // Reached by the soft band around the terminator and by partly covered rim pixels
                // at whatever light they have. The bytes are decoded before weighting, so light
                // and cover are mixed in linear values and encoded once at the end.
                float wt = tab[shade_index(c)];
                blend_store(dec[d[0]] * wt, dec[d[1]] * wt, dec[d[2]] * wt, cover, bg, enc, dst + 3 * x);
            }
        }
    }
}

} // namespace lumara
