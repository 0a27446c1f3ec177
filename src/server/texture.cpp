#include "texture.h"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace lumara {

// Opens without blocking (a FIFO with no writer would hang a blocking
// open), then insists on a regular file before reading a byte.
bool read_texture_file(const std::string &path, TextureFile *out, std::string *error)
{
    out->path = path;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = "cannot open texture '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::unique_ptr<int, void (*)(int *)> guard(&fd, [](int *p) { close(*p); });
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "texture '" + path + "' is not a regular file";
        return false;
    }
    if (st.st_size > kMaxTextureBytes) {
        *error = "texture '" + path + "' is too large (more than " + std::to_string(kMaxTextureBytes >> 20)
                 + " MiB)";
        return false;
    }
    // The size may change while reading: read no more than the bound.
    out->jpeg.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out->jpeg.size()) {
        ssize_t n = read(fd, out->jpeg.data() + got, out->jpeg.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = "cannot read texture '" + path + "': " + std::strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    out->jpeg.resize(got);
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    if (!tj) {
        *error = "cannot start the JPEG decoder for '" + path + "'";
        return false;
    }
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (out->jpeg.empty()
        || tjDecompressHeader3(tj.get(), out->jpeg.data(), out->jpeg.size(), &w, &h, &subsamp, &colorspace) != 0
        || w <= 0 || h <= 0) {
        *error = "texture '" + path + "' is not a readable JPEG image";
        return false;
    }
    if (w > kMaxTextureSide || h > kMaxTextureSide) {
        *error = "texture '" + path + "' is too large (" + std::to_string(w) + " x " + std::to_string(h)
                 + "; at most " + std::to_string(kMaxTextureSide) + " pixels a side)";
        return false;
    }
    if (w < kMinTextureWidth || h < kMinTextureHeight) {
        *error = "texture '" + path + "' is too small (" + std::to_string(w) + " x " + std::to_string(h)
                 + "; at least " + std::to_string(kMinTextureWidth) + " x " + std::to_string(kMinTextureHeight)
                 + ")";
        return false;
    }
    out->width = w;
    out->height = h;
    return true;
}

bool decode_texture(const TextureFile &file, int min_width, Image *out, std::string *error)
{
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    if (!tj) {
        *error = "cannot start the JPEG decoder for '" + file.path + "'";
        return false;
    }
    int nfactors = 0;
    const tjscalingfactor *factors = tjGetScalingFactors(&nfactors);
    int w = file.width, h = file.height;
    for (int i = 0; factors && i < nfactors; i++) {
        const tjscalingfactor f = factors[i];
        if (f.num > f.denom)
            continue;
        int sw = TJSCALED(file.width, f), sh = TJSCALED(file.height, f);
        if (sw >= min_width && sw < w) {
            w = sw;
            h = sh;
        }
    }
    out->width = w;
    out->height = h;
    out->rgb.assign(static_cast<size_t>(w) * h * 3, 0);
    if (tjDecompress2(tj.get(), file.jpeg.data(), file.jpeg.size(), out->rgb.data(), w, 0, h, TJPF_RGB,
                      TJFLAG_ACCURATEDCT) != 0) {
        // Even a mere warning (a truncated file) means grey bands across
        // the world: refuse it.
        *error = "texture '" + file.path + "' is damaged: " + tjGetErrorStr2(tj.get());
        *out = Image{};
        return false;
    }
    return true;
}

bool load_jpeg_file(const std::string &path, Image *out, std::string *error)
{
    TextureFile file;
    return read_texture_file(path, &file, error) && decode_texture(file, file.width, out, error);
}

static float srgb_to_linear(double c)
{
    return static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

static double linear_to_srgb(double l)
{
    return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
}

const float *srgb_decode_table()
{
    static const std::vector<float> table = [] {
        std::vector<float> t(256);
        for (int i = 0; i < 256; i++)
            t[i] = srgb_to_linear(i / 255.0);
        return t;
    }();
    return table.data();
}

const uint16_t *srgb_decode16_table()
{
    static const std::vector<uint16_t> table = [] {
        // One entry more, so that a four-byte load at the last stays inside.
        std::vector<uint16_t> t(257, 0);
        for (int i = 0; i < 256; i++)
            t[i] = static_cast<uint16_t>(std::lround(srgb_to_linear(i / 255.0) * 65535.0));
        return t;
    }();
    return table.data();
}

const uint8_t *srgb_encode_table()
{
    static const std::vector<uint8_t> table = [] {
        // Three bytes more, so that a four-byte load at the last entry
        // stays inside.
        std::vector<uint8_t> t(kEncodeSteps + 3, 255);
        for (int i = 0; i < kEncodeSteps; i++) {
            double v = linear_to_srgb(static_cast<double>(i) / (kEncodeSteps - 1)) * 255.0 + 0.5;
            t[i] = static_cast<uint8_t>(v > 255 ? 255 : v);
        }
        return t;
    }();
    return table.data();
}

size_t fill_holes(Image *img, int black)
{
    const int w = img->width, h = img->height;
    const size_t n = static_cast<size_t>(w) * h;
    // One mask: 2 for a hole, 1 for the texels around it, whose block edges
    // blur into it in the JPEG and are taken too.
    std::vector<uint8_t> grown(n, 0);
    for (size_t i = 0; i < n; i++) {
        const uint8_t *p = &img->rgb[i * 3];
        if (p[0] <= black && p[1] <= black && p[2] <= black)
            grown[i] = 2;
    }
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (grown[static_cast<size_t>(y) * w + x] == 2)
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++) {
                        int yy = y + dy, xx = (x + dx + w) % w;
                        if (yy >= 0 && yy < h && grown[static_cast<size_t>(yy) * w + xx] == 0)
                            grown[static_cast<size_t>(yy) * w + xx] = 1;
                    }

    std::vector<size_t> pending;
    for (size_t i = 0; i < n; i++)
        if (grown[i])
            pending.push_back(i);
    const size_t filled = pending.size();

    // Each pass fills the texels that touch known ones, so values flow in
    // from the rim; a hole with no known texel at all stays as it is.
    std::vector<std::pair<size_t, std::array<int, 3>>> next;
    while (!pending.empty()) {
        next.clear();
        std::vector<size_t> still;
        for (size_t i : pending) {
            int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
            int sum[3] = {0, 0, 0}, count = 0;
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    int yy = y + dy, xx = (x + dx + w) % w;
                    if ((dx == 0 && dy == 0) || yy < 0 || yy >= h)
                        continue;
                    size_t j = static_cast<size_t>(yy) * w + xx;
                    if (grown[j])
                        continue;
                    for (int c = 0; c < 3; c++)
                        sum[c] += img->rgb[j * 3 + c];
                    count++;
                }
            if (count == 0) {
                still.push_back(i);
                continue;
            }
            next.push_back({i, {(sum[0] + count / 2) / count, (sum[1] + count / 2) / count,
                                (sum[2] + count / 2) / count}});
        }
        if (next.empty())
            return filled - still.size();
        for (const auto &[i, v] : next) {
            for (int c = 0; c < 3; c++)
                img->rgb[i * 3 + c] = static_cast<uint8_t>(v[c]);
            grown[i] = 0;
        }
        pending.swap(still);
    }
    return filled;
}

