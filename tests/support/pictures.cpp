/*
 * Makes test pictures by two routes. PNGs with chosen headers are put together as bytes, from
 * deflated rows wrapped in chunks with their CRCs, and JPEGs come from libjpeg in memory; the
 * plain picture files are drawn into a GdkPixbuf and go through save_pixbuf, which also frees it.
 * The padded PNG joins both routes: it starts from a saved quadrant picture and splices a chunk in
 * before the end. Noise uses fixed seeds, so a picture has the same pixels on every run.
 */
#include "pictures.h"

#include "files.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
// jpeglib needs size_t and FILE declared first.
#include <jpeglib.h>

namespace lumara_test {

const Rgb8 kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0};

// Each channel is compared by itself and the limit is inclusive: with tolerance 2, 253 matches 255
// and 252 does not.
bool near(Rgb8 a, Rgb8 b, int tolerance)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

std::string to_string(Rgb8 c)
{
    char text[16];
    snprintf(text, sizeof text, "#%02x%02x%02x", c.r & 0xff, c.g & 0xff, c.b & 0xff);
    return text;
}

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Most significant byte first, as PNG wants its numbers: 300 is appended as 00 00 01 2c.
void put_be32(std::string *out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<char>((value >> shift) & 0xff));
}

// The length counts the data alone, while the CRC covers type and data. With its three fixed
// fields a chunk is 12 bytes longer than its data. type must have at least four characters.
std::string png_chunk(const char *type, const std::string &data)
{
    std::string chunk;
    put_be32(&chunk, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    chunk += body;
    put_be32(&chunk, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(body.data()),
                                                 static_cast<uInt>(body.size()))));
    return chunk;
}

namespace {

// Built once, on first use. write_padded_png relies on its size to find where the end chunk begins
// in a finished file.
const std::string &png_end()
{
    static const std::string end = png_chunk("IEND", "");
    return end;
}

std::string png_header(uint32_t width, uint32_t height)
{
    std::string header;
    put_be32(&header, width);
    put_be32(&header, height);
    // The explicit length keeps the zero bytes, which would otherwise end the string early.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, not interlaced
    return header;
}

std::string deflated(const std::string &raw)
{
    // compressBound gives room for the worst case; compress2 then sets size to the bytes really
    // written, and the string is cut to that.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef *>(&packed[0]), &size,
                  reinterpret_cast<const Bytef *>(raw.data()), static_cast<uLong>(raw.size()),
                  9) != Z_OK)
        return "";
    packed.resize(size);
    return packed;
}

// Takes over the caller's reference and drops it whether or not saving works. A null pixbuf just
// gives false, so the result of a scaling call can be handed in unchecked.
bool save_pixbuf(GdkPixbuf *pixbuf, const std::string &path, const char *type)
{
    if (!pixbuf)
        return false;
    GError *error = nullptr;
    // Flat colours stay within a step or two of themselves in a JPEG this good.
    gboolean ok = g_strcmp0(type, "jpeg") == 0
                      ? gdk_pixbuf_save(pixbuf, path.c_str(), type, &error, "quality", "95",
                                        nullptr)
                      : gdk_pixbuf_save(pixbuf, path.c_str(), type, &error, nullptr);
    if (error)
        g_error_free(error);
    g_object_unref(pixbuf);
    return ok;
}

}  // namespace

std::string rgb_png(uint32_t width, uint32_t height, uint32_t claim_width, uint32_t claim_height)
{
    std::string raw;
    for (uint32_t y = 0; y < height; y++) {
        // Each PNG row starts with a filter byte; 0 means the samples follow unfiltered.
        raw += '\0';
        // The values wrap at 256: the pixel at x = 200, y = 100 is 200, 100, 44.
        for (uint32_t x = 0; x < width; x++)
            raw += std::string{char(x), char(y), char(x + y)};
    }
    // A claimed size of 0 means the real one. Only the header changes; the image data keeps width
    // x height pixels.
    return kPngSignature +
           png_chunk("IHDR", png_header(claim_width ? claim_width : width,
                                        claim_height ? claim_height : height)) +
           png_chunk("IDAT", deflated(raw)) + png_end();
}

