// The pure mapping from the GNOME 2 background keys to each desktop's
// settings: every style, every shading, every colour form and name, draw_background,
// pictures whose paths hold spaces and non-ASCII, and what is left out.
#include "mirror_map.h"
#include "color_cases.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

// Readable failures instead of byte dumps.
void PrintTo(const DesktopWrite &w, std::ostream *out)
{
    *out << w.schema << " " << w.key << "=" << w.value.to_string();
}

namespace {

// The schema field of every expected write below. Writes are compared whole, so these texts must
// match the mapping's own letter for letter. Only the GNOME, Cinnamon and MATE ones are
// GSettings-style ids; the other four are plain labels.
const char kGnome[] = "org.gnome.desktop.background";
const char kCinnamon[] = "org.cinnamon.desktop.background";
const char kMate[] = "org.mate.background";
const char kXfce[] = "xfce4-desktop";
const char kLxqt[] = "pcmanfm-qt";
const char kSway[] = "sway";
const char kPlasma[] = "plasma";

// Every other key stays unset, which is a different state from holding an empty text: an unset key
// asks for nothing, while an empty picture means colours only and an empty colour is refused.
BackgroundValues only(BackgroundKey key, const std::string &value)
{
    BackgroundValues values;
    values[key] = value;
    return values;
}

// The call under test with defaults that suit most cases. An empty last makes each key that is set
// count as changed. The picture argument stands for the bridge's copy, and it is handed over even
// when now names no picture, so a test that expects no picture also shows that the copy was left
// unused.
std::vector<DesktopWrite> map(DesktopKind kind, const BackgroundValues &now,
                              const BackgroundValues &last = BackgroundValues(),
                              const std::string &picture = "/copy/p.png",
                              std::vector<std::string> *problems_out = nullptr)
{
    // A fresh list for each call, and problems_out is overwritten rather than added to. Tests that
    // reuse one vector for several calls therefore still expect a size of 1 after each.
    std::vector<std::string> problems;
    auto writes = map_background(kind, now, last, picture, &problems);
    // A caller that does not ask for the problems states that there are none: any reported line
    // then fails the test. So a plain map(...).empty() means both no writes and no complaint. The
    // front() is evaluated only on failure, when the list holds at least one line.
    if (problems_out)
        *problems_out = problems;
    else
        EXPECT_TRUE(problems.empty()) << problems.front();
    return writes;
}

std::string describe(const std::vector<DesktopWrite> &writes)
{
    std::string out;
    for (const auto &w : writes)
        out += w.schema + " " + w.key + "=" + w.value.to_string() + "\n";
    return out;
}

// A text write. The schema is a parameter because most desktops take texts; the integer helper
// below is tied to the XFCE channel, the one place where these tests expect plain numbers outside
// Plasma's fill mode.
DesktopWrite s(const char *schema, const char *key, const std::string &text)
{
    return {schema, key, DesktopValue::string(text)};
}
DesktopWrite i(const char *key, int number)
{
    return {kXfce, key, DesktopValue::integer(number)};
}
// Plasma: the plugin every desktop is switched to, and entries of a
// plugin's group.
DesktopWrite plugin(const char *name)
{
    return {kPlasma, "wallpaperPlugin", DesktopValue::string(name)};
}
// The part of the key before the slash is the plugin whose group holds the entry, so a fill mode
// belongs to the picture plugin and has no counterpart in the colour plugin.
DesktopWrite fill_mode(int mode)
{
    return {kPlasma, "org.kde.image/FillMode", DesktopValue::integer(mode)};
}
DesktopWrite image(const std::string &uri)
{
    return {kPlasma, "org.kde.image/Image", DesktopValue::string(uri)};
}
// Both plugins have an entry called Color. This one is the colour around a picture, the next one
// the whole background; a test that mixes them up would check the colour of a plugin that is not
// showing.
DesktopWrite image_colour(const std::string &colour)
{
    return {kPlasma, "org.kde.image/Color", DesktopValue::string(colour)};
}
DesktopWrite plain_colour(const std::string &colour)
{
    return {kPlasma, "org.kde.color/Color", DesktopValue::string(colour)};
}

// Vector equality makes order part of the expectation: the same writes in another order fail. The
// commas of the wanted writes are rejoined by __VA_ARGS__, but those of the first argument must
// sit inside parentheses, as they do in a call. A single vector as the second argument is copied,
// so an empty one can be expected too. The do/while makes it one statement, usable as an unbraced
// if or else branch.
#define EXPECT_WRITES(actual, ...)                                                            \
    do {                                                                                      \
        std::vector<DesktopWrite> want_ = {__VA_ARGS__};                                      \
        auto got_ = (actual);                                                                 \
        EXPECT_EQ(got_, want_) << "got:\n" << describe(got_) << "want:\n" << describe(want_); \
    } while (0)

// One GConf style and what each desktop is expected to get for it. The null and -1 entries are not
// values to be written: EveryStyle branches on them and expects something else in their place.
struct StyleRow {
    const char *gconf;
    const char *gnome;  // GNOME and Cinnamon
    const char *mate;   // null: MATE has no such style
    int xfce;
    const char *lxqt;  // null: pcmanfm-qt cannot show it while it runs
    const char *sway;
    int plasma;  // Qt's fill mode; -1: Plasma's colour plugin
};

// Several styles may share one target: spanned becomes zoom for pcmanfm-qt, fill for sway and 2
// for Plasma, the same as zoom does. A desktop's value can therefore not be turned back into the
// GConf style.
const StyleRow kStyles[] = {
    {"none", "none", nullptr, 0, nullptr, "solid_color", -1},
    {"wallpaper", "wallpaper", "wallpaper", 2, "tile", "tile", 3},
    {"centered", "centered", "centered", 1, "center", "center", 6},
    {"scaled", "scaled", "scaled", 4, "fit", "fit", 1},
    {"stretched", "stretched", "stretched", 3, "stretch", "stretch", 0},
    {"zoom", "zoom", "zoom", 5, "zoom", "fill", 2},
    {"spanned", "spanned", "spanned", 6, "zoom", "fill", 2},
};

TEST(MirrorMap, EveryStyle)
{
    for (const StyleRow &row : kStyles) {
        SCOPED_TRACE(row.gconf);
        // Nothing but the style is set, so exactly one write is expected from the desktops that
        // can show it. A picture or colour write appearing here would mean that an unset key had
        // been passed on.
        BackgroundValues now = only(BackgroundKey::PictureOptions, row.gconf);
        EXPECT_WRITES(map(DesktopKind::Gnome, now), s(kGnome, "picture-options", row.gnome));
        EXPECT_WRITES(map(DesktopKind::Cinnamon, now),
                      s(kCinnamon, "picture-options", row.gnome));
        EXPECT_WRITES(map(DesktopKind::Xfce, now), i("image-style", row.xfce));
        if (row.mate)
            EXPECT_WRITES(map(DesktopKind::Mate, now), s(kMate, "picture-options", row.mate));
        else  // colours only: MATE shows no picture
            EXPECT_WRITES(map(DesktopKind::Mate, now), s(kMate, "picture-filename", ""));
        // A style pcmanfm-qt cannot show is skipped in silence: this call also fails if a problem
        // is reported.
        if (row.lxqt)
            EXPECT_WRITES(map(DesktopKind::Lxqt, now), s(kLxqt, "wallpaper-mode", row.lxqt));
        else
            EXPECT_TRUE(map(DesktopKind::Lxqt, now).empty());
        // sway is given the picture it shows with every style; the one it
        // was given before when the picture itself did not change.
        BackgroundValues with_picture = now;
        // The picture has the same path in now and last while last holds no style, so the style
        // alone counts as changed. The copy is named /copy/1.jpg to tell it from the GConf path,
        // which must not turn up in a write.
        with_picture[BackgroundKey::PictureFilename] = "/p/earth.jpg";
        BackgroundValues last = only(BackgroundKey::PictureFilename, "/p/earth.jpg");
        // With none, sway gets no picture write at all. The black in both branches is what is
        // expected when no primary colour is set. Plasma differs there: its colour plugin is
        // chosen without any colour write, since there is no colour to pass on.
        if (std::string(row.sway) == "solid_color")
            EXPECT_WRITES(map(DesktopKind::Sway, with_picture, last, "/copy/1.jpg"),
                          s(kSway, "mode", "solid_color"), s(kSway, "color", "#000000"));
        else
            EXPECT_WRITES(map(DesktopKind::Sway, with_picture, last, "/copy/1.jpg"),
                          s(kSway, "picture", "/copy/1.jpg"), s(kSway, "mode", row.sway),
                          s(kSway, "color", "#000000"));
        // Plasma gets the style alone, or its colour plugin for none.
        if (row.plasma < 0)
            EXPECT_WRITES(map(DesktopKind::Kde, with_picture, last, "/copy/1.jpg"),
                          plugin("org.kde.color"));
        else
            EXPECT_WRITES(map(DesktopKind::Kde, with_picture, last, "/copy/1.jpg"),
                          fill_mode(row.plasma));
    }
}

TEST(MirrorMap, EveryShading)
{
    // MATE keeps the GConf word, GNOME and Cinnamon drop the "-gradient" ending, and XFCE takes a
    // number: vertical-gradient becomes vertical for the first two and 2 for XFCE.
    const struct {
        const char *gconf, *gnome;
        int xfce;
    } rows[] = {{"solid", "solid", 0},
                {"horizontal-gradient", "horizontal", 1},
                {"vertical-gradient", "vertical", 2}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.gconf);
        BackgroundValues now = only(BackgroundKey::ColorShadingType, row.gconf);
        EXPECT_WRITES(map(DesktopKind::Gnome, now), s(kGnome, "color-shading-type", row.gnome));
        EXPECT_WRITES(map(DesktopKind::Cinnamon, now),
                      s(kCinnamon, "color-shading-type", row.gnome));
        EXPECT_WRITES(map(DesktopKind::Mate, now), s(kMate, "color-shading-type", row.gconf));
        EXPECT_WRITES(map(DesktopKind::Xfce, now), i("color-style", row.xfce));
        // Plasma shows one colour: the shading alone changes nothing there.
        EXPECT_TRUE(map(DesktopKind::Kde, now).empty());
        // No write also means no copy of the picture has to be made, so the two functions must
        // agree here.
        EXPECT_FALSE(picture_needed(DesktopKind::Kde, now, {}));
    }
}