// Fills column x from row `first` to row `last` (inclusive, in either
// order) with the rows before `first`, mirrored across it: the filled part
// continues the texture of its surroundings instead of smearing one colour.
static void mirror_fill_column(Image *img, int x, int first, int last)
{
    const int w = img->width, h = img->height;
    const int step = last >= first ? 1 : -1;
    for (int y = first, k = 0;; y += step, k++) {
        const int src = std::clamp(first - step * (k + 1), 0, h - 1);
        std::memcpy(&img->rgb[(static_cast<size_t>(y) * w + x) * 3], &img->rgb[(static_cast<size_t>(src) * w + x) * 3],
                    3);
        if (y == last)
            break;
    }
}

static int row_of_latitude(const Image &img, double lat)
{
    int y = static_cast<int>(std::lround((90.0 - lat) / 180.0 * img.height));
    return y < 0 ? 0 : y > img.height ? img.height : y;
}

// The dark patch as found: 1 the patch, 2 its edge, over the rows base to
// end_row - 1; the long runs it was found from lie in rows first_row to
// last_row.
struct DarkPatch {
    int w = 0, base = 0, end_row = 0;
    int first_row = 0, last_row = -1;
    std::vector<uint8_t> mask;

    size_t at(int x, int y) const { return static_cast<size_t>(y - base) * w + x; }
};

