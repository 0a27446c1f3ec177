// lumara-desktop left running: it follows key changes through GConf
// notification and keeps the old background when a picture cannot be read.
#include "desktop_session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

using namespace lumara_test;

namespace {

const int kWidth = 240, kHeight = 100;
const Rgb8 kBlack{0, 0, 0};

// Waits are generous: they end as soon as the root shows the expected
// pixel, and only a broken program uses them up.
const double kWait = 5.0;
// What a person still calls "at once"; the program needs a fraction of it.
const double kPrompt = 2.5;

bool root_shows(int x, int y, Rgb8 want)
{
    RootCapture root;
    std::string error;
    return capture_root(&root, &error) && near(root.at(x, y), want, 3);
}

// Starts lumara-desktop on a centred quadrant picture over black and waits
// for its first drawing.
class RunningDesktop : public ::testing::Test {
protected:
    RunningDesktop() : session(kWidth, kHeight) {}

    void SetUp() override
    {
        ASSERT_EQ(session.error(), "");
        picture = session.dir() + "/quadrants.png";
        log = session.dir() + "/lumara-desktop.log";
        ASSERT_TRUE(write_quadrant_png(picture));
        ASSERT_TRUE(session.set_key("picture_filename", picture));
        ASSERT_TRUE(session.set_key("picture_options", "centered"));
        ASSERT_TRUE(session.set_key("primary_color", "#000000"));
        desktop = session.spawn({LUMARA_DESKTOP_PROGRAM}, log);
        ASSERT_GT(desktop, 0);
        // (103, 38) is inside the centred picture's red corner, (10, 10) is
        // background.
        ASSERT_TRUE(wait_until([] { return root_shows(103, 38, kRed) && root_shows(10, 10, kBlack); },
                             kWait))
            << read_file(log);
    }

    DesktopSession session;
    std::string picture, log;
    pid_t desktop = -1;
};

TEST_F(RunningDesktop, FollowsKeyChanges)
{
    // Stretched covers the corner with the picture's red.
    ASSERT_TRUE(session.set_key("picture_options", "stretched"));
    EXPECT_TRUE(wait_until([] { return root_shows(10, 10, kRed); }, kWait)) << read_file(log);

    ASSERT_TRUE(session.set_key("picture_options", "centered"));
    ASSERT_TRUE(session.set_key("primary_color", "#00ffff"));
    EXPECT_TRUE(wait_until([] { return root_shows(10, 10, {0, 255, 255}); }, kWait))
        << read_file(log);

    RootCapture root;
    std::string error;
    ASSERT_TRUE(capture_root(&root, &error)) << error;
    EXPECT_EQ(root.xroot_id, root.esetroot_id);
    EXPECT_TRUE(near(root.at(103, 38), kRed, 3)) << to_string(root.at(103, 38));
}

TEST_F(RunningDesktop, ShowsPictureThroughSymbolicLink)
{
    std::string link = session.dir() + "/link.png";
    ASSERT_EQ(symlink(picture.c_str(), link.c_str()), 0);
    ASSERT_TRUE(session.set_key("picture_options", "stretched"));
    ASSERT_TRUE(session.set_key("picture_filename", link));
    EXPECT_TRUE(wait_until([] { return root_shows(10, 10, kRed); }, kWait)) << read_file(log);
    EXPECT_EQ(read_file(log).find("'" + link + "'"), std::string::npos) << read_file(log);
}

// A picture shown smaller than it is gets decoded at about the size shown:
// a JPEG of 8000x6000, 144 MB as pixels, zoomed onto the small screen.
TEST_F(RunningDesktop, DecodesLargeJpegAtTheSizeShown)
{
    std::string large = session.dir() + "/large.jpg";
    ASSERT_TRUE(write_solid_picture(large, "jpeg", 8000, 6000, kBlue));
    ASSERT_TRUE(session.set_key("picture_options", "zoom"));
    ASSERT_TRUE(session.set_key("picture_filename", large));
    EXPECT_TRUE(wait_until([] { return root_shows(10, 10, kBlue) && root_shows(230, 90, kBlue); },
                         kWait))
        << read_file(log);
    long peak = peak_memory_kb(desktop);
    printf("peak memory after showing an 8000x6000 JPEG: %ld kB\n", peak);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 60 * 1024);
}