TEST(MirrorMap, ColourForms)
{
    // One to four hex digits per channel are widened to 16 bits by repeating them: 8 gives 0x8888,
    // 80 gives 0x8080, 800 gives 0x8008. XFCE gets that value over 65535, the others its high
    // byte, so #12345678abcd becomes #1256ab. The mate column is the same with ff lowered to fe,
    // which is why #1256ab is unchanged there.
    const struct {
        const char *gconf, *rrggbb, *mate;
        double r, g, b;  // XFCE's channels
    } rows[] = {
        {"#f80", "#ff8800", "#fe8800", 1.0, 0x8888 / 65535.0, 0.0},
        {"#ff8000", "#ff8000", "#fe8000", 1.0, 0x8080 / 65535.0, 0.0},
        {"#FF8000", "#ff8000", "#fe8000", 1.0, 0x8080 / 65535.0, 0.0},
        {"#fff800000", "#ff8000", "#fe8000", 1.0, 0x8008 / 65535.0, 0.0},
        {"#ffff80000000", "#ff8000", "#fe8000", 1.0, 0x8000 / 65535.0, 0.0},
        {"#12345678abcd", "#1256ab", "#1256ab", 0x1234 / 65535.0, 0x5678 / 65535.0,
         0xabcd / 65535.0},
        {"#000000000000", "#000000", "#000000", 0, 0, 0},
        {"#ffffffffffff", "#ffffff", "#fefefe", 1, 1, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.gconf);
        BackgroundValues now = only(BackgroundKey::PrimaryColor, row.gconf);
        // The same text in both keys lets each row check the primary and the secondary write at
        // once, and that the primary comes first.
        now[BackgroundKey::SecondaryColor] = row.gconf;
        EXPECT_WRITES(map(DesktopKind::Gnome, now), s(kGnome, "primary-color", row.rrggbb),
                      s(kGnome, "secondary-color", row.rrggbb));
        EXPECT_WRITES(map(DesktopKind::Cinnamon, now), s(kCinnamon, "primary-color", row.rrggbb),
                      s(kCinnamon, "secondary-color", row.rrggbb));
        // MATE 1.26 draws a gradient channel of 255 in both colours as 0.
        EXPECT_WRITES(map(DesktopKind::Mate, now), s(kMate, "primary-color", row.mate),
                      s(kMate, "secondary-color", row.mate));
        EXPECT_WRITES(map(DesktopKind::Xfce, now),
                      (DesktopWrite{kXfce, "rgba1", DesktopValue::rgba({row.r, row.g, row.b, 1})}),
                      (DesktopWrite{kXfce, "rgba2", DesktopValue::rgba({row.r, row.g, row.b, 1})}));
    }
}