// The open Southern Ocean is about (2, 16, 59); the patch (5, 4, 22).
static bool dark_texel(const Image &img, int x, int y)
{
    const uint8_t *p = &img.rgb[(static_cast<size_t>(y) * img.width + x) * 3];
    return p[0] <= 14 && p[1] <= 8 && p[2] <= 36;
}

// Marks the long dark runs of rows y0 .. y1 - 1; returns how many texels.
// Only long runs count: a sea texel here and there may be as dark, but not
// seven degrees of longitude in a row.
static size_t mark_long_runs(const Image &img, int y0, int y1, DarkPatch *d)
{
    const int w = img.width;
    const int min_run = std::max(8, w / 50);
    size_t marked = 0;
    d->first_row = img.height;
    for (int y = y0; y < y1; y++) {
        int x = 0;
        while (x < w) {
            if (!dark_texel(img, x, y)) {
                x++;
                continue;
            }
            int e = x, gap = 0, end = x;
            while (e < w && gap <= 2) {
                if (dark_texel(img, e, y)) {
                    gap = 0;
                    end = e + 1;
                } else {
                    gap++;
                }
                e++;
            }
            if (end - x >= min_run) {
                for (int i = x; i < end; i++)
                    d->mask[d->at(i, y)] = 1;
                marked += static_cast<size_t>(end - x);
                d->first_row = std::min(d->first_row, y);
                d->last_row = std::max(d->last_row, y);
            }
            x = end + 1;
        }
    }
    return marked;
}

// Between islands and ice the patch breaks into short runs: takes every
// dark texel joined to a long run, within the rows the long runs span (the
// open sea beyond has dark texels of its own).
static void join_dark_neighbours(const Image &img, DarkPatch *d)
{
    const int w = d->w;
    std::vector<size_t> todo;
    for (size_t i = 0; i < d->mask.size(); i++)
        if (d->mask[i])
            todo.push_back(i);
    while (!todo.empty()) {
        const size_t i = todo.back();
        todo.pop_back();
        const int x = static_cast<int>(i % w), y = static_cast<int>(i / w) + d->base;
        const int nx[4] = {(x + 1) % w, (x + w - 1) % w, x, x}, ny[4] = {y, y, y - 1, y + 1};
        for (int k = 0; k < 4; k++) {
            if (ny[k] < d->first_row || ny[k] > d->last_row)
                continue;
            const size_t j = d->at(nx[k], ny[k]);
            if (!d->mask[j] && dark_texel(img, nx[k], ny[k])) {
                d->mask[j] = 1;
                todo.push_back(j);
            }
        }
    }
}

// The patch's edges blur into their neighbours in the JPEG: takes two
// texels beyond them too.
static void grow_edges(int y0, int y1, DarkPatch *d)
{
    const int w = d->w;
    for (int y = y0; y < y1; y++)
        for (int x = 0; x < w; x++)
            if (d->mask[d->at(x, y)] == 1)
                for (int dy = -2; dy <= 2; dy++)
                    for (int dx = -2; dx <= 2; dx++) {
                        int yy = y + dy, xx = (x + dx + w) % w;
                        if (yy >= d->base && yy < d->end_row && d->mask[d->at(xx, yy)] == 0)
                            d->mask[d->at(xx, yy)] = 2;
                    }
}

// A level of the pyramid the patch is filled from.
struct SeaLevel {
    int w, h;
    std::vector<float> c;  // colour sums (weighted), three per texel
    std::vector<float> n;  // weights
};

