// Texture rows for the maps: a row padded to read on round the world, and
// rows resampled to a map's columns, kept for the rows of a band.
#pragma once

#include "layout.h"
#include "texture.h"

#include <climits>
#include <cstdint>
#include <vector>

namespace lumara {

// A texture row (clamped to the texture) followed by its first
// Layout::Taps::kMax texels again, so that taps running past the right edge
// read on round the world.
void padded_row(const Image &img, int r, uint8_t *out);

// Texture rows already resampled to the map's columns, for the rows of a
// band: neighbouring picture rows mostly read the same texture rows.
struct ColumnRows {
    static constexpr int kSlots = Layout::Taps::kMax + 3;
    int row[kSlots];
    bool has[kSlots][2];
    std::vector<uint8_t> data[kSlots][2];
    std::vector<uint8_t> padded;
    int next = 0;

    // Empty, with room for rows w pixels wide from a texture tw wide. The
    // room stays with the thread, so that bands of large pictures do not
    // map and unmap memory each time.
    void reset(int w, int tw);

    // Texture row r of map m (0 day, 1 night) at the map's columns.
    const uint8_t *get(const Layout &layout, const Image &tex, int m, int r);
};

} // namespace lumara
