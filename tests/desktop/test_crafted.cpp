// Every crafted picture through both judges: lumara-check-picture, which
// decides whether a download may become the wallpaper, and lumara-desktop,
// which then has to draw it. They must agree; neither may spend much on any
// of them; a refused picture leaves the background as it was.
#include "crafted_pictures.h"
#include "desktop_session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace lumara_test;

namespace {

const int kWidth = 320, kHeight = 200;

// Far above what any picture here takes (a few tenths of a second, tens of
// megabytes), far below what the bombs took before they were bounded.
const double kDesktopCpuSeconds = 3.0;
const double kCheckCpuSeconds = 5.0;
const long kAcceptedPeakKb = 150 * 1024;
const long kRefusedPeakKb = 200 * 1024;

struct Usage {
    int status = -1;
    double cpu = 0;     // seconds, user and system, with every child it waited for
    long peak_kb = 0;   // the largest resident set among them
    std::string output;
};

Usage run_measured(const std::vector<std::string> &argv, const std::string &output_path)
{
    Usage usage;
    SpawnOptions options;
    options.out_path = options.err_path = output_path;
    options.own_group = false;
    pid_t pid = spawn(argv, options);
    int status = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid)
        return usage;
    usage.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usage.cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
                (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    usage.peak_kb = ru.ru_maxrss;
    usage.output = read_file(output_path);
    return usage;
}

bool same_pixels(const RootCapture &a, const RootCapture &b)
{
    if (a.pixels.size() != b.pixels.size())
        return false;
    for (size_t i = 0; i < a.pixels.size(); i++)
        if (!near(a.pixels[i], b.pixels[i], 0))
            return false;
    return true;
}

// The formats the check judges; it refuses all others.
bool jpeg_or_png(const std::string &path)
{
    std::string head = read_file(path).substr(0, 8);
    return head.rfind("\xFF\xD8\xFF", 0) == 0 || head == std::string("\x89PNG\r\n\x1a\n", 8);
}

class CraftedPictureTest : public ::testing::TestWithParam<CraftedPicture> {};

TEST_P(CraftedPictureTest, CheckAndDesktopAgreeWithinBounds)
{
    const CraftedPicture &c = GetParam();
    DesktopSession session(kWidth, kHeight);
    ASSERT_EQ(session.error(), "");

    // The background to keep: the quadrant picture over the whole screen.
    std::string before_picture = session.dir() + "/before.png";
    ASSERT_TRUE(write_quadrant_png(before_picture));
    ASSERT_TRUE(session.set_key("picture_filename", before_picture));
    ASSERT_TRUE(session.set_key("picture_options", "stretched"));
    ASSERT_TRUE(session.set_key("primary_color", "#000000"));
    std::string output;
    ASSERT_EQ(session.run({LUMARA_DESKTOP_PROGRAM, "--once"}, &output), 0) << output;
    RootCapture before;
    std::string error;
    ASSERT_TRUE(capture_root(&before, &error)) << error;

    std::string path = session.dir() + "/" + c.name;
    ASSERT_TRUE(c.make(path));
    Usage check = run_measured({LUMARA_CHECK_PICTURE_PROGRAM, path}, session.dir() + "/check.out");
    ASSERT_TRUE(session.set_key("picture_options", c.style));
    ASSERT_TRUE(session.set_key("picture_filename", path));
    Usage desktop = run_measured({LUMARA_DESKTOP_PROGRAM, "--once"}, session.dir() + "/desktop.out");
    printf("%s: check %s in %.2f s CPU, %ld kB; desktop %s in %.2f s CPU, %ld kB\n", c.name,
           check.status == 0 ? "accepts" : "refuses", check.cpu, check.peak_kb,
           desktop.status == 0 ? "draws it" : "refuses", desktop.cpu, desktop.peak_kb);
    RecordProperty("check_cpu_ms", std::to_string(static_cast<int>(check.cpu * 1000)));
    RecordProperty("check_peak_kb", std::to_string(check.peak_kb));
    RecordProperty("desktop_cpu_ms", std::to_string(static_cast<int>(desktop.cpu * 1000)));
    RecordProperty("desktop_peak_kb", std::to_string(desktop.peak_kb));

    EXPECT_EQ(desktop.status, c.accepted ? 0 : 1) << desktop.output;
    EXPECT_EQ(check.status, c.accepted && jpeg_or_png(path) ? 0 : 1) << check.output;
    EXPECT_EQ(check.output, "");
    EXPECT_LT(check.cpu, kCheckCpuSeconds);
    EXPECT_LT(desktop.cpu, kDesktopCpuSeconds);
    EXPECT_GT(desktop.peak_kb, 0);
    EXPECT_LT(desktop.peak_kb, c.accepted ? kAcceptedPeakKb : kRefusedPeakKb);
    EXPECT_LT(check.peak_kb, kAcceptedPeakKb);

    RootCapture after;
    ASSERT_TRUE(capture_root(&after, &error)) << error;
    if (c.accepted) {
        EXPECT_EQ(desktop.output, "");
        EXPECT_NE(after.xroot_id, before.xroot_id);
        EXPECT_FALSE(same_pixels(after, before));
    } else {
        // One line naming the file and the reason; the old background stays.
        EXPECT_NE(desktop.output.find("'" + path + "': "), std::string::npos) << desktop.output;
        EXPECT_NE(desktop.output.find(c.reason), std::string::npos) << desktop.output;
        EXPECT_EQ(std::count(desktop.output.begin(), desktop.output.end(), '\n'), 1)
            << desktop.output;
        EXPECT_EQ(after.xroot_id, before.xroot_id);
        EXPECT_TRUE(same_pixels(after, before));
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, CraftedPictureTest, ::testing::ValuesIn(crafted_pictures()),
                         [](const auto &info) { return std::string(info.param.name); });

// The CMYK picture is red once turned into RGB, not its inverse or grey.
TEST(CraftedColours, CmykJpegShowsItsColours)
{
    DesktopSession session(kWidth, kHeight);
    ASSERT_EQ(session.error(), "");
    const CraftedPicture *cmyk = nullptr;
    for (const CraftedPicture &p : crafted_pictures())
        if (std::string(p.name) == "cmyk_jpeg")
            cmyk = &p;
    ASSERT_NE(cmyk, nullptr);
    std::string path = session.dir() + "/cmyk.jpg";
    ASSERT_TRUE(cmyk->make(path));
    ASSERT_TRUE(session.set_key("picture_filename", path));
    ASSERT_TRUE(session.set_key("picture_options", "stretched"));
    std::string output;
    ASSERT_EQ(session.run({LUMARA_DESKTOP_PROGRAM, "--once"}, &output), 0) << output;
    RootCapture root;
    std::string error;
    ASSERT_TRUE(capture_root(&root, &error)) << error;
    EXPECT_TRUE(near(root.at(kWidth / 2, kHeight / 2), kRed, 6))
        << to_string(root.at(kWidth / 2, kHeight / 2));
}

// A picture with a few of its bytes changed, dropped or added, the same for
// the same seed.
std::string mutated(std::string data, unsigned seed)
{
    auto next = [&seed](unsigned below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % below;
    };
    for (unsigned edits = 1 + next(6); edits > 0 && !data.empty(); edits--) {
        size_t at = next(static_cast<unsigned>(data.size()));
        unsigned kind = next(20);
        if (kind < 14)
            data[at] = static_cast<char>(next(256));
        else if (kind < 17)
            data.erase(at, 1 + next(50));
        else
            data.insert(at, std::string(1 + next(20), static_cast<char>(next(256))));
    }
    return data;
}

// Hundreds of damaged pictures, most refused and some still whole: whatever
// the check says of each, the desktop's decoder says too, and neither
// crashes. The decoder is run on its own, as the desktop starts it.
TEST(CraftedDamage, CheckAndDesktopDecoderGiveOneVerdict)
{
    char dir_pattern[] = "/tmp/lumara-damage.XXXXXX";
    ASSERT_NE(mkdtemp(dir_pattern), nullptr);
    std::string dir = dir_pattern;
    std::vector<std::string> seeds;
    for (const CraftedPicture &p : crafted_pictures()) {
        std::string name = p.name;
        if (name == "png" || name == "progressive_jpeg" || name == "cmyk_jpeg" ||
            name == "png_with_4k_after_its_end") {
            ASSERT_TRUE(p.make(dir + "/seed"));
            seeds.push_back(read_file(dir + "/seed"));
        }
    }
    seeds.push_back(read_file(std::string(LUMARA_SOURCE_DIR) + "/tests/fixtures/picture.jpg"));
    int whole = 0, refused = 0;
    std::string path = dir + "/damaged";
    for (unsigned i = 0; i < 150; i++) {
        ASSERT_TRUE(write_text(path, mutated(seeds[i % seeds.size()], i + 1)));
        Usage check = run_measured({LUMARA_CHECK_PICTURE_PROGRAM, path}, dir + "/check.out");
        Usage decoder = run_measured(
            {LUMARA_DESKTOP_PROGRAM, "--decode-picture", path, "centered", "320", "200"},
            dir + "/decoder.out");
        char said = decoder.output.empty() ? '-' : decoder.output[0];
        ASSERT_TRUE(check.status == 0 || check.status == 1) << "case " << i;
        ASSERT_TRUE((decoder.status == 0 && said == 'P') || (decoder.status == 1 && said == 'E'))
            << "case " << i << ": status " << decoder.status;
        EXPECT_EQ(check.status == 0, said == 'P')
            << "case " << i << ": " << decoder.output.substr(0, 200);
        (check.status == 0 ? whole : refused)++;
    }
    printf("of 150 damaged pictures %d still pass, %d are refused, by both\n", whole, refused);
    EXPECT_GE(whole, 10);
    EXPECT_GE(refused, 10);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace

// Found by gtest beside CraftedPicture, in the global namespace.
void PrintTo(const CraftedPicture &p, std::ostream *out)
{
    *out << p.name;
}