// The pyramid of rows top .. bottom - 1, each level half the last, summing
// only sea texels outside the patch.
static std::vector<SeaLevel> sea_pyramid(const Image &img, const DarkPatch &d, int top, int bottom)
{
    const int w = img.width;
    auto sea = [&](const uint8_t *p) { return p[0] < 40 && p[2] >= p[0] + 30 && p[2] >= p[1] && p[2] < 160; };
    auto patched = [&](int x, int y) { return y >= d.base && y < d.end_row && d.mask[d.at(x, y)] != 0; };
    std::vector<SeaLevel> levels(1);
    SeaLevel &l0 = levels[0];  // only until the pyramid grows
    l0.w = w;
    l0.h = bottom - top;
    l0.c.assign(static_cast<size_t>(l0.w) * l0.h * 3, 0.0f);
    l0.n.assign(static_cast<size_t>(l0.w) * l0.h, 0.0f);
    for (int y = top; y < bottom; y++)
        for (int x = 0; x < w; x++) {
            const size_t i = static_cast<size_t>(y) * w + x, j = static_cast<size_t>(y - top) * w + x;
            const uint8_t *p = &img.rgb[i * 3];
            if (patched(x, y) || !sea(p))
                continue;
            l0.n[j] = 1;
            for (int c = 0; c < 3; c++)
                l0.c[j * 3 + c] = p[c];
        }
    while (levels.back().w > 1 || levels.back().h > 1) {
        const SeaLevel &f = levels.back();
        SeaLevel g;
        g.w = (f.w + 1) / 2;
        g.h = (f.h + 1) / 2;
        g.c.assign(static_cast<size_t>(g.w) * g.h * 3, 0.0f);
        g.n.assign(static_cast<size_t>(g.w) * g.h, 0.0f);
        for (int y = 0; y < f.h; y++)
            for (int x = 0; x < f.w; x++) {
                const size_t i = static_cast<size_t>(y) * f.w + x, j = static_cast<size_t>(y / 2) * g.w + x / 2;
                g.n[j] += f.n[i];
                for (int c = 0; c < 3; c++)
                    g.c[j * 3 + c] += f.c[i * 3 + c];
            }
        levels.push_back(std::move(g));
    }
    return levels;
}

// Level f as a mean colour per texel, a texel with little sea of its own
// made up from the coarser level g, interpolated bilinearly so that no
// blocks show.
static void pull_from_coarser(const SeaLevel &g, SeaLevel *f)
{
    for (int y = 0; y < f->h; y++)
        for (int x = 0; x < f->w; x++) {
            const size_t i = static_cast<size_t>(y) * f->w + x;
            const float own = std::min(f->n[i], 1.0f);
            float coarse[3] = {0, 0, 0}, weight = 0;
            const float gx = (x + 0.5f) / 2 - 0.5f, gy = (y + 0.5f) / 2 - 0.5f;
            const int x0 = static_cast<int>(std::floor(gx)), y0 = static_cast<int>(std::floor(gy));
            for (int dy = 0; dy < 2; dy++)
                for (int dx = 0; dx < 2; dx++) {
                    const int cx = std::clamp(x0 + dx, 0, g.w - 1), cy = std::clamp(y0 + dy, 0, g.h - 1);
                    const size_t j = static_cast<size_t>(cy) * g.w + cx;
                    if (g.n[j] <= 0)
                        continue;
                    const float wt = (dx ? gx - x0 : 1 - (gx - x0)) * (dy ? gy - y0 : 1 - (gy - y0));
                    for (int c = 0; c < 3; c++)
                        coarse[c] += wt * g.c[j * 3 + c];
                    weight += wt;
                }
            if (own >= 1.0f || weight <= 0) {
                if (f->n[i] > 0)
                    for (int c = 0; c < 3; c++)
                        f->c[i * 3 + c] /= f->n[i];
                f->n[i] = f->n[i] > 0 ? 1.0f : 0.0f;
                continue;
            }
            for (int c = 0; c < 3; c++) {
                const float mine = f->n[i] > 0 ? f->c[i * 3 + c] / f->n[i] : 0.0f;
                f->c[i * 3 + c] = own * mine + (1 - own) * coarse[c] / weight;
            }
            f->n[i] = 1;
        }
}

