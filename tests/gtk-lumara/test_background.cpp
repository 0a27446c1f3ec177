// The desktop's background keys: read into the window when it opens, written
// the moment a control changes. Real gconftool-2 or dconf (whichever store
// LUMARA_KEY_STORE names), private bus and HOME.
#include "window_harness.h"
#include "color_cases.h"

#include <memory>
#include <optional>

using window_test::GconfRecorder;
using window_test::StdoutCapture;
using window_test::Window;

namespace {

// Bare key names: lumara_test::gconf_key_path() makes the full path the tool is given, while
// set_background_key() and background_key() take them as they are.
const char *const kStyleKey = "picture_options";
const char *const kShadingKey = "color_shading_type";
const char *const kPrimaryKey = "primary_color";
const char *const kSecondaryKey = "secondary_color";

// What the UI file starts with.
const int kInitialStyle = 1;    // zoom
const int kInitialShading = 0;  // solid
const char *const kInitialPrimary = "#20203a3a5656";
const char *const kInitialSecondary = "#5a5a8282a8a8";

// Gives each test its own home and session bus. Tests declare their Window as a local, so it is
// destroyed before TearDown() ends the bus it may be using.
class DesktopKeys : public testing::Test {
protected:
    void SetUp() override
    {
        lumara_test::ProcessHome::reset();
        ASSERT_TRUE(make_dir(LUMARA_CONF_SUFFIX));
        bus = std::make_unique<lumara_test::SessionBus>();
    }
    void TearDown() override { bus.reset(); }
    std::unique_ptr<lumara_test::SessionBus> bus;
};

// Tells the widget's own visible flag, whatever its parents are: a button inside a hidden box can
// still count as visible. Whether it is on screen is gtk_widget_get_mapped()'s answer.
bool visible(GtkWidget *w) { return gtk_widget_get_visible(w); }

// ---------------------------------------------------------------- reading

struct ReadCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> keys;  // set before the window opens
    int style;
    int shading;
    bool gradient_controls;
    std::vector<std::string> writes;  // written back while opening
    const char *primary;
    const char *secondary;
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class ReadAtWindowStart : public DesktopKeys, public testing::WithParamInterface<ReadCase> {};

// Stores the case's keys, opens the window and checks three things: what the controls show, what
// went to the store while opening, and that keys not written back kept their text. The recorder is
// made before show(), so it catches the opening's own queries and writes.
TEST_P(ReadAtWindowStart, SelectsWhatTheKeysSay)
{
    const ReadCase &c = GetParam();
    for (auto &kv : c.keys)
        EXPECT_TRUE(lumara_test::set_background_key(kv.first, kv.second));

    Window w;
    GconfRecorder recorder;
    w.show();

    EXPECT_EQ(gtk_combo_box_get_active(w.app.cmb_style), c.style);
    EXPECT_EQ(gtk_combo_box_get_active(w.app.cmb_colors), c.shading);
    EXPECT_EQ(visible(w.app.hbox4), c.gradient_controls);
    // On screen or not, whichever way the box got its state.
    EXPECT_EQ(gtk_widget_get_mapped(w.widget("colorbutton2")), c.gradient_controls);
    EXPECT_EQ(window_test::colour_text(window_test::colour_of(w.app.colorbutton1)), c.primary);
    EXPECT_EQ(window_test::colour_text(window_test::colour_of(w.app.colorbutton2)), c.secondary);
    if (window_test::gconf_store()) {
        EXPECT_EQ(recorder.writes(), c.writes);
        // The four queries, in order, and the answers went through our file;
        // then the status line asks which picture the desktop shows.
        std::vector<std::string> queried;
        // Keeps the plain reads, "--get" and one path, and passes over the writes, so the five
        // reads can be compared in order.
        for (auto &args : recorder.calls())
            if (args.size() == 2 && args[0] == "--get")
                queried.push_back(args[1]);
        std::vector<std::string> expected_queries;
        for (const char *name : {kStyleKey, kShadingKey, kPrimaryKey, kSecondaryKey,
                                 "picture_filename"})
            expected_queries.push_back(lumara_test::gconf_key_path(name));
        EXPECT_EQ(queried, expected_queries);
        EXPECT_TRUE(lumara_test::exists(window_test::home_file(LUMARA_QUERY_SUFFIX)));
    } else {
        // Written back, each key holds the word just read; no shell, no file.
        for (auto &wr : c.writes) {
            size_t eq = wr.find('=');
            EXPECT_EQ(lumara_test::background_key(wr.substr(0, eq)), wr.substr(eq + 1)) << wr;
        }
        EXPECT_FALSE(lumara_test::exists(window_test::home_file(LUMARA_QUERY_SUFFIX)));
    }
    // A key that was not written back keeps exactly what it held.
    for (auto &kv : c.keys) {
        // rfind() with position 0 matches at the start alone, so this asks whether a write names
        // this key. In only_first_line_counts the style and shading were written back and are
        // skipped, while primary_color must still hold "#102030\nred", both lines.
        bool written = false;
        for (auto &wr : c.writes)
            written = written || wr.rfind(kv.first + "=", 0) == 0;
        if (!written) {
            EXPECT_EQ(lumara_test::background_key(kv.first), kv.second) << kv.first;
        }
    }
}

std::string wrote(const char *key, const char *value)
{
    return std::string(key) + "=" + value;
}

// The index is the item's row in cmb_style: "zoom" at 1 is kInitialStyle, "spanned" is at 5.
// Reordering the words breaks the expected rows.
const char *const kStyleWords[] = {"wallpaper", "zoom", "centered", "scaled", "stretched",
                                   "spanned"};
const char *const kShadingWords[] = {"solid", "horizontal-gradient", "vertical-gradient"};

std::vector<ReadCase> read_cases()
{
    // Words match by exact case, so "Spanned" leaves row 1. Short colours widen by repetition:
    // "#102030" gives 1010 2020 3030, "#f0a" gives ffff 0000 aaaa, and "orange", which is ffa500,
    // gives ffff a5a5 0000. "#12345" has five digits and is refused, leaving the UI file's colour.
    // Colours are not written back while opening, so the cases that set nothing else expect no
    // writes.
    std::vector<ReadCase> cases = {
        {"nothing_set", {}, kInitialStyle, kInitialShading, false, {},
         kInitialPrimary, kInitialSecondary},
        {"style_other_case", {{kStyleKey, "Spanned"}}, kInitialStyle, kInitialShading, false,
         {}, kInitialPrimary, kInitialSecondary},
        {"style_unknown_word", {{kStyleKey, "tiled"}}, kInitialStyle, kInitialShading, false,
         {}, kInitialPrimary, kInitialSecondary},
        {"shading_unknown_word", {{kShadingKey, "diagonal-gradient"}}, kInitialStyle,
         kInitialShading, false, {}, kInitialPrimary, kInitialSecondary},
        {"only_first_line_counts",
         {{kStyleKey, "spanned\nwallpaper"},
          {kShadingKey, "vertical-gradient\nsolid"},
          {kPrimaryKey, "#102030\nred"},
          {kSecondaryKey, "no colour\n#ffffff"}},
         5, 2, true,
         {wrote(kStyleKey, "spanned"), wrote(kShadingKey, "vertical-gradient")},
         "#101020203030", kInitialSecondary},
        {"second_line_ignored_too", {{kStyleKey, "bogus\nspanned"}}, kInitialStyle,
         kInitialShading, false, {}, kInitialPrimary, kInitialSecondary},
        {"six_digit_and_named_colours", {{kPrimaryKey, "#102030"}, {kSecondaryKey, "orange"}},
         kInitialStyle, kInitialShading, false, {}, "#101020203030", "#ffffa5a50000"},
        {"twelve_and_three_digit_colours",
         {{kPrimaryKey, "#123456789abc"}, {kSecondaryKey, "#f0a"}}, kInitialStyle,
         kInitialShading, false, {}, "#123456789abc", "#ffff0000aaaa"},
        {"not_colours", {{kPrimaryKey, "bluish"}, {kSecondaryKey, "#12345"}}, kInitialStyle,
         kInitialShading, false, {}, kInitialPrimary, kInitialSecondary},
    };
    for (int i = 0; i < 6; i++) {
        ReadCase c{"", {{kStyleKey, kStyleWords[i]}}, i, kInitialShading, false, {},
                   kInitialPrimary, kInitialSecondary};
        c.name = kStyleWords[i];
        // The combo only reports a change, and so only writes, when it moves.
        if (i != kInitialStyle)
            c.writes = {wrote(kStyleKey, kStyleWords[i])};
        cases.push_back(c);
    }
    for (int i = 0; i < 3; i++) {
        // Row 0, solid, hides the gradient controls and is where the combo already stands, so it
        // expects no write; rows 1 and 2 expect both the controls and a write.
        ReadCase c{"", {{kShadingKey, kShadingWords[i]}}, kInitialStyle, i, i != 0, {},
                   kInitialPrimary, kInitialSecondary};
        c.name = kShadingWords[i];
        if (i != kInitialShading)
            c.writes = {wrote(kShadingKey, kShadingWords[i])};
        cases.push_back(c);
    }
    return cases;
}

// Googletest takes letters, digits and underscores in a parameter's name, so "horizontal-gradient"
// becomes "horizontal_gradient". Names must stay distinct after the change, or registration fails.
std::string case_name(const testing::TestParamInfo<ReadCase> &info)
{
    std::string n = info.param.name;
    for (char &ch : n)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Keys, ReadAtWindowStart, testing::ValuesIn(read_cases()), case_name);

// The colour texts every reader of the key shares: what the root drawer and
// every desktop accept shows in the button, what they refuse leaves it as
// the UI file has it, and the key keeps its text either way.
class ColourAtWindowStart : public DesktopKeys,
                            public testing::WithParamInterface<lumara_test::ColorCase> {};

// rrggbb is null for a text that must be refused; the button then keeps the UI file's colour. In
// both cases the key must come back exactly as set, which shows that opening did not normalise it.
TEST_P(ColourAtWindowStart, ShowsWhatEveryDesktopShows)
{
    const lumara_test::ColorCase &c = GetParam();
    ASSERT_TRUE(lumara_test::set_background_key(kPrimaryKey, c.text));
    Window w;
    w.show();
    GdkColor shown = window_test::colour_of(w.app.colorbutton1);
    if (c.rrggbb) {
        char text[8];
        // Scales 16 bits to 8 with rounding instead of taking the high byte: 0x00ff gives (255 *
        // 255 + 32767) / 65535 = 1, where a shift by eight gives 0. A doubled byte such as 0x1010
        // comes back as 0x10.
        auto eight = [](guint16 v) { return (v * 255u + 32767u) / 65535u; };
        snprintf(text, sizeof text, "#%02x%02x%02x", eight(shown.red), eight(shown.green),
                 eight(shown.blue));
        EXPECT_STREQ(text, c.rrggbb);
    } else {
        EXPECT_EQ(window_test::colour_text(shown), kInitialPrimary);
    }
    EXPECT_EQ(lumara_test::background_key(kPrimaryKey), c.text);
}

INSTANTIATE_TEST_SUITE_P(Colours, ColourAtWindowStart,
                         testing::ValuesIn(lumara_test::color_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- writing

TEST_F(DesktopKeys, EachStyleItemWritesItsWord)
{
    Window w;
    w.show();
    GconfRecorder recorder;
    // The step to -1 makes the next call a change for each row, row 1 included, where the window
    // starts; setting the current row again would emit nothing. Exactly six words in the log at
    // the end also prove that the -1 steps wrote nothing.
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(kStyleWords[i]);
        // No item: nothing to write.
        gtk_combo_box_set_active(w.app.cmb_style, -1);
        gtk_combo_box_set_active(w.app.cmb_style, i);
        window_test::pump();
        EXPECT_EQ(lumara_test::background_key(kStyleKey), kStyleWords[i]);
    }
    std::vector<std::string> expected;
    for (auto *word : kStyleWords)
        expected.push_back(wrote(kStyleKey, word));
    EXPECT_EQ(recorder.writes(), expected);
}

TEST_F(DesktopKeys, ShadingWritesItsWordAndShowsGradientControlsOnlyForGradients)
{
    Window w;
    w.show();
    GtkWidget *hbox4 = w.app.hbox4;
    GtkWidget *to_label = w.widget("label_gradient_to");
    GtkWidget *colorbutton2 = GTK_WIDGET(w.app.colorbutton2);
    ASSERT_FALSE(visible(hbox4)) << "the UI file starts on solid";

    struct Step {
        int index;
        const char *word;  // null: no item, nothing written, nothing changes
        bool shown;
    };
    // Starts with row 1 because the combo already stands on 0. The -1 steps come once after a
    // gradient and once after solid: the controls stay as they were, shown the first time and
    // hidden the second. Four of the six steps write.
    const Step steps[] = {
        {1, "horizontal-gradient", true}, {0, "solid", false}, {2, "vertical-gradient", true},
        {-1, nullptr, true},              {0, "solid", false}, {-1, nullptr, false},
    };
    GconfRecorder recorder;
    std::vector<std::string> expected;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.index);
        gtk_combo_box_set_active(w.app.cmb_colors, s.index);
        window_test::pump();
        if (s.word) {
            expected.push_back(wrote(kShadingKey, s.word));
            EXPECT_EQ(lumara_test::background_key(kShadingKey), s.word);
        }
        EXPECT_EQ(visible(hbox4), s.shown);
        EXPECT_EQ(visible(to_label), s.shown);
        EXPECT_EQ(visible(colorbutton2), s.shown);
        // Compared after each step with the list so far, so a stray write is reported at the step
        // that made it.
        EXPECT_EQ(recorder.writes(), expected);
    }
}

