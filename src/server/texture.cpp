#include "texture.h"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>

namespace lumara {

static bool read_whole_file(const std::string &path, std::vector<unsigned char> *data,
                            std::string *error)
{
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) {
        *error = "cannot open texture '" + path + "'";
        return false;
    }
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0)
        data->insert(data->end(), buf, buf + n);
    if (std::ferror(f.get())) {
        *error = "cannot read texture '" + path + "'";
        return false;
    }
    return true;
}

bool load_jpeg_file(const std::string &path, Image *out, std::string *error)
{
    std::vector<unsigned char> data;
    if (!read_whole_file(path, &data, error))
        return false;
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    if (!tj) {
        *error = "cannot start the JPEG decoder for '" + path + "'";
        return false;
    }
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (data.empty()
        || tjDecompressHeader3(tj.get(), data.data(), data.size(), &w, &h, &subsamp, &colorspace) != 0
        || w <= 0 || h <= 0) {
        *error = "texture '" + path + "' is not a readable JPEG image";
        return false;
    }
    out->width = w;
    out->height = h;
    out->rgb.assign(static_cast<size_t>(w) * h * 3, 0);
    if (tjDecompress2(tj.get(), data.data(), data.size(), out->rgb.data(), w, 0, h, TJPF_RGB,
                      TJFLAG_ACCURATEDCT) != 0) {
        // Even a mere warning (a truncated file) means grey bands across
        // the world: refuse it.
        *error = "texture '" + path + "' is damaged: " + tjGetErrorStr2(tj.get());
        return false;
    }
    return true;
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
        std::vector<uint16_t> t(256);
        for (int i = 0; i < 256; i++)
            t[i] = static_cast<uint16_t>(std::lround(srgb_to_linear(i / 255.0) * 65535.0));
        return t;
    }();
    return table.data();
}

const uint8_t *srgb_encode_table()
{
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> t(kEncodeSteps);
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
    std::vector<uint8_t> hole(n, 0);
    for (size_t i = 0; i < n; i++) {
        const uint8_t *p = &img->rgb[i * 3];
        if (p[0] <= black && p[1] <= black && p[2] <= black)
            hole[i] = 1;
    }
    // The block edges of a hole blur into its neighbours: take them too.
    std::vector<uint8_t> grown(hole);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (hole[static_cast<size_t>(y) * w + x])
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++) {
                        int yy = y + dy, xx = (x + dx + w) % w;
                        if (yy >= 0 && yy < h)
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

LinearImage to_linear(const Image &img)
{
    const uint16_t *dec = srgb_decode16_table();
    LinearImage out;
    out.width = img.width;
    out.height = img.height;
    out.rgb.resize(img.rgb.size());
    for (size_t i = 0; i < img.rgb.size(); i++)
        out.rgb[i] = dec[img.rgb[i]];
    return out;
}

LinearImage shrink_width(const LinearImage &img, int new_width)
{
    if (new_width >= img.width || new_width <= 0)
        return img;
    LinearImage out;
    out.width = new_width;
    out.height = img.height;
    out.rgb.assign(static_cast<size_t>(new_width) * img.height * 3, 0);
    double scale = static_cast<double>(img.width) / new_width;
    for (int y = 0; y < img.height; y++) {
        const uint16_t *src = &img.rgb[static_cast<size_t>(y) * img.width * 3];
        uint16_t *dst = &out.rgb[static_cast<size_t>(y) * new_width * 3];
        for (int x = 0; x < new_width; x++) {
            double x0 = x * scale, x1 = (x + 1) * scale;
            double acc[3] = {0, 0, 0};
            for (int sx = static_cast<int>(x0); sx < img.width && sx < x1; sx++) {
                double w = std::fmin(x1, sx + 1.0) - std::fmax(x0, static_cast<double>(sx));
                if (w <= 0)
                    continue;
                for (int c = 0; c < 3; c++)
                    acc[c] += w * src[sx * 3 + c];
            }
            for (int c = 0; c < 3; c++)
                dst[x * 3 + c] = static_cast<uint16_t>(std::lround(acc[c] / scale));
        }
    }
    return out;
}

LinearImage halve(const LinearImage &img)
{
    LinearImage out;
    out.width = img.width / 2;
    out.height = (img.height + 1) / 2;
    out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
    for (int y = 0; y < out.height; y++) {
        const uint16_t *r0 = &img.rgb[static_cast<size_t>(2 * y) * img.width * 3];
        const uint16_t *r1 = &img.rgb[static_cast<size_t>(std::min(2 * y + 1, img.height - 1)) * img.width * 3];
        uint16_t *dst = &out.rgb[static_cast<size_t>(y) * out.width * 3];
        for (int x = 0; x < out.width; x++)
            for (int c = 0; c < 3; c++)
                dst[x * 3 + c] = static_cast<uint16_t>(
                    (r0[6 * x + c] + r0[6 * x + 3 + c] + r1[6 * x + c] + r1[6 * x + 3 + c] + 2) / 4);
    }
    return out;
}

void sample_bilinear(const LinearImage &img, double x, double y, float *out)
{
    // Texel centres sit at half-integers.
    x -= 0.5;
    y -= 0.5;
    double fx = std::floor(x), fy = std::floor(y);
    double ax = x - fx, ay = y - fy;
    int x0 = static_cast<int>(fx) % img.width;
    if (x0 < 0)
        x0 += img.width;
    int x1 = x0 + 1 == img.width ? 0 : x0 + 1;
    int y0 = static_cast<int>(fy), y1 = y0 + 1;
    y0 = y0 < 0 ? 0 : y0 >= img.height ? img.height - 1 : y0;
    y1 = y1 < 0 ? 0 : y1 >= img.height ? img.height - 1 : y1;
    const uint16_t *r0 = &img.rgb[static_cast<size_t>(y0) * img.width * 3];
    const uint16_t *r1 = &img.rgb[static_cast<size_t>(y1) * img.width * 3];
    for (int c = 0; c < 3; c++) {
        double top = r0[x0 * 3 + c] * (1 - ax) + r0[x1 * 3 + c] * ax;
        double bottom = r1[x0 * 3 + c] * (1 - ax) + r1[x1 * 3 + c] * ax;
        out[c] = static_cast<float>((top * (1 - ay) + bottom * ay) / kLinearFull);
    }
}

} // namespace lumara
