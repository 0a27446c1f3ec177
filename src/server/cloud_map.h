// A cloud map as the renderer uses it: one byte of cloud a pixel,
// equirectangular (north up, longitude -180 at the left), and only ever one
// that passed every check. Sources have served empty, grey, cut-off and
// absurdly large answers with status 200; none of them may reach a picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumara {

// Larger maps are averaged down to this on decoding: finer than any
// cloud source's resolution, and 8 MiB held however large the answer.
constexpr int kCloudMapMaxWidth = 4096;

struct CloudMap {
    int width = 0, height = 0;
    std::vector<uint8_t> cover;  // 0 clear .. 255 thick cloud, rows packed
    double time = 0;             // Unix seconds the clouds were seen
};

// Judges the JPEG or PNG in fd (a regular file, read from its start) and
// reads its clouds: the shared decoder's verdict and bounds, then a 2:1
// shape, then content that is neither blank nor one uniform value. A PNG
// whose alpha varies carries the cloud in its alpha, any other picture in
// its brightness. False with a short reason ("it is blank") otherwise;
// *out is left as it was.
bool read_cloud_map(int fd, CloudMap *out, std::string *error);

} // namespace lumara