struct ColourCase {
    const char *name;
    const char *button;
    const char *key;
    // True where the handler also prints the command line it runs; of the two buttons just the
    // second does.
    bool echoes;
};

void PrintTo(const ColourCase &c, std::ostream *os) { *os << c.name; }

class ChooseColour : public DesktopKeys, public testing::WithParamInterface<ColourCase> {};

TEST_P(ChooseColour, WritesTheTwelveDigitFormAsOneArgument)
{
    const ColourCase &c = GetParam();
    Window w;
    w.show();
    GtkColorButton *button = GTK_COLOR_BUTTON(w.widget(c.button));
    // After the pixel field come red, green and blue: three different values, so exchanged
    // channels would show, and 0x00ff, which needs its leading zeros to fill four digits.
    GdkColor chosen = {0, 0x1234, 0xabcd, 0x00ff};
    const std::string text = "#1234abcd00ff";
    // The quotes belong to the expected line: unquoted, the shell would take "#" and what follows
    // for a comment and the colour would be lost.
    const std::string command =
        "gconftool-2 --type string --set " + lumara_test::gconf_key_path(c.key) + " \"" + text + "\"";

    GconfRecorder recorder;
    std::string before_flush, after_flush;
    {
        StdoutCapture out;
        gtk_color_button_set_color(button, &chosen);
        // Setting the colour does not emit the signal, which GTK keeps for a choice made by the
        // user, so it is emitted by hand.
        g_signal_emit_by_name(button, "color-set");
        // Read twice to tell buffered from written: an echo, where there is one, must still be in
        // stdout's buffer here and appear after the flush.
        before_flush = out.text();
        out.flush();
        after_flush = out.text();
    }

    EXPECT_EQ(lumara_test::background_key(c.key), text);
    // The "#" survived the shell: the tool got the colour as one argument.
    EXPECT_EQ(recorder.writes(), (std::vector<std::string>{std::string(c.key) + "=" + text}));
    EXPECT_EQ(before_flush, "");
    // The echo is of GConf's command line; the GSettings store runs none.
    EXPECT_EQ(after_flush, c.echoes && window_test::gconf_store() ? command : "");
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, ChooseColour,
    testing::Values(ColourCase{"primary", "colorbutton1", kPrimaryKey, false},
                    ColourCase{"secondary", "colorbutton2", kSecondaryKey, true}),
    [](const testing::TestParamInfo<ColourCase> &info) { return std::string(info.param.name); });

