// lumara-check-picture, the judge of every download: the built helper at the
// path the program runs it from, on whole pictures and on everything else.
#include "test_support.h"
#include "config.h"
#include "lumara.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An RGB PNG of width x height; the header may claim another size.
std::string png(uint32_t width, uint32_t height, uint32_t claim_w = 0, uint32_t claim_h = 0)
{
    return lumara_test::rgb_png(width, height, claim_w, claim_h);
}

// Overload by name: this one gives the file's bytes, while lumara_test::fixture() gives its path.
std::string fixture(const char *name) { return lumara_test::read_file(lumara_test::fixture(name)); }

// The picture with its frame header claiming another size.
std::string jpeg_claiming(uint16_t width, uint16_t height)
{
    std::string j = fixture("picture.jpg");
    // FF C0 opens a baseline frame header: marker 2 bytes, length 2, precision 1, then height and
    // width, two bytes each with the high one first. So a width of 16385, 0x4001, is stored as 40
    // 01 at offset 7. A progressive file uses FF C2 instead, so the picture has to be a baseline
    // one.
    size_t sof = j.find("\xFF\xC0");
    j[sof + 5] = char(height >> 8);
    j[sof + 6] = char(height & 0xFF);
    j[sof + 7] = char(width >> 8);
    j[sof + 8] = char(width & 0xFF);
    return j;
}

struct Case {
    const char *name;
    std::function<void(const std::string &path)> make;
    int status;  // 0 whole picture, 1 refused
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Takes a function instead of the bytes, so a picture is built when its test runs and not when the
// cases are registered.
std::function<void(const std::string &)> bytes(std::function<std::string()> data)
{
    return [data](const std::string &path) { lumara_test::write_file(path, data()); };
}

// A whole picture followed by zeros up to size bytes, as a sparse file.
std::function<void(const std::string &)> padded_to(off_t size)
{
    return [size](const std::string &path) {
        lumara_test::write_file(path, fixture("picture.jpg"));
        // truncate() extends the file with zeros that take no disk space on file systems with
        // sparse files. The size is tested at 52,428,800 bytes, which is accepted, and at one
        // more, which is refused.
        ASSERT_EQ(truncate(path.c_str(), size), 0);
    };
}

class CheckPicture : public testing::TestWithParam<Case> {};

// The exit status is the whole verdict: both output streams must stay empty for refusals as well.
// The file is named world.jpg even for PNG data, so the name must not decide the format.
TEST_P(CheckPicture, AcceptsOnlyWholePicturesWithinTheLimits)
{
    lumara_test::TempDir dir("lumara-check");
    std::string path = dir.path + "/world.jpg";
    GetParam().make(path);
    lumara_test::RunResult r = lumara_test::run({lumara_check_picture(), path}, {}, 30);
    EXPECT_EQ(r.status, GetParam().status) << "signal " << r.signal;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

const std::string kJpeg = fixture("picture.jpg");
const std::string kProgressive = fixture("progressive.jpg");

// The width limit is tested on both sides: 16384 pixels are accepted, 16385 refused, as is a
// height of 16385. Cutting 2 bytes removes a JPEG's end marker and cutting 12 a PNG's IEND chunk
// (length, type and checksum, 4 bytes each), so all the pixels are there and the file is still
// refused.
INSTANTIATE_TEST_SUITE_P(
    Bodies, CheckPicture,
    testing::Values(
        Case{"jpeg", bytes([] { return kJpeg; }), 0},
        Case{"small_jpeg", bytes([] { return fixture("small.jpg"); }), 0},
        Case{"progressive_jpeg", bytes([] { return kProgressive; }), 0},
        Case{"jpeg_with_zeros_after_its_end", bytes([] { return kJpeg + std::string(5000, '\0'); }), 0},
        Case{"jpeg_cut_in_half", bytes([] { return kJpeg.substr(0, kJpeg.size() / 2); }), 1},
        Case{"jpeg_without_its_end_marker", bytes([] { return kJpeg.substr(0, kJpeg.size() - 2); }), 1},
        Case{"progressive_jpeg_cut", bytes([] { return kProgressive.substr(0, 400); }), 1},
        Case{"jpeg_header_only", bytes([] { return kJpeg.substr(0, 600); }), 1},
        Case{"jpeg_claiming_60000_square", bytes([] { return jpeg_claiming(60000, 60000); }), 1},
        Case{"jpeg_claiming_16385_wide", bytes([] { return jpeg_claiming(16385, 120); }), 1},
        Case{"png", bytes([] { return png(300, 200); }), 0},
        Case{"png_16384_wide", bytes([] { return png(16384, 1); }), 0},
        Case{"png_16385_wide", bytes([] { return png(16385, 1); }), 1},
        Case{"png_16385_high", bytes([] { return png(1, 16385); }), 1},
        Case{"png_claiming_60000_square", bytes([] { return png(8, 8, 60000, 60000); }), 1},
        Case{"png_cut_in_the_pixels", bytes([] { std::string p = png(300, 200); return p.substr(0, p.size() / 2); }), 1},
        Case{"png_without_its_end", bytes([] { std::string p = png(30, 20); return p.substr(0, p.size() - 12); }), 1},
        Case{"png_with_a_damaged_block", bytes([] { std::string p = png(30, 20); p[60] ^= 0x55; return p; }), 1},
        Case{"html_page", bytes([] { return std::string(6626, 'x').replace(0, 15, "<!DOCTYPE html>"); }), 1},
        Case{"random_bytes", bytes([] {
                 std::string r(100000, '\0');
                 unsigned v = 12345;
                 // A fixed seed and wrapping unsigned arithmetic give the same bytes on each run;
                 // the cast keeps bits 16 to 23 of the state.
                 for (char &c : r) c = char((v = v * 1103515245u + 12345u) >> 16);
                 return r; }), 1},
        Case{"empty", bytes([] { return std::string(); }), 1},
        Case{"exactly_50_mib", padded_to(50L * 1024 * 1024), 0},
        Case{"one_byte_over_50_mib", padded_to(50L * 1024 * 1024 + 1), 1},
        Case{"fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, 1},
        Case{"directory", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, 1},
        Case{"link_to_a_picture", [](const std::string &p) {
                 // The target is the picture accepted as "jpeg", so the refusal is due to the
                 // link.
                 ASSERT_EQ(symlink(lumara_test::fixture("picture.jpg").c_str(), p.c_str()), 0); }, 1},
        Case{"missing", [](const std::string &) {}, 1}),
    [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// Status 2 is for a wrong call, with no file or with two, and stays apart from 1, which judges a
// file.
TEST(CheckPictureUsage, WantsExactlyOneFile)
{
    EXPECT_EQ(lumara_test::run({lumara_check_picture()}).status, 2);
    EXPECT_EQ(lumara_test::run({lumara_check_picture(), lumara_test::fixture("picture.jpg"), "x"}).status, 2);
}

}  // namespace