size_t fill_dark_sea(Image *img)
{
    const int w = img->width, h = img->height;
    const int y0 = row_of_latitude(*img, -50), y1 = row_of_latitude(*img, -80);
    DarkPatch d;
    d.w = w;
    // Masks cover the band and the rows just beyond it only.
    d.base = std::max(0, y0 - 2);
    d.end_row = std::min(h, y1 + 2);
    d.mask.assign(static_cast<size_t>(w) * (d.end_row - d.base), 0);
    if (mark_long_runs(*img, y0, y1, &d) == 0)
        return 0;
    join_dark_neighbours(*img, &d);
    grow_edges(y0, y1, &d);
    // Fill from the sea around, not from ice or land: pull-push over a
    // pyramid of the band, averaging only sea texels; every patched texel
    // then takes the finest level that has sea near it. Smooth, and no copy
    // of islands or seams.
    const int top = std::max(0, d.first_row - 16), bottom = std::min(h, d.last_row + 17);
    std::vector<SeaLevel> levels = sea_pyramid(*img, d, top, bottom);
    SeaLevel &last = levels.back();
    for (size_t i = 0; i < last.n.size(); i++)
        if (last.n[i] > 0) {
            for (int c = 0; c < 3; c++)
                last.c[i * 3 + c] /= last.n[i];
            last.n[i] = 1;
        }
    for (size_t k = levels.size() - 1; k-- > 0;)
        pull_from_coarser(levels[k + 1], &levels[k]);
    size_t filled = 0;
    const SeaLevel &fine = levels[0];
    for (int y = top; y < bottom; y++)
        for (int x = 0; x < w; x++) {
            const size_t i = static_cast<size_t>(y) * w + x, j = static_cast<size_t>(y - top) * w + x;
            if (!(y >= d.base && y < d.end_row && d.mask[d.at(x, y)] != 0) || fine.n[j] <= 0)
                continue;
            for (int c = 0; c < 3; c++)
                img->rgb[i * 3 + c] = static_cast<uint8_t>(std::lround(std::clamp(fine.c[j * 3 + c], 0.0f, 255.0f)));
            filled++;
        }
    return filled;
}

int fill_polar_streaks(Image *img)
{
    const int w = img->width, h = img->height;
    const int band = std::max(1, static_cast<int>(h * 12.0 / 180.0));
    auto extreme_share = [&](int y) {
        int n = 0;
        const uint8_t *row = &img->rgb[static_cast<size_t>(y) * w * 3];
        for (int x = 0; x < w; x++) {
            int lo = std::min({row[3 * x], row[3 * x + 1], row[3 * x + 2]});
            int hi = std::max({row[3 * x], row[3 * x + 1], row[3 * x + 2]});
            n += hi < 25 || lo > 240;
        }
        return static_cast<double>(n) / w;
    };
    int rows = 0;
    // North: rows 0..band-1, the pole at row 0; south mirrored.
    for (int pole = 0; pole < 2; pole++) {
        int boundary = -1;
        for (int k = band - 1; k >= 0 && boundary < 0; k--) {
            int y = pole == 0 ? k : h - 1 - k;
            if (extreme_share(y) >= 0.2)
                boundary = k;
        }
        if (boundary < 0)
            continue;
        // A little margin: the rows just outside are on their way there.
        boundary = std::min(band - 1, boundary + std::max(1, h / 360));
        int first = pole == 0 ? boundary : h - 1 - boundary;
        int last = pole == 0 ? 0 : h - 1;
        for (int x = 0; x < w; x++)
            mirror_fill_column(img, x, first, last);
        rows += boundary + 1;
    }
    return rows;
}

// For each output index, the input indices and weights of a 1D resample:
// area averaging when shrinking, linear interpolation between texel centres
// when growing. Columns wrap around the date line, rows clamp at the poles.
struct Taps {
    std::vector<int> start;   // per output: first entry in index/weight
    std::vector<int> index;
    std::vector<float> weight;
};

static Taps resample_taps(int in, int out, bool wrap)
{
    Taps t;
    const double scale = static_cast<double>(in) / out;
    for (int i = 0; i < out; i++) {
        t.start.push_back(static_cast<int>(t.index.size()));
        if (scale > 1.0) {
            double a = i * scale, b = (i + 1) * scale;
            for (int j = static_cast<int>(a); j < in && j < b; j++) {
                double cover = std::fmin(b, j + 1.0) - std::fmax(a, static_cast<double>(j));
                if (cover > 1e-9) {
                    t.index.push_back(j);
                    t.weight.push_back(static_cast<float>(cover / scale));
                }
            }
        } else {
            double c = (i + 0.5) * scale - 0.5;
            int j = static_cast<int>(std::floor(c));
            float f = static_cast<float>(c - j);
            int j1 = j + 1;
            if (wrap) {
                j = (j % in + in) % in;
                j1 = (j1 % in + in) % in;
            } else {
                j = std::clamp(j, 0, in - 1);
                j1 = std::clamp(j1, 0, in - 1);
            }
            t.index.push_back(j);
            t.weight.push_back(1.0f - f);
            t.index.push_back(j1);
            t.weight.push_back(f);
        }
    }
    t.start.push_back(static_cast<int>(t.index.size()));
    return t;
}

