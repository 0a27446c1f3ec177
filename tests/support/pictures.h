#pragma once
// Pictures made on the spot: honest ones in the common formats, and the
// pieces hostile ones are made of (a PNG chunk with its CRC, a JPEG of any
// coding libjpeg can write).

#include <cstdint>
#include <string>

namespace lumara_test {

struct Rgb8 {
    int r, g, b;
};
extern const Rgb8 kRed, kGreen, kBlue, kYellow;

bool near(Rgb8 a, Rgb8 b, int tolerance);
std::string to_string(Rgb8 c);

// ------------------------------------------------------------ PNG pieces

extern const std::string kPngSignature;
void put_be32(std::string *out, uint32_t value);
// One chunk: length, type, data and the CRC of type and data.
std::string png_chunk(const char *type, const std::string &data);
// An 8-bit RGB PNG of width x height whose pixels are each a function of
// where they are; the header may claim another size.
std::string rgb_png(uint32_t width, uint32_t height, uint32_t claim_width = 0,
                    uint32_t claim_height = 0);
// A PNG of one value with rows band_top..band_bottom - 1 of another: grey
// (those values), or white RGBA with those values as its alpha.
std::string band_png(uint32_t width, uint32_t height, bool alpha, uint32_t band_top,
                     uint32_t band_bottom, uint8_t outside, uint8_t inside);

// ----------------------------------------------------------------- JPEG

struct JpegRecipe {
    int width, height;
    int components = 3;  // 1 grey, 3 RGB, 4 CMYK
    bool noise = false;  // random pixels instead of one colour
    unsigned char colour[4] = {40, 90, 160, 0};
    bool arithmetic = false;
    const void *scans = nullptr;  // a jpeg_scan_info script of one's own
    int scan_count = 0;
    bool progressive = false;
    int quality = 90;
    // Rows band_top..band_bottom - 1 take this colour instead.
    int band_top = 0, band_bottom = 0;
    unsigned char band[4] = {0, 0, 0, 0};
};
std::string encode_jpeg(const JpegRecipe &recipe);

// ------------------------------------------- pictures as files, by gdk-pixbuf

// A 40x30 PNG split unevenly at (10, 10), so every placement puts the
// split somewhere else: red top-left, green top-right, blue bottom-left,
// yellow bottom-right.
bool write_quadrant_png(const std::string &path);

// The quadrant picture enlarged factor times without smoothing, in
// gdk-pixbuf's format type ("png", "jpeg").
bool write_quadrant_picture(const std::string &path, const char *type, int factor);

// A width x height picture of one colour, in gdk-pixbuf's format type.
bool write_solid_picture(const std::string &path, const char *type, int width, int height,
                         Rgb8 colour);

// A picture of random pixels, which compresses badly, so cutting its file
// short really leaves rows out.
bool write_noise_picture(const std::string &path, const char *type, int width, int height);

// A PNG of a few kilobytes whose header claims width x height pixels: a
// valid header and the first rows of the picture, all zero, then its end.
bool write_png_bomb(const std::string &path, int width, int height);

// A whole PNG (the quadrant picture) grown to total_bytes by a private
// chunk of zeros, which decoders skip; the zeros are a hole in the file.
bool write_padded_png(const std::string &path, long total_bytes);

// Keeps only the first half of the file.
bool cut_in_half(const std::string &path);

}  // namespace lumara_test
