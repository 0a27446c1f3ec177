/*
 * Turns a request path into a picture index and size, and such a pair back into a path, over two
 * fixed size lists. A standard picture's own path takes its size from the screen, snapped to a
 * list, while a path that spells out a size must name a listed one exactly. The table of sized
 * paths is built on first use, and picture_path and picture_def hand out pointers into it.
 */
#include "sizes.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace lumara {

const std::vector<int> &map_widths()
{
    // Laptops and office screens (1024 .. 1920), 2K and ultra-wide (2048,
    // 2560, 3440), 4K, 5K and 8K.
    static const std::vector<int> widths = {1024, 1280, 1366, 1440, 1600, 1920,
                                            2048, 2560, 3440, 3840, 5120, 7680};
    return widths;
}

const std::vector<int> &moon_sides()
{
    // The heights of those screens; 800 is the moon's stock size.
    static const std::vector<int> sides = {768, 800, 900, 1080, 1200, 1440, 1600, 2160, 2880, 4320};
    return sides;
}

// Takes the first size that is large enough, so the set must be ascending and not empty: among the
// map widths 1400 gives 1440, and 9000 gives 7680.
static int snap(const std::vector<int> &set, int v)
{
    for (int s : set)
        if (s >= v)
            return s;
    return set.back();
}

int snap_map_width(int width)
{
    return snap(map_widths(), width);
}

int snap_moon_side(int height)
{
    return snap(moon_sides(), height);
}

int assumed_height(int width)
{
    // Adding 8, half the divisor, rounds to nearest: 1366 gives 12302 / 16 = 768.
    return (width * 9 + 8) / 16;
}

static const std::vector<int> &sizes_of(int index)
{
    return standard_pictures()[index].kind == PictureKind::moon ? moon_sides() : map_widths();
}

// Every path of the set, made once and kept for the program's life, so
// that picture definitions can point at them.
static const std::map<std::pair<int, int>, std::string> &all_paths()
{
    // The map is never changed after this, so the c_str() pointers taken from it stay valid.
    static const std::map<std::pair<int, int>, std::string> paths = [] {
        std::map<std::pair<int, int>, std::string> m;
        const auto &pics = standard_pictures();
        for (int i = 0; i < static_cast<int>(pics.size()); i++) {
            const std::string classic = pics[i].path;
            const std::string stem = classic.substr(0, classic.rfind('/') + 1);
            for (int s : sizes_of(i))
                m[{i, s}] = stem + std::to_string(s) + ".jpg";
        }
        return m;
    }();
    return paths;
}

const char *picture_path(const PictureRef &ref)
{
    auto it = all_paths().find({ref.index, ref.width});
    return it == all_paths().end() ? "" : it->second.c_str();
}

PictureDef picture_def(const PictureRef &ref)
{
    PictureDef def = scaled_picture(standard_pictures()[ref.index], ref.width);
    def.path = picture_path(ref);
    return def;
}

static PictureRef classic_for(int index, const ScreenSize &screen)
{
    const PictureDef &pic = standard_pictures()[index];
    // With no known screen the picture keeps its standard width, without snapping.
    if (screen.width <= 0)
        return {index, pic.width};
    if (pic.kind == PictureKind::moon)
        return {index, snap_moon_side(screen.height > 0 ? screen.height : assumed_height(screen.width))};
    return {index, snap_map_width(screen.width)};
}

bool picture_for_path(const std::string &path, const ScreenSize &screen, PictureRef *out)
{
    const auto &pics = standard_pictures();
    for (int i = 0; i < static_cast<int>(pics.size()); i++) {
        const std::string classic = pics[i].path;
        if (path == classic) {
            *out = classic_for(i, screen);
            return true;
        }
        const size_t slash = classic.rfind('/') + 1;
        // The length test leaves at least one character between the directory and ".jpg", so
        // digits[0] below exists.
        if (path.size() <= slash + 4 || path.compare(0, slash, classic, 0, slash) != 0
            || path.compare(path.size() - 4, 4, ".jpg") != 0)
            continue;
        const std::string digits = path.substr(slash, path.size() - slash - 4);
        // At most five digits keeps std::stoi within int, and refusing a leading zero leaves one
        // spelling per size. The directory has already matched, so a bad name ends the search.
        if (digits.size() > 5 || digits[0] == '0'
            || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        const int size = std::stoi(digits);
        const auto &set = sizes_of(i);
        if (std::find(set.begin(), set.end(), size) == set.end())
            return false;
        *out = {i, size};
        return true;
    }
    return false;
}

std::vector<PictureRef> classic_pictures(const ScreenSize &screen)
{
    std::vector<PictureRef> refs;
    for (int i = 0; i < static_cast<int>(standard_pictures().size()); i++)
        refs.push_back(classic_for(i, screen));
    return refs;
}

std::vector<PictureRef> pictures_at(const std::vector<int> &widths)
{
    std::vector<PictureRef> refs;
    for (int w : widths) {
        ScreenSize screen{w, assumed_height(w)};
        // Different widths can share a moon: 1024 and 1280 suggest heights 576 and 720, which both
        // snap to 768, so repeats are dropped while first-seen order is kept.
        for (const PictureRef &r : classic_pictures(screen))
            if (std::find_if(refs.begin(), refs.end(), [&](const PictureRef &o) {
                    return o.index == r.index && o.width == r.width;
                }) == refs.end())
                refs.push_back(r);
    }
    return refs;
}

} // namespace lumara
