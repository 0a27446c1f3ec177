#pragma once
// Hostile and borderline pictures, made on the spot: bombs of CPU and memory
// hidden in small files, codings few programs read, data after the end, and
// a few honest pictures beside them. Shared by the test that runs each
// through lumara-check-picture and lumara-desktop and by the benchmark.

#include <string>
#include <vector>

namespace lumara_test {

struct CraftedPicture {
    const char *name;
    const char *style;   // the picture_options it is shown with
    // Whether lumara-desktop draws it; lumara-check-picture says the same of
    // JPEGs and PNGs and refuses every other format.
    bool accepted;
    const char *reason;  // part of the desktop's refusal; null when accepted
    bool (*make)(const std::string &path);
};

const std::vector<CraftedPicture> &crafted_pictures();

}  // namespace lumara_test