std::string band_png(uint32_t width, uint32_t height, bool alpha, uint32_t band_top,
                     uint32_t band_bottom, uint8_t outside, uint8_t inside)
{
    std::string raw;
    for (uint32_t y = 0; y < height; y++) {
        raw += '\0';
        const char v = static_cast<char>(y >= band_top && y < band_bottom ? inside : outside);
        for (uint32_t x = 0; x < width; x++)
            raw += alpha ? std::string{'\xff', '\xff', '\xff', v} : std::string(1, v);
    }
    std::string header;
    put_be32(&header, width);
    put_be32(&header, height);
    // 8-bit grey (0) or RGBA (6), not interlaced.
    header += std::string(alpha ? "\x08\x06\x00\x00\x00" : "\x08\x00\x00\x00\x00", 5);
    return kPngSignature + png_chunk("IHDR", header) + png_chunk("IDAT", deflated(raw)) + png_end();
}

std::string encode_jpeg(const JpegRecipe &recipe)
{
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(recipe.width);
    info.image_height = static_cast<JDIMENSION>(recipe.height);
    info.input_components = recipe.components;
    info.in_color_space = recipe.components == 1 ? JCS_GRAYSCALE
                          : recipe.components == 4 ? JCS_CMYK
                                                   : JCS_RGB;
    // The defaults depend on the components and colour space set above, and overwrite the coding
    // settings, so quality, arithmetic coding and scans must come after this call.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, recipe.quality, TRUE);
    info.arith_code = recipe.arithmetic ? TRUE : FALSE;
    if (recipe.progressive)
        jpeg_simple_progression(&info);
    // Comes after the progressive setting, so a script of one's own replaces the one made there.
    // libjpeg keeps the pointer, so the script must last until compression is finished.
    if (recipe.scans) {
        info.scan_info = static_cast<const jpeg_scan_info *>(recipe.scans);
        info.num_scans = recipe.scan_count;
    }
    jpeg_start_compress(&info, TRUE);
    std::string row(static_cast<size_t>(recipe.width) * recipe.components, '\0');
    unsigned seed = 7;
    for (int y = 0; y < recipe.height; y++) {
        const bool in_band = y >= recipe.band_top && y < recipe.band_bottom;
        // Noise wins over the band, and the band over the plain colour. The high bits of the
        // generator are used: from seed 7 the first step gives 3429651764, which shifted by 16 is
        // 52332, and its low byte is 108.
        for (size_t i = 0; i < row.size(); i++)
            row[i] = static_cast<char>(recipe.noise ? (seed = seed * 1103515245u + 12345u) >> 16
                                       : in_band    ? recipe.band[i % recipe.components]
                                                    : recipe.colour[i % recipe.components]);
        JSAMPROW rows[1] = {reinterpret_cast<JSAMPLE *>(&row[0])};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    // buffer and size hold the finished picture only after jpeg_finish_compress. libjpeg leaves
    // freeing the memory to the caller, hence the free below.
    std::string out(reinterpret_cast<char *>(buffer), size);
    jpeg_destroy_compress(&info);
    free(buffer);
    return out;
}

bool write_quadrant_png(const std::string &path)
{
    GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 40, 30);
    if (!pixbuf)
        return false;
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar *pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 40; ++x) {
            Rgb8 c = y < 10 ? (x < 10 ? kRed : kGreen) : (x < 10 ? kBlue : kYellow);
            // Rows may be padded, so they are stride bytes apart, not simply 40 * 3.
            guchar *p = pixels + y * stride + x * 3;
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    }
    return save_pixbuf(pixbuf, path, "png");
}

bool write_quadrant_picture(const std::string &path, const char *type, int factor)
{
    if (!write_quadrant_png(path))
        return false;
    // path doubles as scratch space: it holds a PNG first, whatever the final type, and the save
    // at the end overwrites it.
    GdkPixbuf *small = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    if (!small)
        return false;
    // Nearest-neighbour scaling mixes no colours at the split: factor 2 gives 80x60 with the split
    // exactly at (20, 20).
    GdkPixbuf *large = gdk_pixbuf_scale_simple(small, gdk_pixbuf_get_width(small) * factor,
                                               gdk_pixbuf_get_height(small) * factor,
                                               GDK_INTERP_NEAREST);
    g_object_unref(small);
    return save_pixbuf(large, path, type);
}

