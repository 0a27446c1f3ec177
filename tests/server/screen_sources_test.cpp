// The readers of what the session's display configuration answers: sway's
// list of outputs and Mutter's display state, real replies and hostile
// ones. A reply that names no screen must say so, never give a size.
#include "programs.h"
#include "screen_watch.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <fstream>
#include <sstream>

using namespace lumara;

namespace {

// A file that cannot be opened gives an empty string, not an error. The Mutter test checks for
// that itself; in the sway test the recorded case then fails for want of a size.
std::string text_of(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One output of sway's list, as sway 1.7 writes it (fields the reader does
// not look at left out).
std::string sway_output(const char *name, bool active, int w, int h, const char *transform = "normal")
{
    // The name and transform go in unescaped, so they must not contain quotes or backslashes. The
    // scale is 2.0 throughout, yet the cases expect the mode's own numbers: 2560x1440 must come
    // back as 2560, not 1280.
    return std::string("{\"name\": \"") + name + "\", \"active\": " + (active ? "true" : "false")
         + ", \"scale\": 2.0, \"transform\": \"" + transform + "\", \"current_mode\": {\"width\": "
         + std::to_string(w) + ", \"height\": " + std::to_string(h) + ", \"refresh\": 60000}}";
}

} // namespace

// Feeds replies to sway_outputs_largest and checks the size it gives, or its refusal. The cases
// cover the choice between outputs, quarter turns, which swap width and height, impossible or
// mistyped sizes, and text that is not a list of outputs.
TEST(ScreenSources, SwayOutputsGiveTheLargestActiveModeAsShown)
{
    // The case with a NUL inside passes its length, 3, since without it the string would end at
    // the NUL and test an unclosed bracket instead.
    struct Case {
        const char *what;
        std::string json;
        int width, height;  // 0: no size, an error
    } cases[] = {
        {"recorded from sway 1.7, one 3840x2160 output at scale 2",
         text_of(lumara_test::fixture("sway/get_outputs_3840x2160_scale2.json")), 3840, 2160},
        {"two outputs, the larger second",
         "[" + sway_output("A", true, 1920, 1080) + "," + sway_output("B", true, 2560, 1440) + "]", 2560, 1440},
        {"an inactive larger output does not count",
         "[" + sway_output("A", true, 1920, 1080) + "," + sway_output("B", false, 3840, 2160) + "]", 1920, 1080},
        {"a panel turned on its side", "[" + sway_output("A", true, 2560, 1440, "90") + "]", 1440, 2560},
        {"flipped and turned", "[" + sway_output("A", true, 2560, 1440, "flipped-270") + "]", 1440, 2560},
        {"upside down stays wide", "[" + sway_output("A", true, 2560, 1440, "180") + "]", 2560, 1440},
        {"no output at all", "[]", 0, 0},
        {"only inactive outputs", "[" + sway_output("A", false, 1920, 1080) + "]", 0, 0},
        {"a mode of no size", "[" + sway_output("A", true, 0, 0) + "]", 0, 0},
        {"a negative mode", "[" + sway_output("A", true, -3840, 2160) + "]", 0, 0},
        {"a mode larger than any screen", "[" + sway_output("A", true, 4000000, 2160) + "]", 0, 0},
        {"sizes as strings",
         "[{\"active\": true, \"current_mode\": {\"width\": \"3840\", \"height\": \"2160\"}}]", 0, 0},
        {"sizes as fractions", "[{\"active\": true, \"current_mode\": {\"width\": 3840.5, \"height\": 2160}}]", 0, 0},
        {"no current mode", "[{\"active\": true, \"name\": \"A\"}]", 0, 0},
        {"a current mode that is a list", "[{\"active\": true, \"current_mode\": [3840, 2160]}]", 0, 0},
        {"garbage among the outputs",
         "[1, null, \"x\", [], " + sway_output("A", true, 1920, 1080) + "]", 1920, 1080},
        {"an object, not a list", sway_output("A", true, 1920, 1080), 0, 0},
        {"not JSON", "[{\"active\": true,", 0, 0},
        {"empty", "", 0, 0},
        {"a NUL inside", std::string("[\0]", 3), 0, 0},
    };
    for (const Case &c : cases) {
        // Starts at -1, which no case expects, so that a reader that stores a width and then fails
        // is noticed.
        ScreenSize size{-1, -1};
        std::string error;
        const bool ok = sway_outputs_largest(c.json, &size, &error);
        if (c.width == 0) {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_FALSE(error.empty()) << c.what;
            EXPECT_EQ(size.width, -1) << c.what << ": a failed reading must not change the size";
        } else {
            // ASSERT ends the whole test here, later cases included, since without a size the two
            // checks below would only compare the starting -1.
            ASSERT_TRUE(ok) << c.what << ": " << error;
            EXPECT_EQ(size.width, c.width) << c.what;
            EXPECT_EQ(size.height, c.height) << c.what;
        }
    }
}

// Works as the sway test does, but on GVariant values: recorded replies in text form are altered,
// parsed and handed to mutter_state_largest. The size comes from a monitor's current mode, and
// whether it counts and how it is turned from the logical monitors.
TEST(ScreenSources, MutterStateGivesTheLargestShownMonitorAsShown)
{
    const std::string one = text_of(lumara_test::fixture("mutter/get_current_state_3840x2160.txt"));
    const std::string two = text_of(lumara_test::fixture("mutter/get_current_state_1920x1080_2560x1440.txt"));
    // Changes the first match only. When from is not found it returns an empty string, so a
    // recording that no longer holds the text fails the check at the top of the loop instead of
    // passing unaltered.
    auto replace = [](std::string s, const std::string &from, const std::string &to) {
        const size_t at = s.find(from);
        return at == std::string::npos ? std::string() : s.replace(at, from.size(), to);
    };
    // The turned cases alter the logical monitor that shows the 2560x1440 one, so 1440x2560 is
    // expected. The case with the larger monitor off points that logical monitor at Meta-0, which
    // leaves Meta-1 shown by none and 1920x1080 as the answer.
    struct Case {
        const char *what;
        std::string text;
        int width, height;  // 0: no size, an error
    } cases[] = {
        {"recorded from gnome-shell 43, one 3840x2160 virtual monitor", one, 3840, 2160},
        {"recorded, 1920x1080 and 2560x1440", two, 2560, 1440},
        // The logical monitor showing the 2560 one turned a quarter (3:
        // 270 degrees), then flipped and turned (5).
        {"the larger monitor turned", replace(two, "(0, 0, 1.0, uint32 0, true", "(0, 0, 1.0, uint32 3, true"),
         1440, 2560},
        {"flipped and turned", replace(two, "(0, 0, 1.0, uint32 0, true", "(0, 0, 1.0, uint32 5, true"), 1440,
         2560},
        // A monitor no logical monitor shows is off.
        {"the larger monitor off",
         replace(two, "uint32 0, true, [('Meta-1', 'MetaVendor', 'MetaVirtualMonitor', '0x01')]",
                 "uint32 0, true, [('Meta-0', 'MetaVendor', 'MetaVirtualMonitor', '0x00')]"),
         1920, 1080},
        {"no mode current", replace(one, "'is-current': <true>", "'is-current': <false>"), 0, 0},
        {"is-current of the wrong type", replace(one, "'is-current': <true>", "'is-current': <'yes'>"), 0, 0},
        {"a mode of no size", replace(one, "3840, 2160, 60.0", "0, 2160, 60.0"), 0, 0},
        {"a negative mode", replace(one, "3840, 2160, 60.0", "-3840, 2160, 60.0"), 0, 0},
        {"no logical monitor", replace(one, "[(0, 0, 1.0, uint32 0, true, [('Meta-0', 'MetaVendor', "
                                            "'MetaVirtualMonitor', '0x00')], @a{sv} {})]",
                                       "@a(iiduba(ssss)a{sv}) []"),
         0, 0},
        {"a logical monitor naming no monitor there", replace(one, "[('Meta-0', 'MetaVendor', 'MetaVirtualMonitor', "
                                                                   "'0x00')], @a{sv}",
                                                              "[('DP-9', 'x', 'y', 'z')], @a{sv}"),
         0, 0},
    };
    for (const Case &c : cases) {
        ASSERT_FALSE(c.text.empty()) << c.what << ": the recorded reply is not what the case changes";
        GError *error = nullptr;
        // With no type given, the parser infers it from the text. That is why the case without
        // logical monitors writes out the array's type: a bare [] has none to infer.
        GVariant *state = g_variant_parse(nullptr, c.text.c_str(), nullptr, nullptr, &error);
        ASSERT_NE(state, nullptr) << c.what << ": " << (error ? error->message : "");
        ScreenSize size{-1, -1};
        std::string why;
        const bool ok = mutter_state_largest(state, &size, &why);
        // Released before the checks, because a failing ASSERT returns from the test and would
        // skip this.
        g_variant_unref(state);
        if (c.width == 0) {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_FALSE(why.empty()) << c.what;
            EXPECT_EQ(size.width, -1) << c.what;
        } else {
            ASSERT_TRUE(ok) << c.what << ": " << why;
            EXPECT_EQ(size.width, c.width) << c.what;
            EXPECT_EQ(size.height, c.height) << c.what;
        }
    }
    // A reply of another shape (a newer or a stranger service) is refused.
    for (const char *other : {"(uint32 2,)", "('a', 'b')", "@a{sv} {}"}) {
        // These are well-formed values of the wrong type, so a null here means a mistake in the
        // test, and no GError is asked for.
        GVariant *v = g_variant_parse(nullptr, other, nullptr, nullptr, nullptr);
        ASSERT_NE(v, nullptr) << other;
        ScreenSize size;
        std::string why;
        EXPECT_FALSE(mutter_state_largest(v, &size, &why)) << other;
        g_variant_unref(v);
    }
    ScreenSize size;
    std::string why;
    // A null state has to be refused like one of the wrong type, not dereferenced.
    EXPECT_FALSE(mutter_state_largest(nullptr, &size, &why));
}