// pcmanfm-qt takes no colours while it runs: they are left to it.
TEST(MirrorMap, LxqtGetsPictureAndModeOnly)
{
    // All six keys are set, yet two writes are expected. The colours and the shading are dropped
    // without a problem, and draw_background false does not take the picture away here as it does
    // on the other desktops.
    BackgroundValues now;
    now[BackgroundKey::PictureFilename] = "/p/earth.jpg";
    now[BackgroundKey::PictureOptions] = "scaled";
    now[BackgroundKey::ColorShadingType] = "vertical-gradient";
    now[BackgroundKey::PrimaryColor] = "#102030";
    now[BackgroundKey::SecondaryColor] = "#405060";
    now[BackgroundKey::DrawBackground] = "false";
    EXPECT_WRITES(map(DesktopKind::Lxqt, now, {}, "/c/1.jpg"), s(kLxqt, "wallpaper", "/c/1.jpg"),
                  s(kLxqt, "wallpaper-mode", "fit"));
    // An empty picture gives no write for pcmanfm-qt, whereas GNOME and MATE are sent an empty
    // text for it.
    EXPECT_TRUE(map(DesktopKind::Lxqt, only(BackgroundKey::PictureFilename, "")).empty());
}

TEST(MirrorMap, MateGradientThatLosesBlue)
{
    // DESKTOPS.md: #ff00ff to #00ffff draws without blue on MATE 1.26.
    BackgroundValues now = only(BackgroundKey::PrimaryColor, "#ff00ff");
    now[BackgroundKey::SecondaryColor] = "#00ffff";
    now[BackgroundKey::ColorShadingType] = "horizontal-gradient";
    // Each ff becomes fe in both colours. ColourForms expects the same with no shading set, so the
    // lowering must not depend on a gradient being chosen.
    EXPECT_WRITES(map(DesktopKind::Mate, now),
                  s(kMate, "color-shading-type", "horizontal-gradient"),
                  s(kMate, "primary-color", "#fe00fe"), s(kMate, "secondary-color", "#00fefe"));
}