bool write_solid_picture(const std::string &path, const char *type, int width, int height,
                         Rgb8 colour)
{
    GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    if (!pixbuf)
        return false;
    // The fill colour is packed as RGBA: kYellow becomes 0xffff00ff. Channels must lie in 0 to 255
    // or they spill into their neighbours.
    gdk_pixbuf_fill(pixbuf, (static_cast<guint32>(colour.r) << 24) |
                                (static_cast<guint32>(colour.g) << 16) |
                                (static_cast<guint32>(colour.b) << 8) | 0xff);
    return save_pixbuf(pixbuf, path, type);
}

bool write_noise_picture(const std::string &path, const char *type, int width, int height)
{
    GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    if (!pixbuf)
        return false;
    GRand *rand = g_rand_new_with_seed(42);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar *pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 3; ++x)
            pixels[y * stride + x] = static_cast<guchar>(g_rand_int(rand));
    g_rand_free(rand);
    return save_pixbuf(pixbuf, path, type);
}

bool write_png_bomb(const std::string &path, int width, int height)
{
    // Enough rows to get a decoder going; the rest of the picture is missing.
    const size_t rows = 16;
    // Each row is a filter byte and three bytes a pixel: a width of 1000 gives 16 * 3001 = 48016
    // zero bytes, which deflate to very little.
    std::string packed = deflated(std::string(rows * (1 + static_cast<size_t>(width) * 3), '\0'));
    if (packed.empty())
        return false;
    return write_text(path, kPngSignature +
                                png_chunk("IHDR", png_header(static_cast<uint32_t>(width),
                                                             static_cast<uint32_t>(height))) +
                                png_chunk("IDAT", packed) + png_end());
}

bool write_padded_png(const std::string &path, long total_bytes)
{
    if (!write_quadrant_png(path))
        return false;
    std::string png = read_file(path);
    if (png.size() < 8 + png_end().size())
        return false;
    std::string head = png.substr(0, png.size() - png_end().size());
    // Lower case first letter: ancillary, safe to skip; lower case third:
    // private to us.
    const char type[] = "lmPd";
    // The 12 bytes are the padding chunk's own length, type and CRC. With a head of 200 bytes and
    // a total of 10000, the padding is 10000 - 200 - 12 - 12 = 9776.
    long padding = total_bytes - static_cast<long>(head.size()) - 12 -
                   static_cast<long>(png_end().size());
    if (padding < 0)
        return false;
    std::string chunk_start;
    put_be32(&chunk_start, static_cast<uint32_t>(padding));
    chunk_start += type;
    // The CRC over zeros the file never holds in memory: a chunk's worth at
    // a time, which is why png_chunk cannot make this one.
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(type), 4);
    std::string zeros(1 << 20, '\0');
    // crc32 carries on from the value passed in, so the blocks add up to one checksum. A padding
    // of 2.5 MiB takes two full blocks and a half one.
    for (long left = padding; left > 0; left -= static_cast<long>(zeros.size()))
        crc = crc32(crc, reinterpret_cast<const Bytef *>(zeros.data()),
                    static_cast<uInt>(std::min<long>(left, zeros.size())));
    std::string chunk_end;
    put_be32(&chunk_end, static_cast<uint32_t>(crc));
    chunk_end += png_end();

    // No O_CREAT is needed, as write_quadrant_png has already made the file.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0)
        return false;
    off_t after_padding = static_cast<off_t>(head.size() + chunk_start.size() + padding);
    // Seeking past the end and writing there leaves a gap that reads back as zeros, matching the
    // CRC. The && keeps the steps in order and stops at the first failure; a short write counts as
    // one.
    bool ok = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
              write(fd, chunk_start.data(), chunk_start.size()) ==
                  static_cast<ssize_t>(chunk_start.size()) &&
              lseek(fd, after_padding, SEEK_SET) == after_padding &&
              write(fd, chunk_end.data(), chunk_end.size()) ==
                  static_cast<ssize_t>(chunk_end.size());
    // close comes first so that the descriptor is released even when a write failed.
    return close(fd) == 0 && ok;
}

bool cut_in_half(const std::string &path)
{
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    if (error)
        return false;
    // Integer division rounds down: 101 bytes become 50.
    std::filesystem::resize_file(path, size / 2, error);
    return !error;
}

}  // namespace lumara_test
