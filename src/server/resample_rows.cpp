#include "resample_rows.h"

#include "kernels.h"

#include <algorithm>
#include <cstring>

namespace lumara {

void padded_row(const Image &img, int r, uint8_t *out)
{
    const size_t n = static_cast<size_t>(img.width) * 3;
    const uint8_t *src = &img.rgb[static_cast<size_t>(std::clamp(r, 0, img.height - 1)) * n];
    std::memcpy(out, src, n);
    for (int i = 0; i < Layout::Taps::kMax * 3; i++)
        out[n + i] = src[i % n];
}

void ColumnRows::reset(int w, int tw)
{
    // Room for the last window and the last chunk of eight bytes.
    padded.resize((static_cast<size_t>(tw) + Layout::Taps::kMax) * 3 + 16);
    const size_t row_bytes = (static_cast<size_t>(w) * 3 + 15) / 16 * 16;
    for (int i = 0; i < kSlots; i++) {
        row[i] = INT32_MIN;
        has[i][0] = has[i][1] = false;
        data[i][0].resize(row_bytes);
        data[i][1].resize(row_bytes);
    }
    next = 0;
}

const uint8_t *ColumnRows::get(const Layout &layout, const Image &tex, int m, int r)
{
    r = std::clamp(r, 0, tex.height - 1);
    const size_t row_bytes = static_cast<size_t>(tex.width) * 3;
    const uint8_t *row_start = tex.rgb.data() + row_bytes * r;
    // Straight from the level, but for its last row: the kernels may read
    // up to a vector past a row's end.
    if (layout.col_whole && layout.col_turn == 0 && r < tex.height - 1)
        return row_start;
    int slot = -1;
    for (int i = 0; i < kSlots; i++)
        if (row[i] == r)
            slot = i;
    if (slot < 0) {
        // Round the slots: the rows of one picture row were taken last.
        slot = next;
        next = (next + 1) % kSlots;
        row[slot] = r;
        has[slot][0] = has[slot][1] = false;
    }
    if (!has[slot][m]) {
        uint8_t *dst = data[slot][m].data();
        if (layout.col_whole) {
            const size_t turn = static_cast<size_t>(layout.col_turn) * 3;
            std::memcpy(dst, row_start + turn, row_bytes - turn);
            std::memcpy(dst + row_bytes - turn, row_start, turn);
        } else {
            padded_row(tex, r, padded.data());
            resample_columns(padded.data(), layout, dst);
        }
        has[slot][m] = true;
    }
    return data[slot][m].data();
}

} // namespace lumara