Image resample(const Image &img, int new_width, int new_height)
{
    if (new_width == img.width && new_height == img.height)
        return img;
    const float *dec = srgb_decode_table();
    Taps tx = resample_taps(img.width, new_width, true), ty = resample_taps(img.height, new_height, false);
    Image out;
    out.width = new_width;
    out.height = new_height;
    out.rgb.resize(static_cast<size_t>(new_width) * new_height * 3);
    // One output row at a time: the rows it covers summed in linear light,
    // then the columns; only a row of floats is held.
    std::vector<float> row(static_cast<size_t>(img.width) * 3);
    for (int y = 0; y < new_height; y++) {
        std::fill(row.begin(), row.end(), 0.0f);
        for (int k = ty.start[y]; k < ty.start[y + 1]; k++) {
            const uint8_t *src = &img.rgb[static_cast<size_t>(ty.index[k]) * img.width * 3];
            const float wt = ty.weight[k];
            for (size_t i = 0; i < row.size(); i++)
                row[i] += wt * dec[src[i]];
        }
        uint8_t *dst = &out.rgb[static_cast<size_t>(y) * new_width * 3];
        for (int x = 0; x < new_width; x++) {
            float acc[3] = {0, 0, 0};
            for (int k = tx.start[x]; k < tx.start[x + 1]; k++) {
                const float *p = &row[static_cast<size_t>(tx.index[k]) * 3];
                for (int c = 0; c < 3; c++)
                    acc[c] += tx.weight[k] * p[c];
            }
            for (int c = 0; c < 3; c++)
                dst[x * 3 + c] = srgb_encode(acc[c]);
        }
    }
    return out;
}

void sample_bilinear(const Image &img, double x, double y, float *out)
{
    const float *dec = srgb_decode_table();
    // Texel centres sit at half-integers.
    x -= 0.5;
    y -= 0.5;
    double fx = std::floor(x), fy = std::floor(y);
    float ax = static_cast<float>(x - fx), ay = static_cast<float>(y - fy);
    int x0 = static_cast<int>(fx) % img.width;
    if (x0 < 0)
        x0 += img.width;
    int x1 = x0 + 1 == img.width ? 0 : x0 + 1;
    int y0 = static_cast<int>(fy), y1 = y0 + 1;
    y0 = y0 < 0 ? 0 : y0 >= img.height ? img.height - 1 : y0;
    y1 = y1 < 0 ? 0 : y1 >= img.height ? img.height - 1 : y1;
    const uint8_t *r0 = &img.rgb[static_cast<size_t>(y0) * img.width * 3];
    const uint8_t *r1 = &img.rgb[static_cast<size_t>(y1) * img.width * 3];
    for (int c = 0; c < 3; c++) {
        float top = dec[r0[x0 * 3 + c]] * (1 - ax) + dec[r0[x1 * 3 + c]] * ax;
        float bottom = dec[r1[x0 * 3 + c]] * (1 - ax) + dec[r1[x1 * 3 + c]] * ax;
        out[c] = top * (1 - ay) + bottom * ay;
    }
}

bool load_textures(const std::string &day, const std::string &night, const std::string &moon,
                   Textures *out, std::string *error)
{
    return read_texture_file(day, &out->day_file, error) && read_texture_file(night, &out->night_file, error)
           && read_texture_file(moon, &out->moon_file, error);
}

static void clean_moon(Image *moon)
{
    // Near the poles the Clementine mosaic breaks into streaks; elsewhere it
    // has black blocks where no data came back. The moon has no black of
    // its own.
    fill_polar_streaks(moon);
    fill_holes(moon, 3);
}

// A texture as a test set it, or decoded from its file (which stays).
static bool decoded(const TextureFile &file, const Image &preset, int min_width, Image *out, std::string *error)
{
    if (!preset.rgb.empty()) {
        *out = preset;
        return true;
    }
    if (file.jpeg.empty()) {
        *error = "texture '" + file.path + "' was not loaded";
        return false;
    }
    return decode_texture(file, min_width, out, error);
}