// A legitimate 2000x2000 picture that takes seconds to decode: every
// shape is blurred over most of the picture.
std::string slow_svg()
{
    std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='2000' height='2000'>"
                      "<filter id='blur'><feGaussianBlur stdDeviation='300'/></filter>";
    for (int i = 0; i < 20; ++i) {
        svg += "<rect x='" + std::to_string(i * 10) + "' y='" + std::to_string(i * 10) +
               "' width='1500' height='1500' fill='#804020' fill-opacity='0.5'"
               " filter='url(#blur)'/>";
    }
    return svg + "</svg>";
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Decoding runs beside the program's main loop, in a process of its own: a
// key changed while a slow picture decodes is drawn at once, the slow
// decoding is abandoned there and then, and it never replaces the new one.
TEST_F(RunningDesktop, KeyChangedDuringSlowDecodeIsDrawnAtOnce)
{
    std::string slow = session.dir() + "/slow.svg";
    std::string green = session.dir() + "/green.png";
    ASSERT_TRUE(write_text(slow, slow_svg()));
    ASSERT_TRUE(write_solid_picture(green, "png", 40, 30, kGreen));

    ASSERT_TRUE(session.set_key("picture_filename", slow));
    // A fifth of a second of work: the decoding is under way.
    pid_t decoder = -1;
    long hz = sysconf(_SC_CLK_TCK);
    ASSERT_TRUE(wait_until(
        [&] {
            for (pid_t child : child_processes(desktop)) {
                if (cpu_ticks(child) > hz / 5) {
                    decoder = child;
                    return true;
                }
            }
            return false;
        },
        kWait))
        << read_file(log);

    auto green_set = std::chrono::steady_clock::now();
    ASSERT_TRUE(session.set_key("picture_filename", green));
    // Watch the slow decoder until it is gone, noting the CPU it had used.
    long decoder_ticks = cpu_ticks(decoder);
    wait_until(
        [&] {
            long ticks = cpu_ticks(decoder);
            if (ticks >= 0)
                decoder_ticks = ticks;
            return ticks < 0;
        },
        kWait - seconds_since(green_set), 20);
    EXPECT_LT(cpu_ticks(decoder), 0) << "the slow decoder is still running";
    EXPECT_TRUE(wait_until([] { return root_shows(103, 38, kGreen); }, kWait)) << read_file(log);
    double took = seconds_since(green_set);
    EXPECT_LT(took, kPrompt);
    // Left alone it would have gone on to its CPU limit of two seconds.
    double decoder_seconds = static_cast<double>(decoder_ticks) / hz;
    EXPECT_LT(decoder_seconds, 1.5);
    printf("a key change was drawn %.2f s after it was made; the slow decoder had used %.2f s\n",
           took, decoder_seconds);
    RecordProperty("redraw_ms", std::to_string(static_cast<int>(took * 1000)));

    // What it was decoding goes unseen, and unmentioned: given half a
    // second to show up, which is what is tested.
    usleep(500000);
    RootCapture after;
    std::string error;
    ASSERT_TRUE(capture_root(&after, &error)) << error;
    EXPECT_TRUE(near(after.at(103, 38), kGreen, 3)) << to_string(after.at(103, 38));
    EXPECT_EQ(read_file(log).find("'" + slow + "'"), std::string::npos) << read_file(log);
}

// Well under what a decoder would take for a picture of the claimed size,
// well above what the program needs for a screen of this size.
const long kMemoryLimitKb = 100 * 1024;

struct BadPicture {
    const char *name;
    // Puts the bad picture at path; null leaves nothing there.
    std::function<bool(const std::string &path)> make;
    const char *reason;  // said in the message besides the file's name
};

void PrintTo(const BadPicture &p, std::ostream *out)
{
    *out << p.name;
}

bool make_fifo(const std::string &path)
{
    return mkfifo(path.c_str(), 0644) == 0;
}

const BadPicture kBadPictures[] = {
    {"missing", nullptr, "No such file"},
    // root reads any file, so a directory stands for "unreadable"
    {"unreadable", [](const std::string &p) { return mkdir(p.c_str(), 0755) == 0; },
     "directory"},
    // Opening a FIFO for reading waits for a writer that never comes.
    {"fifo", make_fifo, "not a regular file"},
    {"link_to_fifo",
     [](const std::string &p) {
         return make_fifo(p + ".fifo") && symlink((p + ".fifo").c_str(), p.c_str()) == 0;
     },
     "not a regular file"},
    {"empty", [](const std::string &p) { return write_text(p, ""); }, "empty"},
    {"html_page",
     [](const std::string &p) {
         return write_text(p, "<html><body><h1>502 Bad Gateway</h1></body></html>\n");
     },
     "Unrecognized image file format"},
    {"cut_off_jpeg",
     [](const std::string &p) {
         return write_noise_picture(p, "jpeg", 200, 150) && cut_in_half(p);
     },
     "cut off"},
    {"cut_off_png",
     [](const std::string &p) {
         return write_noise_picture(p, "png", 200, 150) && cut_in_half(p);
     },
     "cut off"},
    // A few kilobytes claiming 10.8 gigabytes of pixels.
    {"png_claiming_60000_by_60000",
     [](const std::string &p) { return write_png_bomb(p, 60000, 60000); }, "60000 x 60000"},
    {"png_claiming_16385_wide",
     [](const std::string &p) { return write_png_bomb(p, 16385, 10); }, "16385 x 10"},
    {"whole_png_over_50_mb",
     [](const std::string &p) { return write_padded_png(p, 50L * 1024 * 1024 + 1); },
     "over the 50 MB limit"},
};

class BadPictureTest : public RunningDesktop, public ::testing::WithParamInterface<BadPicture> {};

TEST_P(BadPictureTest, KeepsPreviousBackground)
{
    RootCapture before;
    std::string error;
    ASSERT_TRUE(capture_root(&before, &error)) << error;

    std::string bad = session.dir() + "/bad.png";
    if (GetParam().make) {
        ASSERT_TRUE(GetParam().make(bad));
    }

    // The daemon says so on stderr, naming the file and why.
    ASSERT_TRUE(session.set_key("picture_filename", bad));
    ASSERT_TRUE(wait_until([&] { return read_file(log).find("'" + bad + "'") != std::string::npos; },
                         kWait))
        << read_file(log);
    EXPECT_NE(read_file(log).find(GetParam().reason), std::string::npos) << read_file(log);
    RootCapture after;
    ASSERT_TRUE(capture_root(&after, &error)) << error;
    EXPECT_EQ(after.xroot_id, before.xroot_id);
    EXPECT_TRUE(after.pixels.size() == before.pixels.size() &&
                std::equal(after.pixels.begin(), after.pixels.end(), before.pixels.begin(),
                           [](Rgb8 a, Rgb8 b) { return near(a, b, 0); }));
    long peak = peak_memory_kb(desktop);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kMemoryLimitKb);
    RecordProperty("peak_memory_kb", std::to_string(peak));

    // A one-off run fails the same way.
    std::string output;
    EXPECT_EQ(session.run({LUMARA_DESKTOP_PROGRAM, "--once"}, &output), 1);
    EXPECT_NE(output.find("'" + bad + "'"), std::string::npos) << output;
    ASSERT_TRUE(capture_root(&after, &error)) << error;
    EXPECT_EQ(after.xroot_id, before.xroot_id);

    // And the next key change is drawn at once.
    ASSERT_TRUE(session.set_key("picture_options", "stretched"));
    auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(session.set_key("picture_filename", picture));
    EXPECT_TRUE(wait_until([] { return root_shows(10, 10, kRed); }, kWait)) << read_file(log);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - changed);
    RecordProperty("redraw_ms", std::to_string(took.count()));
    printf("%s: peak memory %ld kB, next key drawn after %lld ms\n", GetParam().name, peak,
           static_cast<long long>(took.count()));
}

INSTANTIATE_TEST_SUITE_P(Pictures, BadPictureTest, ::testing::ValuesIn(kBadPictures),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
