#pragma once
// The two ends of a decoding done in a child process: lumara-desktop started
// again with DECODE_PICTURE_OPTION decodes one picture under its limits and
// writes it to its standard output, and the drawing reads it from there.

#include "compose.h"

#include <cstdint>
#include <string>
#include <vector>

#define DECODE_PICTURE_OPTION "--decode-picture"

// What precedes the pixels on the pipe: 'P' and this, or 'E' and a reason.
struct DecodeHeader {
    int32_t width, height;  // natural
    int32_t x, y, region_width, region_height, out_width, out_height;
    int32_t channels;       // 3 or 4, out_width * channels bytes a row
};

// The command line that has path decoded for showing.
std::vector<std::string> decoder_arguments(const std::string &path, const Showing &showing);

// The child: sets its own limits, decodes, writes, exits 0 (picture) or 1.
int decode_picture_main(int argc, char **argv);
