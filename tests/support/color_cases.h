#pragma once
// Colour texts as a user or another program may leave them in primary_color,
// and what every reader of the key makes of them: the window, the root
// drawer and each desktop's writer alike.

#include <ostream>
#include <vector>

namespace lumara_test {

struct ColorCase {
    const char *name;     // for the test's name
    const char *text;     // the key's value
    const char *rrggbb;   // the colour it stands for on screen; null: refused
};

inline const std::vector<ColorCase> &color_cases()
{
    static const std::vector<ColorCase> cases = {
        {"hex3", "#f80", "#ff8800"},
        {"hex6_upper", "#FF8000", "#ff8000"},
        {"hex9", "#fff800000", "#ff8000"},
        {"hex12", "#12345678abcd", "#1256ab"},
        {"x_name", "DarkSlateGray", "#2f4f4f"},
        {"x_name_spaced_lower", "dark slate gray", "#2f4f4f"},
        {"x_name_upper", "NAVY", "#000080"},
        {"x_name_short", "red", "#ff0000"},
        {"hash_alone", "#", nullptr},
        {"hex2", "#12", nullptr},
        {"hex4_with_alpha", "#1234", nullptr},
        {"hex_with_non_digit", "#12345g", nullptr},
        {"hex_without_hash", "ff0000", nullptr},
        {"x_rgb_space", "rgb:ff/00/00", nullptr},
        {"unknown_name", "NoSuchColour", nullptr},
        {"name_and_shell", "red;reboot", nullptr},
        {"trailing_space", "#ff0000 ", nullptr},
    };
    return cases;
}

inline void PrintTo(const ColorCase &c, std::ostream *out) { *out << c.name; }

}  // namespace lumara_test