// Every desktop reads a colour text as the window and the root drawer do:
// the same verdict, the same colour, the same line for a refusal.
TEST(MirrorMap, ColourVerdictsAreTheSameForEveryDesktop)
{
    // The cases come from a shared table, so a form added there is checked here against each
    // desktop that takes colours. A null rrggbb marks a text that must be refused.
    for (const lumara_test::ColorCase &c : lumara_test::color_cases()) {
        SCOPED_TRACE(c.text);
        BackgroundValues now = only(BackgroundKey::PrimaryColor, c.text);
        if (!c.rrggbb) {
            // pcmanfm-qt is missing from the list because it is given no colours. sway belongs in
            // it even though a primary colour alone writes nothing there: the refusal must still
            // be reported.
            for (DesktopKind kind : {DesktopKind::Gnome, DesktopKind::Mate, DesktopKind::Cinnamon,
                                     DesktopKind::Xfce, DesktopKind::Sway, DesktopKind::Kde}) {
                std::vector<std::string> problems;
                EXPECT_TRUE(map(kind, now, {}, "", &problems).empty());
                // The whole list is compared, so the refusal has to be reported once and with the
                // exact shared wording, naming the GConf key and the text as it was given.
                EXPECT_EQ(problems,
                          std::vector<std::string>{color_refusal("primary_color", c.text)});
            }
            // Everything below reads c.rrggbb, which is null for a refused text.
            continue;
        }
        unsigned want[3];
        ASSERT_EQ(sscanf(c.rrggbb, "#%2x%2x%2x", &want[0], &want[1], &want[2]), 3);
        EXPECT_WRITES(map(DesktopKind::Gnome, now), s(kGnome, "primary-color", c.rrggbb));
        EXPECT_WRITES(map(DesktopKind::Cinnamon, now), s(kCinnamon, "primary-color", c.rrggbb));
        // MATE's 254 for 255 (its gradients lose a channel of 255).
        std::string mate = c.rrggbb;
        // Steps over whole channels, starting after the # sign. A plain search for ff would also
        // hit across two channels: #0ff000 holds the pairs 0f, f0 and 00 and must stay as it is,
        // while #0ff0ff becomes #0ff0fe.
        for (size_t i = 1; i < mate.size(); i += 2)
            if (mate.compare(i, 2, "ff") == 0)
                mate.replace(i, 2, "fe");
        EXPECT_WRITES(map(DesktopKind::Mate, now), s(kMate, "primary-color", mate));
        auto writes = map(DesktopKind::Xfce, now);
        // These two have to stop the test, since the lines after them index into the write and its
        // four channels.
        ASSERT_EQ(writes.size(), 1u);
        ASSERT_EQ(writes[0].value.doubles.size(), 4u);
        EXPECT_EQ(writes[0].key, "rgba1");
        // The case gives only 8 bits a channel, while XFCE's doubles may carry 16, so they are
        // compared after rounding: 0x8008 / 65535 times 255 is about 127.5 and rounds to 128,
        // which is 0x80.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(lround(writes[0].value.doubles[i] * 255), long(want[i])) << i;
        // sway and Plasma show the primary colour alone.
        now[BackgroundKey::PictureOptions] = "none";
        // now has gained the style none by this point, which is what makes the colour show. The
        // expectations above must run before that change, as they expect the primary colour to be
        // the one write.
        EXPECT_WRITES(map(DesktopKind::Sway, now), s(kSway, "mode", "solid_color"),
                      s(kSway, "color", c.rrggbb));
        EXPECT_WRITES(map(DesktopKind::Kde, now), plugin("org.kde.color"),
                      plain_colour(c.rrggbb));
    }
    // An empty text is no colour either, for a desktop that is given it.
    std::vector<std::string> problems;
    // Set but empty is refused like any other bad text; a key that is unset would give neither a
    // write nor a problem.
    EXPECT_TRUE(map(DesktopKind::Gnome, only(BackgroundKey::PrimaryColor, ""), {}, "", &problems)
                    .empty());
    EXPECT_EQ(problems, std::vector<std::string>{color_refusal("primary_color", "")});
}

TEST(MirrorMap, UnknownWordsAreLeftOut)
{
    // Words are matched with their case: Zoom is not zoom. One problem is expected from each call
    // and nothing is written in place of the unknown word, so the desktop keeps the value it has.
    std::vector<std::string> problems;
    EXPECT_TRUE(map(DesktopKind::Gnome, only(BackgroundKey::PictureOptions, "Zoom"), {}, "", &problems)
                    .empty());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(map(DesktopKind::Xfce, only(BackgroundKey::ColorShadingType, "diagonal"), {}, "",
                    &problems)
                    .empty());
    ASSERT_EQ(problems.size(), 1u);
}

