// Texture files from outside, as the program meets them: what it must refuse
// with a message and status 1 (never a signal, a hang or unbounded memory),
// and the sizes it must simply work with.
#include "encode.h"
#include "layout.h"
#include "server_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace lumara;

static const std::string kServer = LUMARA_SERVER_BIN;
static const std::string kDayMap = "/usr/share/marble/data/maps/earth/bluemarble/bluemarble.jpg";

static bool write_bytes(const std::string &path, const std::vector<unsigned char> &data)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

// A JPEG of the given size with some structure in it.
static std::vector<unsigned char> jpeg_of_size(int w, int h)
{
    Image img;
    img.width = w;
    img.height = h;
    img.rgb.resize(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++)
                img.rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = static_cast<uint8_t>(40 + (x * 7 + y * 3 + c * 50) % 180);
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_TRUE(encode_jpeg(img, 90, &out, &error)) << error;
    return out;
}

// A small JPEG whose frame header claims another size.
static std::vector<unsigned char> jpeg_claiming(int w, int h)
{
    std::vector<unsigned char> data = jpeg_of_size(16, 16);
    for (size_t i = 0; i + 8 < data.size(); i++) {
        if (data[i] == 0xFF && (data[i + 1] == 0xC0 || data[i + 1] == 0xC2)) {
            data[i + 5] = static_cast<unsigned char>(h >> 8);
            data[i + 6] = static_cast<unsigned char>(h & 0xFF);
            data[i + 7] = static_cast<unsigned char>(w >> 8);
            data[i + 8] = static_cast<unsigned char>(w & 0xFF);
            return data;
        }
    }
    ADD_FAILURE() << "no frame header in the encoded JPEG";
    return data;
}

// Runs the program with a bound on its address space and on its time, so
// that a hang shows as status 124 and runaway memory as a failed allocation.
static int run_limited(const std::string &args, std::string *out)
{
    return run_command("timeout 30 prlimit --as=402653184 " + kServer + " " + args + " 2>&1", out);
}

