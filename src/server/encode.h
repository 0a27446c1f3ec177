// JPEG encoding of rendered frames with libjpeg-turbo.
#pragma once

#include "texture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lumara {

constexpr int kJpegQuality = 85;

bool encode_jpeg(const Image &img, int quality, std::vector<uint8_t> *out, std::string *error);

} // namespace lumara
