/*
 * Checks how the two settings, image type and projection, are read from text and kept in a file.
 * The table-driven half hands strings straight to get_options and compares both the stored numbers
 * and what reaches standard output. The other half gives load_options and save_options a real path
 * in the test home, which holds nothing, a directory or a saved file, and looks at the fields, the
 * file's bytes and the printed messages.
 */
#include "lumara.h"
#include "test_support.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

namespace {

struct ParseCase {
    const char *name;
    // A std::string with its own length, so that a row can carry a zero byte inside its text.
    std::string text;
    gint32 image_type;
    gint32 projection;
    // Counts numbers outside the gint32 range; each must print one line, even after both settings
    // are filled, as in "1 2 4294967296".
    int overflows;
};

// GoogleTest finds this by argument lookup and shows the row's name in place of a dump of the
// struct.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

class ParseSettings : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseSettings, StoresTheFirstTwoNumbersInRange)
{
    const ParseCase &c = GetParam();
    AppState app{};
    // Both start at 1, so a row with fewer than two usable numbers expects 1 wherever nothing was
    // stored.
    app.image_type = 1;
    app.projection = 1;
    testing::internal::CaptureStdout();
    get_options(c.text.c_str(), c.text.size(), &app);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(app.image_type, c.image_type);
    EXPECT_EQ(app.projection, c.projection);
    std::string expected;
    for (int i = 0; i < c.overflows; i++)
        expected += "Overflow\n";
    EXPECT_EQ(out, expected);
}

// A number out of range takes no place: "2147483648 2 3" reports the first, one above the gint32
// maximum, and stores 2 and 3. The zero byte row passes its length, 10, because the constructor
// would otherwise stop at the zero and drop " 77 88". Names become part of the test names, so they
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSettings,
    testing::Values(
        ParseCase{"plain", "1 3", 1, 3, 0},
        ParseCase{"globe_keeps_projection", "2 4", 2, 4, 0},
        ParseCase{"white_space_everywhere", " \t\n3\r\n\t 1\v\f\n ", 3, 1, 0},
        ParseCase{"hex_and_octal", "0x2 04", 2, 4, 0},
        ParseCase{"octal_eight_is_not_octal", "010 07", 8, 7, 0},
        ParseCase{"extra_numbers_ignored", "1 2 3 4", 1, 2, 0},
        ParseCase{"empty", "", 1, 1, 0},
        ParseCase{"only_white_space", " \n\t ", 1, 1, 0},
        ParseCase{"overflow_skipped", "2147483648 2 3", 2, 3, 1},
        ParseCase{"underflow_skipped", "-2147483649 3 2", 3, 2, 1},
        ParseCase{"limits_fit", "2147483647 -2147483648", 2147483647, -2147483648, 0},
        ParseCase{"beyond_long", "99999999999999999999999 3 1", 3, 1, 1},
        ParseCase{"overflow_after_two_still_reported", "1 2 4294967296", 1, 2, 1},
        ParseCase{"only_overflows", "4294967296 4294967297", 1, 1, 2},
        ParseCase{"zero_byte_ends_text", std::string("3 2\0 77 88", 10), 3, 2, 0},
        ParseCase{"letters_end_without_hang", "abc", 1, 1, 0},
        ParseCase{"letter_between_numbers", "3,4", 3, 4, 0},
        ParseCase{"lone_sign", "- + 2", 2, 1, 0},
        ParseCase{"single_number", "3", 3, 1, 0}),
    [](const testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

class SettingsFile : public testing::Test {
protected:
    void SetUp() override
    {
        lumara_test::ProcessHome::reset();
        g_mkdir(lumara_test::ProcessHome::conf_dir().c_str(), 0750);
        path = lumara_test::ProcessHome::conf_dir() + "/lumara_options";
    }
    std::string path;
};

TEST_F(SettingsFile, MissingFileGivesDefaults)
{
    AppState app{};
    // Neither is a default, so a load that left the fields alone would show.
    app.image_type = 7;
    app.projection = 7;
    load_options(&app, path.c_str());
    EXPECT_EQ(app.image_type, 1);
    EXPECT_EQ(app.projection, 1);
}

TEST_F(SettingsFile, DirectoryInPlaceGivesDefaultsSilently)
{
    g_mkdir(path.c_str(), 0750);
    AppState app{};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    load_options(&app, path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(app.image_type, 1);
    EXPECT_EQ(app.projection, 1);
}

TEST_F(SettingsFile, SaveWritesTwoNumbersWithoutNewline)
{
    AppState app{};
    app.image_type = 3;
    app.projection = 2;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(save_options(&app, path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "lumara_options created");
    EXPECT_EQ(lumara_test::read_file(path), "3 2");

    app.image_type = -5;
    app.projection = 2147483647;
    testing::internal::CaptureStdout();
    save_options(&app, path.c_str());
    // Ends the capture; GoogleTest allows only one at a time.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(lumara_test::read_file(path), "-5 2147483647");

    // Starts from zeros, so both values can only come from the file, and shows that loading does
    // not clamp them.
    AppState back{};
    load_options(&back, path.c_str());
    EXPECT_EQ(back.image_type, -5);
    EXPECT_EQ(back.projection, 2147483647);
}

TEST_F(SettingsFile, SaveFailureIsReportedAndKeepsWhatWasThere)
{
    g_mkdir(path.c_str(), 0750);  // a directory where the file should go
    // Makes the directory non-empty, to show that the failed save cleared nothing away.
    lumara_test::write_file(path + "/keep", "x");
    AppState app{};
    app.image_type = 2;
    app.projection = 2;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(save_options(&app, path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "no lumara_options file created");
    EXPECT_EQ(lumara_test::read_file(path + "/keep"), "x");
}

}  // namespace