TEST(TextureFiles, BadOnesEndWithStatusOneAndNameTheFile)
{
    std::string dir = make_temp_dir();
    std::vector<unsigned char> good;
    ASSERT_TRUE(read_file(kDayMap, &good));
    ASSERT_TRUE(write_bytes(dir + "/tiny.jpg", jpeg_of_size(1, 1)));
    ASSERT_TRUE(write_bytes(dir + "/small.jpg", jpeg_of_size(48, 24)));
    ASSERT_TRUE(write_bytes(dir + "/huge-header.jpg", jpeg_claiming(30000, 15000)));
    ASSERT_TRUE(write_bytes(dir + "/half.jpg", std::vector<unsigned char>(good.begin(), good.begin() + good.size() / 2)));
    ASSERT_TRUE(write_bytes(dir + "/empty.jpg", {}));
    ASSERT_EQ(mkfifo((dir + "/fifo.jpg").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "/folder.jpg").c_str(), 0700), 0);
    // Sparse: larger than any texture may be, without using the disk.
    FILE *f = std::fopen((dir + "/big.jpg").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(truncate((dir + "/big.jpg").c_str(), kMaxTextureBytes + 1), 0);

    struct Case {
        const char *option;
        std::string file;
        const char *reason;
    } cases[] = {
        {"--day-map", dir + "/tiny.jpg", "too small"},
        {"--night-map", dir + "/small.jpg", "too small"},
        {"--moon-map", dir + "/tiny.jpg", "too small"},
        {"--day-map", dir + "/huge-header.jpg", "too large"},
        {"--night-map", dir + "/big.jpg", "too large"},
        {"--day-map", dir + "/half.jpg", "damaged"},
        {"--moon-map", dir + "/empty.jpg", "not a readable JPEG"},
        {"--day-map", dir + "/fifo.jpg", "not a regular file"},
        {"--night-map", "/dev/zero", "not a regular file"},
        {"--moon-map", dir + "/folder.jpg", "not a regular file"},
        {"--day-map", dir + "/missing.jpg", "cannot open"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(run_limited("--output-dir " + dir + "/out " + c.option + " " + c.file, &out), 1)
            << c.option << " " << c.file << ": " << out;
        EXPECT_NE(out.find("'" + c.file + "'"), std::string::npos) << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        // Also when serving: the check comes before anything listens.
        EXPECT_EQ(run_limited("--port 0 " + std::string(c.option) + " " + c.file, &out), 1) << out;
        EXPECT_NE(out.find("'" + c.file + "'"), std::string::npos) << out;
    }
    struct stat st;
    EXPECT_NE(stat((dir + "/out").c_str(), &st), 0) << "nothing may be written when a texture fails";
    remove_tree(dir);
}

// Maps need not be as wide as the pictures, nor of one size: anything from
// the minimum up is resampled to what each picture needs.
TEST(TextureFiles, AnySizesFromTheMinimumWork)
{
    std::string dir = make_temp_dir();
    ASSERT_TRUE(write_bytes(dir + "/1350.jpg", jpeg_of_size(1350, 675)));
    ASSERT_TRUE(write_bytes(dir + "/1024.jpg", jpeg_of_size(1024, 512)));
    ASSERT_TRUE(write_bytes(dir + "/min.jpg", jpeg_of_size(kMinTextureWidth, kMinTextureHeight)));
    ASSERT_TRUE(write_bytes(dir + "/odd.jpg", jpeg_of_size(999, 333)));
    struct Case {
        std::string day, night, moon;
    } cases[] = {
        {dir + "/1350.jpg", kDayMap, dir + "/1024.jpg"},  // day narrower than the maps
        {kDayMap, dir + "/1024.jpg", dir + "/min.jpg"},   // day and night of different sizes
        {dir + "/min.jpg", dir + "/odd.jpg", dir + "/odd.jpg"},
    };
    for (const Case &c : cases) {
        std::string out;
        std::string outdir = dir + "/out";
        ASSERT_EQ(run_limited("--time 2024-12-21T12:00:00Z --output-dir " + outdir + " --day-map " + c.day
                                  + " --night-map " + c.night + " --moon-map " + c.moon,
                              &out),
                  0)
            << c.day << " " << c.night << " " << c.moon << ": " << out;
        for (const PictureDef &pic : standard_pictures()) {
            std::vector<unsigned char> data;
            Image img;
            ASSERT_TRUE(read_file(outdir + pic.path, &data) && decode_jpeg(data, &img)) << pic.path;
            EXPECT_EQ(img.width, pic.width);
            EXPECT_EQ(img.height, pic.height);
        }
        remove_tree(outdir);
    }
    remove_tree(dir);
}

// Large maps are decoded scaled down: the decoded texture is the smallest
// libjpeg-turbo scale that still covers the width asked for.
TEST(TextureFiles, LargeMapsAreDecodedScaledDown)
{
    std::string dir = make_temp_dir();
    ASSERT_TRUE(write_bytes(dir + "/big.jpg", jpeg_of_size(4000, 2000)));
    TextureFile file;
    std::string error;
    ASSERT_TRUE(read_texture_file(dir + "/big.jpg", &file, &error)) << error;
    EXPECT_EQ(file.width, 4000);
    struct Case {
        int need, width;
    } cases[] = {{4000, 4000}, {3000, 3000}, {1600, 2000}, {900, 1000}, {10, 500}, {9000, 4000}};
    for (const Case &c : cases) {
        Image img;
        ASSERT_TRUE(decode_texture(file, c.need, &img, &error)) << error;
        EXPECT_EQ(img.width, c.width) << c.need;
        EXPECT_EQ(img.height, c.width / 2) << c.need;
        EXPECT_EQ(img.rgb.size(), static_cast<size_t>(img.width) * img.height * 3);
    }
    remove_tree(dir);
}