// Nothing is chosen here: the signal alone makes the handler write the colour the button holds, 10
// 20 30 widened to 1010 2020 3030.
TEST_F(DesktopKeys, SixDigitColourReadGoesBackInTwelveDigits)
{
    EXPECT_TRUE(lumara_test::set_background_key(kPrimaryKey, "#102030"));
    Window w;
    w.show();
    GconfRecorder recorder;
    g_signal_emit_by_name(w.app.colorbutton1, "color-set");
    EXPECT_EQ(recorder.writes(),
              (std::vector<std::string>{wrote(kPrimaryKey, "#101020203030")}));
    EXPECT_EQ(lumara_test::background_key(kPrimaryKey), "#101020203030");
}

// No "color-set" follows a colour set from code, so the handlers do not run; filling the buttons
// from the keys therefore writes nothing back. An unset key reads as an empty text.
TEST_F(DesktopKeys, ColourSetFromCodeWritesNothing)
{
    Window w;
    w.show();
    GconfRecorder recorder;
    GdkColor c = {0, 0xffff, 0, 0};
    gtk_color_button_set_color(w.app.colorbutton1, &c);
    gtk_color_button_set_color(w.app.colorbutton2, &c);
    window_test::pump();
    EXPECT_TRUE(recorder.calls().empty());
    EXPECT_TRUE(recorder.writes().empty());
    EXPECT_EQ(lumara_test::background_key(kPrimaryKey), "");
}