TEST(MirrorMap, PicturesAsPathsAndUris)
{
    // The URI column escapes the UTF-8 bytes one by one, so ë becomes %C3%AB, and leaves the
    // slashes alone. In the last row % must become %25 or it would read as the start of an escape,
    // and # and ? would otherwise end the path.
    const struct {
        const char *path, *uri;
    } rows[] = {
        {"/home/me/Pictures/earth.jpg", "file:///home/me/Pictures/earth.jpg"},
        {"/home/me/My Pictures/the earth.jpg", "file:///home/me/My%20Pictures/the%20earth.jpg"},
        {"/home/zoë/Bilder/Erde über Köln.png",
         "file:///home/zo%C3%AB/Bilder/Erde%20%C3%BCber%20K%C3%B6ln.png"},
        {"/tmp/100%#?.png", "file:///tmp/100%25%23%3F.png"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        // This path is in none of the expected writes. It only makes the picture count as changed;
        // what is written comes from the copy's path.
        BackgroundValues now = only(BackgroundKey::PictureFilename, "/original/a.jpg");
        EXPECT_WRITES(map(DesktopKind::Gnome, now, {}, row.path),
                      s(kGnome, "picture-uri", row.uri), s(kGnome, "picture-uri-dark", row.uri));
        // Cinnamon's slideshow is switched off along with a new picture, in a schema of its own.
        EXPECT_WRITES(map(DesktopKind::Cinnamon, now, {}, row.path),
                      s(kCinnamon, "picture-uri", row.uri),
                      (DesktopWrite{"org.cinnamon.desktop.background.slideshow",
                                    "slideshow-enabled", DesktopValue::boolean(false)}));
        // MATE, XFCE and pcmanfm-qt take the bare path, so spaces and # must arrive unescaped.
        EXPECT_WRITES(map(DesktopKind::Mate, now, {}, row.path),
                      s(kMate, "picture-filename", row.path));
        EXPECT_WRITES(map(DesktopKind::Xfce, now, {}, row.path), s(kXfce, "last-image", row.path));
        EXPECT_WRITES(map(DesktopKind::Lxqt, now, {}, row.path), s(kLxqt, "wallpaper", row.path));
        EXPECT_WRITES(map(DesktopKind::Kde, now, {}, row.path), plugin("org.kde.image"),
                      image(row.uri));
    }
}

TEST(MirrorMap, EmptyPictureMeansColoursOnly)
{
    // The helper still passes its default copy, /copy/p.png, and the expected texts are empty: the
    // empty key wins over a copy that happens to be there.
    BackgroundValues now = only(BackgroundKey::PictureFilename, "");
    EXPECT_WRITES(map(DesktopKind::Gnome, now), s(kGnome, "picture-uri", ""),
                  s(kGnome, "picture-uri-dark", ""));
    EXPECT_WRITES(map(DesktopKind::Mate, now), s(kMate, "picture-filename", ""));
}

TEST(MirrorMap, RelativePictureIsLeftOut)
{
    std::vector<std::string> problems;
    EXPECT_TRUE(
        map(DesktopKind::Gnome, only(BackgroundKey::PictureFilename, "earth.jpg"), {}, "", &problems)
            .empty());
    // Stops the test before problems[0] is read from an empty list. The message has to name the
    // path, so that a user can tell which value was passed over.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("earth.jpg"), std::string::npos);
}

TEST(MirrorMap, DrawBackgroundFalse)
{
    BackgroundValues now = only(BackgroundKey::DrawBackground, "false");
    now[BackgroundKey::PictureOptions] = "zoom";
    // The two sets differ in draw_background alone; the style is zoom in both. The none expected
    // below therefore comes from that key and not from a change of style.
    BackgroundValues last = now;
    last[BackgroundKey::DrawBackground] = "true";
    // MATE has the key itself; the others show the colours only.
    EXPECT_WRITES(map(DesktopKind::Mate, now, last),
                  (DesktopWrite{kMate, "draw-background", DesktopValue::boolean(false)}));
    EXPECT_WRITES(map(DesktopKind::Gnome, now, last), s(kGnome, "picture-options", "none"));
    EXPECT_WRITES(map(DesktopKind::Cinnamon, now, last), s(kCinnamon, "picture-options", "none"));
    EXPECT_WRITES(map(DesktopKind::Xfce, now, last), i("image-style", 0));
    // And back: the style is the key's again.
    EXPECT_WRITES(map(DesktopKind::Gnome, last, now), s(kGnome, "picture-options", "zoom"));
    EXPECT_WRITES(map(DesktopKind::Xfce, last, now), i("image-style", 5));
    EXPECT_WRITES(map(DesktopKind::Mate, last, now),
                  (DesktopWrite{kMate, "draw-background", DesktopValue::boolean(true)}));
}

TEST(MirrorMap, OnlyWhatChangedIsWritten)
{
    BackgroundValues now;
    now[BackgroundKey::PictureFilename] = "/p/earth.jpg";
    now[BackgroundKey::PictureOptions] = "zoom";
    now[BackgroundKey::ColorShadingType] = "solid";
    now[BackgroundKey::PrimaryColor] = "#000000";
    now[BackgroundKey::SecondaryColor] = "#ffffff";
    // Equal sets must give nothing, so a notification without a real change does not overwrite
    // what the user has chosen in the desktop's own settings.
    for (DesktopKind kind : {DesktopKind::Gnome, DesktopKind::Mate, DesktopKind::Cinnamon,
                             DesktopKind::Xfce, DesktopKind::Sway, DesktopKind::Kde})
        EXPECT_TRUE(map(kind, now, now).empty()) << desktop_name(kind);
    BackgroundValues last = now;
    last[BackgroundKey::PrimaryColor] = "#111111";
    EXPECT_WRITES(map(DesktopKind::Gnome, now, last), s(kGnome, "primary-color", "#000000"));
    // Unset now: nothing to pass on, whatever was passed on before.
    BackgroundValues unset = now;
    // Clears the key instead of emptying it. An empty text here would be refused and reported as a
    // problem, which would fail the check below.
    unset[BackgroundKey::PrimaryColor].reset();
    EXPECT_TRUE(map(DesktopKind::Gnome, unset, last).empty());
    // Nothing ever set: nothing is written.
    for (DesktopKind kind : {DesktopKind::Gnome, DesktopKind::Mate, DesktopKind::Cinnamon,
                             DesktopKind::Xfce, DesktopKind::Sway, DesktopKind::Kde})
        EXPECT_TRUE(map(kind, BackgroundValues(), BackgroundValues()).empty()) << desktop_name(kind);
}

TEST(MirrorMap, MateStyleLeavingNoneGivesThePictureBack)
{
    BackgroundValues last;
    last[BackgroundKey::PictureFilename] = "/p/earth.jpg";
    last[BackgroundKey::PictureOptions] = "none";
    BackgroundValues now = last;
    now[BackgroundKey::PictureOptions] = "centered";
    // The path is the same in both sets, yet it is written: under none MATE was given an empty
    // file name, so the style alone would bring nothing back. The picture comes before the style.
    EXPECT_WRITES(map(DesktopKind::Mate, now, last, "/copy/earth.jpg"),
                  s(kMate, "picture-filename", "/copy/earth.jpg"),
                  s(kMate, "picture-options", "centered"));
    // Between two styles with a picture, the picture stays the desktop's.
    BackgroundValues zoom = now;
    zoom[BackgroundKey::PictureOptions] = "zoom";
    EXPECT_WRITES(map(DesktopKind::Mate, zoom, now), s(kMate, "picture-options", "zoom"));
    // A new picture while the style is none keeps the colours only.
    BackgroundValues none = last;
    none[BackgroundKey::PictureFilename] = "/p/moon.jpg";
    // The changed path must not reach MATE while the style is none, or the picture would show. An
    // empty name is sent instead, although a copy was available.
    EXPECT_WRITES(map(DesktopKind::Mate, none, last), s(kMate, "picture-filename", ""));
}

TEST(MirrorMap, EverythingAtOnce)
{
    BackgroundValues now;
    now[BackgroundKey::PictureFilename] = "/p/earth.jpg";
    now[BackgroundKey::PictureOptions] = "spanned";
    now[BackgroundKey::ColorShadingType] = "vertical-gradient";
    now[BackgroundKey::PrimaryColor] = "#102030";
    now[BackgroundKey::SecondaryColor] = "#405060";
    // Pins the full order: picture, style, shading, primary colour, secondary colour.
    EXPECT_WRITES(map(DesktopKind::Gnome, now, {}, "/c/1.jpg"),
                  s(kGnome, "picture-uri", "file:///c/1.jpg"),
                  s(kGnome, "picture-uri-dark", "file:///c/1.jpg"),
                  s(kGnome, "picture-options", "spanned"),
                  s(kGnome, "color-shading-type", "vertical"),
                  s(kGnome, "primary-color", "#102030"), s(kGnome, "secondary-color", "#405060"));
    // The channels are written here over 255, in ColourForms over 65535. For two-digit channels it
    // is the same number: 0x1010 is 257 times 0x10 and 65535 is 257 times 255.
    EXPECT_WRITES(map(DesktopKind::Xfce, now, {}, "/c/1.jpg"), s(kXfce, "last-image", "/c/1.jpg"),
                  i("image-style", 6), i("color-style", 2),
                  (DesktopWrite{kXfce, "rgba1",
                                DesktopValue::rgba({0x10 / 255.0, 0x20 / 255.0, 0x30 / 255.0, 1})}),
                  (DesktopWrite{kXfce, "rgba2", DesktopValue::rgba({0x40 / 255.0, 0x50 / 255.0,
                                                                    0x60 / 255.0, 1})}));
}

TEST(MirrorMap, DesktopsWithoutWriter)
{
    // A session without a desktop gets no writes and no problem, and its schema is null, so
    // callers have to test for that before using it as a text.
    BackgroundValues now = only(BackgroundKey::PictureOptions, "zoom");
    EXPECT_TRUE(map(DesktopKind::Bare, now).empty());
    EXPECT_EQ(desktop_schema(DesktopKind::Bare), nullptr);
}

// sway shows one colour: whatever the shading, the primary colour, in
// every form GNOME 2 stores it.
TEST(MirrorMap, SwayColours)
{
    // The secondary colours differ from the primary ones, so a mix-up of the two would show. The
    // diagonal row expects no problem either, although XFCE reports that word in
    // UnknownWordsAreLeftOut: a key that a desktop does not use is not judged for it.
    const struct {
        const char *shading, *primary, *secondary, *sway;
    } rows[] = {
        {"solid", "#f80", "#000", "#ff8800"},
        {"horizontal-gradient", "#ffff80000000", "#0000ffff0000", "#ff8000"},
        {"vertical-gradient", "#12345678abcd", "#fff", "#1256ab"},
        {"vertical-gradient", "#FF00FF", "#00ffff", "#ff00ff"},
        {"diagonal", "#fff800000", "#000", "#ff8000"},  // sway has no use for the shading
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.primary);
        BackgroundValues now = only(BackgroundKey::PictureFilename, "/p/earth.jpg");
        now[BackgroundKey::PictureOptions] = "centered";
        now[BackgroundKey::ColorShadingType] = row.shading;
        now[BackgroundKey::PrimaryColor] = row.primary;
        now[BackgroundKey::SecondaryColor] = row.secondary;
        EXPECT_WRITES(map(DesktopKind::Sway, now, {}, "/c/1.jpg"),
                      s(kSway, "picture", "/c/1.jpg"), s(kSway, "mode", "center"),
                      s(kSway, "color", row.sway));
        // Plasma too has one colour, which shows around the centred picture.
        EXPECT_WRITES(map(DesktopKind::Kde, now, {}, "/c/1.jpg"), plugin("org.kde.image"),
                      fill_mode(6), image_colour(row.sway), image("file:///c/1.jpg"));
        // The style stays centered and the copy is still passed, but Plasma is expected to get
        // neither picture nor fill mode, and the colour moves to the colour plugin's own entry.
        now[BackgroundKey::DrawBackground] = "false";
        EXPECT_WRITES(map(DesktopKind::Kde, now, {}, "/c/1.jpg"), plugin("org.kde.color"),
                      plain_colour(row.sway));
    }
}

