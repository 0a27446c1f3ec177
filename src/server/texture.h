// Equirectangular texture maps: loading from JPEG, the sRGB transfer curve,
// and resampling in linear light.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumara {

// 8-bit sRGB pixels, three bytes each, rows top (north) to bottom.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// Linear-light pixels, three 16-bit values each (65535 is full light):
// half the memory of floats, and still finer than 8-bit sRGB everywhere.
struct LinearImage {
    int width = 0;
    int height = 0;
    std::vector<uint16_t> rgb;
};
constexpr float kLinearFull = 65535.0f;

// Decodes a JPEG file; on failure returns false and says why in *error,
// naming the file.
bool load_jpeg_file(const std::string &path, Image *out, std::string *error);

// sRGB byte -> linear light 0..1.
const float *srgb_decode_table();
// sRGB byte -> linear light 0..65535.
const uint16_t *srgb_decode16_table();
// Linear light 0..1 -> sRGB byte, by a table with this many steps.
constexpr int kEncodeSteps = 16384;
const uint8_t *srgb_encode_table();

inline uint8_t srgb_encode(float linear)
{
    int i = static_cast<int>(linear * (kEncodeSteps - 1) + 0.5f);
    i = i < 0 ? 0 : i > kEncodeSteps - 1 ? kEncodeSteps - 1 : i;
    return srgb_encode_table()[i];
}

LinearImage to_linear(const Image &img);

// Fills the holes of a mosaic (texels whose three channels are all at most
// `black`, and the JPEG ringing one texel around them) from the surrounding
// texels, working inwards from each hole's edge. Returns how many texels
// were filled. Only for maps with no true black, such as the moon's.
size_t fill_holes(Image *img, int black);

// Shrinks the width to new_width by averaging the covered texels (box
// filter), keeping every row; a texture is prefiltered this way to the
// horizontal scale of each picture. Widths that are not smaller are copied.
LinearImage shrink_width(const LinearImage &img, int new_width);

// Half the width and half the height, each texel the mean of four (the
// last row repeated when the height is odd). The width must be even.
LinearImage halve(const LinearImage &img);

// Bilinear sample at texel coordinates (x wraps around the date line, y is
// clamped at the poles). Writes three floats, linear light 0..1.
void sample_bilinear(const LinearImage &img, double x, double y, float *out);

} // namespace lumara