// ---------------------------------------------------------------- both programs

// What the window writes is what lumara-desktop reads and hands to GNOME.
TEST_F(DesktopKeys, BridgeReadsWhatTheWindowWrote)
{
    // Drives the four controls, then runs the other program once and asks gsettings what it set.
    // Some expected values differ from those stored: vertical-gradient becomes 'vertical', and
    // twelve digits shrink to six, ffff00008080 to ff0080.
    Window w;
    w.show();
    gtk_combo_box_set_active(w.app.cmb_style, 4);   // stretched
    gtk_combo_box_set_active(w.app.cmb_colors, 2);  // vertical-gradient
    GdkColor primary = {0, 0xffff, 0x0000, 0x8080};
    gtk_color_button_set_color(w.app.colorbutton1, &primary);
    g_signal_emit_by_name(w.app.colorbutton1, "color-set");
    GdkColor secondary = {0, 0x0000, 0xffff, 0x0000};
    gtk_color_button_set_color(w.app.colorbutton2, &secondary);
    {
        StdoutCapture out;  // the secondary colour's trace is not ours to see here
        g_signal_emit_by_name(w.app.colorbutton2, "color-set");
    }
    window_test::pump();

    lumara_test::RunResult r =
        lumara_test::run({lumara_test::lumara_desktop_program(), "--desktop", "gnome", "--once"}, {}, 30);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // gsettings prints the value as GVariant text, single quotes included, and a newline; the
    // quotes stay in the expected values and the newline is cut off.
    auto gnome = [](const char *key) {
        std::string out = lumara_test::run({"gsettings", "get", "org.gnome.desktop.background", key}).out;
        return out.substr(0, out.find('\n'));
    };
    EXPECT_EQ(gnome("picture-options"), "'stretched'");
    EXPECT_EQ(gnome("color-shading-type"), "'vertical'");
    EXPECT_EQ(gnome("primary-color"), "'#ff0080'");
    EXPECT_EQ(gnome("secondary-color"), "'#00ff00'");
}

