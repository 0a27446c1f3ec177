// JPEG encoding of rendered frames with libjpeg-turbo.
#pragma once

#include "texture.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lumara {

constexpr int kJpegQuality = 85;

bool encode_jpeg(const Image &img, int quality, std::vector<uint8_t> *out, std::string *error);

// The same encoding, of a picture whose rows are still being drawn: before
// reading rows below n it calls rows_ready(n), which returns once the first
// n rows of img are there. The picture's size must be set beforehand.
bool encode_jpeg_rows(const Image &img, int quality, const std::function<void(int)> &rows_ready,
                      std::vector<uint8_t> *out, std::string *error);

// The same encoding, of a width x height picture that is handed over a band
// of rows at a time and need not be kept whole: band(y, n) returns rows
// y .. y + n - 1, one after the other, and stays valid only until the next
// call. y runs through the picture in steps of 16.
bool encode_jpeg_bands(int width, int height, int quality, const std::function<const uint8_t *(int, int)> &band,
                       std::vector<uint8_t> *out, std::string *error);

} // namespace lumara