TEST(MirrorMap, SwayWhatChanged)
{
    // Every key is set here, so that each row below can change exactly one and anything written
    // can be put down to that key.
    BackgroundValues last = only(BackgroundKey::PictureFilename, "/p/earth.jpg");
    last[BackgroundKey::PictureOptions] = "zoom";
    last[BackgroundKey::ColorShadingType] = "solid";
    last[BackgroundKey::PrimaryColor] = "#102030";
    last[BackgroundKey::SecondaryColor] = "#405060";
    last[BackgroundKey::DrawBackground] = "true";
    auto with = [&last](BackgroundKey key, const char *value) {
        BackgroundValues now = last;
        now[key] = value;
        return now;
    };
    // sway is given its background as a whole, so one visible change repeats all three writes. The
    // style row shows that the GConf value is what counts: zoom and spanned both become fill, and
    // the three are still expected.
    const auto picture = std::vector<DesktopWrite>{
        s(kSway, "picture", "/c/1.jpg"), s(kSway, "mode", "fill"), s(kSway, "color", "#102030")};
    const struct {
        const char *what;
        BackgroundValues now;
        std::vector<DesktopWrite> want;
    } rows[] = {
        {"nothing", last, {}},
        // What sway cannot show changes nothing there.
        {"secondary colour", with(BackgroundKey::SecondaryColor, "#000000"), {}},
        {"shading", with(BackgroundKey::ColorShadingType, "vertical-gradient"), {}},
        {"picture", with(BackgroundKey::PictureFilename, "/p/moon.jpg"), picture},
        {"style", with(BackgroundKey::PictureOptions, "spanned"), picture},
        {"primary colour",
         with(BackgroundKey::PrimaryColor, "#abcdef"),
         {s(kSway, "picture", "/c/1.jpg"), s(kSway, "mode", "fill"),
          s(kSway, "color", "#abcdef")}},
        {"draw_background false",
         with(BackgroundKey::DrawBackground, "false"),
         {s(kSway, "mode", "solid_color"), s(kSway, "color", "#102030")}},
        {"no picture",
         with(BackgroundKey::PictureFilename, ""),
         {s(kSway, "mode", "solid_color"), s(kSway, "color", "#102030")}},
        {"style none",
         with(BackgroundKey::PictureOptions, "none"),
         {s(kSway, "mode", "solid_color"), s(kSway, "color", "#102030")}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_WRITES(map(DesktopKind::Sway, row.now, last, "/c/1.jpg"), row.want);
        // For sway the copy is asked for whenever anything at all is written, even in the rows
        // that end in solid_color and do not use it.
        EXPECT_EQ(picture_needed(DesktopKind::Sway, row.now, last), !row.want.empty());
    }
    // And back from draw_background false: the picture again.
    EXPECT_WRITES(map(DesktopKind::Sway, last, with(BackgroundKey::DrawBackground, "false"),
                      "/c/1.jpg"),
                  picture);
}

TEST(MirrorMap, PlasmaWhatChanged)
{
    BackgroundValues last = only(BackgroundKey::PictureFilename, "/p/earth.jpg");
    last[BackgroundKey::PictureOptions] = "zoom";
    last[BackgroundKey::ColorShadingType] = "solid";
    last[BackgroundKey::PrimaryColor] = "#102030";
    last[BackgroundKey::SecondaryColor] = "#405060";
    last[BackgroundKey::DrawBackground] = "true";
    // Takes the set by value, unlike the helper in SwayWhatChanged, because the rows start from
    // two bases: last with the picture shown and colours with draw_background off.
    auto with = [](BackgroundValues values, BackgroundKey key, const char *value) {
        values[key] = value;
        return values;
    };
    const BackgroundValues colours = with(last, BackgroundKey::DrawBackground, "false");
    const std::vector<DesktopWrite> colour_plugin = {plugin("org.kde.color"),
                                                     plain_colour("#102030")};
    // Each row has its own last, and picture_needed is stated rather than derived from want: a new
    // style writes a fill mode without needing a copy, while an emptied picture asks for one and
    // writes only colours.
    const struct {
        const char *what;
        BackgroundValues now, last;
        std::vector<DesktopWrite> want;
        bool picture_needed;
    } rows[] = {
        {"nothing", last, last, {}, false},
        // What Plasma cannot show changes nothing there.
        {"secondary colour", with(last, BackgroundKey::SecondaryColor, "#000000"), last, {}, false},
        {"shading", with(last, BackgroundKey::ColorShadingType, "vertical-gradient"), last, {}, false},
        // The rest: that key alone, so the user's own choice of the others stays.
        {"picture",
         with(last, BackgroundKey::PictureFilename, "/p/moon.jpg"),
         last,
         {plugin("org.kde.image"), image("file:///c/1.jpg")},
         true},
        {"style", with(last, BackgroundKey::PictureOptions, "centered"), last, {fill_mode(6)}, false},
        {"primary colour",
         with(last, BackgroundKey::PrimaryColor, "#abcdef"),
         last,
         {image_colour("#abcdef")},
         false},
        // Colours only: Plasma's colour plugin, in the primary colour.
        {"draw_background false", colours, last, colour_plugin, false},
        // (A changed picture is always asked for; the bridge has none to make here.)
        {"no picture", with(last, BackgroundKey::PictureFilename, ""), last, colour_plugin, true},
        {"style none", with(last, BackgroundKey::PictureOptions, "none"), last, colour_plugin, false},
        {"primary colour while colours only",
         with(colours, BackgroundKey::PrimaryColor, "#00ff00"),
         colours,
         {plain_colour("#00ff00")},
         false},
        {"style while colours only", with(colours, BackgroundKey::PictureOptions, "scaled"), colours,
         {}, false},
        // Back to the picture: all of it again, since the user may have
        // picked another plugin meanwhile.
        {"draw_background true",
         last,
         colours,
         {plugin("org.kde.image"), fill_mode(2), image_colour("#102030"), image("file:///c/1.jpg")},
         true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // The copy is passed in every row, also where picture_needed is false, so rows such as
        // "style" prove that it is not written merely because it is there.
        EXPECT_WRITES(map(DesktopKind::Kde, row.now, row.last, "/c/1.jpg"), row.want);
        EXPECT_EQ(picture_needed(DesktopKind::Kde, row.now, row.last), row.picture_needed);
    }
}

TEST(MirrorMap, PlasmaWithoutPicture)
{
    // Nothing was ever set: Plasma keeps its own wallpaper.
    EXPECT_TRUE(map(DesktopKind::Kde, BackgroundValues()).empty());
    // The bridge had no copy to give (the picture could not be read).
    EXPECT_TRUE(map(DesktopKind::Kde, only(BackgroundKey::PictureFilename, "/p/gone.jpg"), {}, "")
                    .empty());
    // A copy is given here, so it is the relative path itself that stops the write, and not a
    // missing picture.
    std::vector<std::string> problems;
    EXPECT_TRUE(map(DesktopKind::Kde, only(BackgroundKey::PictureFilename, "earth.jpg"), {}, "/c/e.jpg",
                    &problems)
                    .empty());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("earth.jpg"), std::string::npos) << problems[0];
    BackgroundValues odd = only(BackgroundKey::PictureFilename, "/p/e.jpg");
    odd[BackgroundKey::PictureOptions] = "Zoom";
    // Plasma's entries stand on their own, so an unknown style costs only the fill mode and the
    // picture still goes through. For the same values sway gets nothing, as SwayWithoutPicture
    // checks.
    EXPECT_WRITES(map(DesktopKind::Kde, odd, {}, "/c/e.jpg", &problems), plugin("org.kde.image"),
                  image("file:///c/e.jpg"));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("Zoom"), std::string::npos) << problems[0];
}