// An account moving from a release with GConf to one without: the window
// shows the style, shading and colours GConf kept in the home folder, and
// GConf's files stay as they were.
TEST_F(DesktopKeys, UpgradeShowsWhatGconfKeptInTheHome)
{
    // GConf's own layout: a folder for each part of the key's path and a %gconf.xml holding the
    // entries.
    std::string dir = lumara_test::ProcessHome::path() + "/.gconf/desktop/gnome/background";
    ASSERT_EQ(g_mkdir_with_parents(dir.c_str(), 0700), 0);
    // draw_background is a bool kept in an attribute, unlike the four strings in stringvalue
    // elements, so both forms are covered.
    const std::string kept =
        "<?xml version=\"1.0\"?>\n<gconf>\n"
        "\t<entry name=\"picture_options\" mtime=\"1\" type=\"string\">\n"
        "\t\t<stringvalue>spanned</stringvalue>\n\t</entry>\n"
        "\t<entry name=\"draw_background\" mtime=\"1\" type=\"bool\" value=\"false\"/>\n"
        "\t<entry name=\"color_shading_type\" mtime=\"1\" type=\"string\">\n"
        "\t\t<stringvalue>horizontal-gradient</stringvalue>\n\t</entry>\n"
        "\t<entry name=\"primary_color\" mtime=\"1\" type=\"string\">\n"
        "\t\t<stringvalue>#102030</stringvalue>\n\t</entry>\n"
        "\t<entry name=\"secondary_color\" mtime=\"1\" type=\"string\">\n"
        "\t\t<stringvalue>#a0b0c0</stringvalue>\n\t</entry>\n"
        "</gconf>\n";
    lumara_test::write_file(dir + "/%gconf.xml", kept);
    GStatBuf before;
    ASSERT_EQ(g_stat((dir + "/%gconf.xml").c_str(), &before), 0);

    Window w;
    w.show();
    EXPECT_EQ(gtk_combo_box_get_active(w.app.cmb_style), 5);
    EXPECT_EQ(gtk_combo_box_get_active(w.app.cmb_colors), 1);
    EXPECT_TRUE(visible(w.app.hbox4));
    EXPECT_EQ(window_test::colour_text(window_test::colour_of(w.app.colorbutton1)), "#101020203030");
    EXPECT_EQ(window_test::colour_text(window_test::colour_of(w.app.colorbutton2)), "#a0a0b0b0c0c0");

    // The keys hold GConf's texts as they were: #102030 stays in six digits although the button
    // shows twelve.
    EXPECT_EQ(lumara_test::background_key(kStyleKey), "spanned");
    EXPECT_EQ(lumara_test::background_key(kShadingKey), "horizontal-gradient");
    EXPECT_EQ(lumara_test::background_key(kPrimaryKey), "#102030");
    EXPECT_EQ(lumara_test::background_key(kSecondaryKey), "#a0b0c0");
    EXPECT_EQ(lumara_test::background_key("draw_background"), "false");
    // Besides the copied keys, gconf_imported must now be stored as true; the dconf tool reads it
    // from outside this process.
    EXPECT_EQ(lumara_test::run({"dconf", "read", lumara_test::dconf_key_path("gconf_imported")}).out,
              "true\n");
    // A choice made after the upgrade reaches the store another process reads.
    gtk_combo_box_set_active(w.app.cmb_style, 4);
    EXPECT_EQ(lumara_test::background_key(kStyleKey), "stretched");
    // The later choice went to the new store alone: the file keeps its text and time, and nothing
    // was added in its folder or at the top of .gconf.
    EXPECT_EQ(lumara_test::read_file(dir + "/%gconf.xml"), kept);
    GStatBuf after;
    ASSERT_EQ(g_stat((dir + "/%gconf.xml").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    EXPECT_EQ(lumara_test::list_dir(dir), std::vector<std::string>{"%gconf.xml"});
    EXPECT_EQ(lumara_test::list_dir(lumara_test::ProcessHome::path() + "/.gconf"), std::vector<std::string>{"desktop"});
}

}  // namespace
