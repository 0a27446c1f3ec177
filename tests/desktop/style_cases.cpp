#include "style_cases.h"

#include <string>

using namespace lumara_test;

namespace {

Rgb8 mix(Rgb8 from, Rgb8 to, int step, int steps)
{
    auto channel = [&](int a, int b) { return (a * (steps - 1 - step) + b * step) / (steps - 1); };
    return {channel(from.r, to.r), channel(from.g, to.g), channel(from.b, to.b)};
}

const Rgb8 kBlack{0, 0, 0}, kWhite{255, 255, 255};
const Rgb8 kSlate{0x20, 0x30, 0x40}, kDarkSlateGray{47, 79, 79}, kNavy{0x12, 0x34, 0x56};
Rgb8 across(int x) { return mix(kBlack, kWhite, x, kStyleWidth); }
Rgb8 down(int y) { return mix(kBlack, kWhite, y, kStyleHeight); }

}  // namespace

// The picture is 40x30 with its colour split at (10, 10); the comments give
// where each style puts the picture and that split on the 240x100 screen.
const std::vector<StyleCase> &lumara_test::style_cases()
{
    static const std::vector<StyleCase> cases = {
        // tiles every 40x30 from the top-left corner
        {"wallpaper", true, "wallpaper", "solid", "#202030304040", "#ffffff", kSlate, kWhite,
         {{3, 3, kRed}, {43, 3, kRed}, {3, 33, kRed}, {203, 63, kRed}, {25, 5, kGreen},
          {5, 20, kBlue}, {30, 20, kYellow}, {235, 95, kGreen}}},
        // 240x180 at y -40, split at (60, 20)
        {"zoom", true, "zoom", "solid", "#202030304040", "#ffffff", kSlate, kWhite,
         {{30, 10, kRed}, {150, 10, kGreen}, {30, 25, kBlue}, {150, 80, kYellow},
          {235, 95, kYellow}}},
        {"spanned", true, "spanned", "solid", "#202030304040", "#ffffff", kSlate, kWhite,
         {{30, 10, kRed}, {150, 10, kGreen}, {30, 25, kBlue}, {150, 80, kYellow},
          {235, 95, kYellow}}},
        // 240x100 at 0, split at (60, 33)
        {"stretched", true, "stretched", "solid", "#202030304040", "#ffffff", kSlate, kWhite,
         {{30, 28, kRed}, {150, 10, kGreen}, {30, 40, kBlue}, {150, 80, kYellow}, {2, 2, kRed}}},
        // 133x100 at x 53, split at (86, 33); bands left and right
        {"scaled_horizontal_gradient", true, "scaled", "horizontal-gradient", "#000000", "white",
         kBlack, kWhite,
         {{0, 50, across(0)}, {2, 50, across(2)}, {40, 90, across(40)}, {200, 50, across(200)},
          {239, 10, across(239)}, {60, 10, kRed}, {120, 10, kGreen}, {60, 70, kBlue},
          {150, 70, kYellow}}},
        // 40x30 at (100, 35), split at (110, 45)
        {"centered_vertical_gradient", true, "centered", "vertical-gradient", "#000000000000",
         "#ffffff", kBlack, kWhite,
         {{103, 38, kRed}, {120, 38, kGreen}, {103, 55, kBlue}, {130, 60, kYellow},
          {50, 0, down(0)}, {50, 99, down(99)}, {200, 20, down(20)}, {120, 80, down(80)},
          {120, 10, down(10)}}},
        {"centered_solid_by_name", true, "centered", "solid", "DarkSlateGray", "#ffffff",
         kDarkSlateGray, kWhite,
         {{103, 38, kRed}, {130, 60, kYellow}, {10, 10, kDarkSlateGray},
          {230, 90, kDarkSlateGray}}},
        {"none_shows_colours_only", true, "none", "solid", "#123456", "#ffffff", kNavy, kWhite,
         {{120, 50, kNavy}, {0, 0, kNavy}}},
        // A style set but no colours: the default dark blue-grey everywhere.
        {"default_colours", false, "none", nullptr, nullptr, nullptr, {}, {},
         {{0, 0, {0x2e, 0x3a, 0x48}}, {120, 50, {0x2e, 0x3a, 0x48}},
          {239, 99, {0x2e, 0x3a, 0x48}}}},
        // Unset colours with a covering picture: zoom is the default style.
        {"default_style_is_zoom", true, nullptr, nullptr, nullptr, nullptr, {}, {},
         {{30, 10, kRed}, {30, 25, kBlue}, {150, 80, kYellow}}},
    };
    return cases;
}

const std::vector<StyleCase> &lumara_test::cut_cases()
{
    static const std::vector<StyleCase> cases = {
        // the top-left 240x100 of it, split at (80, 80)
        {"wallpaper", true, "wallpaper", "solid", "#000000", "#ffffff", kBlack, kWhite,
         {{20, 20, kRed}, {100, 20, kGreen}, {20, 90, kBlue}, {100, 90, kYellow},
          {239, 50, kGreen}, {0, 0, kRed}}},
        // at (-40, -70), split at (40, 10)
        {"centered", true, "centered", "solid", "#000000", "#ffffff", kBlack, kWhite,
         {{20, 5, kRed}, {100, 5, kGreen}, {20, 50, kBlue}, {100, 50, kYellow}, {0, 99, kBlue},
          {239, 0, kGreen}, {239, 99, kYellow}}},
    };
    return cases;
}

std::vector<StyleCase> lumara_test::shrinking_cases()
{
    std::vector<StyleCase> cases;
    for (const StyleCase &c : style_cases()) {
        for (const char *name : {"zoom", "spanned", "stretched", "scaled_horizontal_gradient"}) {
            if (std::string(c.name) == name)
                cases.push_back(c);
        }
    }
    return cases;
}