// Halves the last level while the smallest picture still gets at least a
// texel per pixel from the result.
static void add_halves(std::vector<Image> *levels, int smallest_width)
{
    while (levels->back().width / 2 >= std::max(smallest_width, 64) && levels->back().height / 2 >= 32) {
        const Image &last = levels->back();
        levels->push_back(resample(last, last.width / 2, last.height / 2));
    }
}

// A level w texels wide for each of widths that none has yet, made from
// the finest level (a finer source keeps more of the poles' detail); the
// levels stay finest first.
static void add_exact_widths(std::vector<Image> *levels, const std::vector<int> &widths)
{
    for (int w : widths) {
        const Image &finest = levels->front();
        if (w <= 0 || w >= finest.width)
            continue;
        if (std::any_of(levels->begin(), levels->end(), [w](const Image &l) { return l.width == w; }))
            continue;
        const int h = std::max(1, static_cast<int>(std::lround(static_cast<double>(w) * finest.height / finest.width)));
        Image level = resample(finest, w, h);
        auto at = std::find_if(levels->begin(), levels->end(), [w](const Image &l) { return l.width < w; });
        levels->insert(at, std::move(level));
    }
}

bool build_earth_source(const Textures &tex, int map_width, int smallest_width,
                        std::shared_ptr<const EarthSource> *out, std::string *error,
                        const std::vector<int> &map_widths)
{
    auto src = std::make_shared<EarthSource>();
    // The night map on a second thread while the day map is decoded and
    // mended, and again for its levels: start-up waits for the slower one.
    Image day, night;
    std::string night_error;
    bool night_ok = false;
    std::thread night_thread(
        [&] { night_ok = decoded(tex.night_file, tex.night, map_width, &night, &night_error); });
    const bool day_ok = decoded(tex.day_file, tex.day, map_width, &day, error);
    if (day_ok)
        fill_dark_sea(&day);
    night_thread.join();
    if (!day_ok)
        return false;
    if (!night_ok) {
        *error = night_error;
        return false;
    }
    const int day_width = day.width, day_height = day.height;
    night_thread = std::thread([&] {
        if (night.width != day_width || night.height != day_height)
            night = resample(night, day_width, day_height);
        src->night.push_back(std::move(night));
        add_halves(&src->night, smallest_width);
        add_exact_widths(&src->night, map_widths);
    });
    src->day.push_back(std::move(day));
    add_halves(&src->day, smallest_width);
    add_exact_widths(&src->day, map_widths);
    night_thread.join();
    *out = std::move(src);
    return true;
}

// Seen from the Earth the moon's disc spans longitudes -90 to 90, the
// middle half of the map. Ten degrees more each side cover the rim's
// blending and the last texel's neighbour; the rest of the map is never
// read, and would be half of the server's memory for the moon.
static void keep_near_side(MoonSource *src)
{
    for (Image &level : src->levels) {
        const int full = level.width, margin = std::max(4, full / 36);
        const int first = std::max(0, full / 4 - margin), width = std::min(full - first, full / 2 + 2 * margin);
        Image near;
        near.width = width;
        near.height = level.height;
        near.rgb.resize(static_cast<size_t>(width) * level.height * 3);
        for (int y = 0; y < level.height; y++)
            std::memcpy(&near.rgb[static_cast<size_t>(y) * width * 3],
                        &level.rgb[(static_cast<size_t>(y) * full + first) * 3], static_cast<size_t>(width) * 3);
        level = std::move(near);
        src->first_col.push_back(first);
        src->full_width.push_back(full);
    }
}

bool build_moon_source(const Textures &tex, int width, int smallest_width, std::shared_ptr<const MoonSource> *out,
                       std::string *error)
{
    auto src = std::make_shared<MoonSource>();
    Image moon;
    if (!decoded(tex.moon_file, tex.moon, width, &moon, error))
        return false;
    clean_moon(&moon);
    src->levels.push_back(std::move(moon));
    add_halves(&src->levels, smallest_width);
    keep_near_side(src.get());
    *out = std::move(src);
    return true;
}

bool ensure_earth(Catalogue *c, std::string *error)
{
    return c->earth || build_earth_source(c->files, c->map_width, c->smallest_earth, &c->earth, error);
}

bool ensure_moon(Catalogue *c, std::string *error)
{
    return c->moon || build_moon_source(c->files, c->moon_width, c->smallest_moon, &c->moon, error);
}

} // namespace lumara