TEST(MirrorMap, SwayWithoutPicture)
{
    // GConf names no picture: the one sway shows stays, and a colour alone
    // would hide it.
    EXPECT_TRUE(map(DesktopKind::Sway, only(BackgroundKey::PictureOptions, "zoom")).empty());
    // Also without a problem: the colour is valid and is simply held back until there is a picture
    // or the style is none.
    EXPECT_TRUE(map(DesktopKind::Sway, only(BackgroundKey::PrimaryColor, "#102030")).empty());
    // The bridge had no copy to give (the picture could not be read).
    EXPECT_TRUE(
        map(DesktopKind::Sway, only(BackgroundKey::PictureFilename, "/p/gone.jpg"), {}, "").empty());
    // A style left unset: sway's own default, fill.
    EXPECT_WRITES(map(DesktopKind::Sway, only(BackgroundKey::PictureFilename, "/p/e.jpg"), {}, "/c/e.jpg"),
                  s(kSway, "picture", "/c/e.jpg"), s(kSway, "mode", "fill"),
                  s(kSway, "color", "#000000"));
    std::vector<std::string> problems;
    EXPECT_TRUE(map(DesktopKind::Sway, only(BackgroundKey::PictureFilename, "earth.jpg"), {}, "/c/e.jpg",
                    &problems)
                    .empty());
    ASSERT_EQ(problems.size(), 1u);
    BackgroundValues odd = only(BackgroundKey::PictureFilename, "/p/e.jpg");
    odd[BackgroundKey::PictureOptions] = "Zoom";
    // Picture, mode and colour go to sway together, so with no usable mode none of them is
    // written, even though the picture is good.
    EXPECT_TRUE(map(DesktopKind::Sway, odd, {}, "/c/e.jpg", &problems).empty());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("Zoom"), std::string::npos) << problems[0];
}

TEST(MirrorMap, WhenThePictureIsNeeded)
{
    BackgroundValues last = only(BackgroundKey::PictureFilename, "/p/earth.jpg");
    last[BackgroundKey::PictureOptions] = "zoom";
    BackgroundValues style = last;
    style[BackgroundKey::PictureOptions] = "centered";
    BackgroundValues picture = last;
    picture[BackgroundKey::PictureFilename] = "/p/moon.jpg";
    BackgroundValues secondary = last;
    secondary[BackgroundKey::SecondaryColor] = "#000000";
    // now is a reference to one of the sets above, which therefore have to outlive the table. All
    // rows are compared with the same last.
    const struct {
        DesktopKind kind;
        const BackgroundValues &now;
        bool needed;
    } rows[] = {
        {DesktopKind::Gnome, picture, true},      {DesktopKind::Gnome, style, false},
        {DesktopKind::Mate, style, true},         {DesktopKind::Xfce, style, false},
        {DesktopKind::Lxqt, style, false},        {DesktopKind::Sway, style, true},
        {DesktopKind::Sway, secondary, false},    {DesktopKind::Sway, picture, true},
        {DesktopKind::Cinnamon, secondary, false},
        {DesktopKind::Kde, picture, true},         {DesktopKind::Kde, style, false},
        {DesktopKind::Kde, secondary, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(desktop_name(row.kind));
        // A change of style needs the copy on MATE, which may have to be given its picture back,
        // and on sway, which gets everything again; GNOME, XFCE, pcmanfm-qt and Plasma keep the
        // picture they have. True means that a copy is asked for, not that it will be written:
        // between two MATE styles with a picture only the style is.
        EXPECT_EQ(picture_needed(row.kind, row.now, last), row.needed);
    }
}

}  // namespace
