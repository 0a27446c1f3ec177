// The one key store, as both programs use it, against the store
// LUMARA_KEY_STORE names: real gconftool-2 and GConf's daemon, or dconf, on
// a private bus and HOME. What the store holds is read back with its own
// tool (the test support), never through the code under test alone.
#include "background_store.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const char *const kPwned = "pwned";  // made by a value the shell ran

class BackgroundStore : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home = lumara_test::ProcessHome::path();
        lumara_test::keep_keys_in_home(home);
        bus = new lumara_test::SessionBus(lumara_test::bus_environment_for_home(home));
    }
    static void TearDownTestSuite()
    {
        delete bus;
        bus = nullptr;
    }
    // Nothing a value held may have run, in the home or where the test runs.
    static bool nothing_ran()
    {
        return !lumara_test::exists(home + "/" + kPwned) && !lumara_test::exists(kPwned);
    }
    static std::string home;
    static lumara_test::SessionBus *bus;
};

std::string BackgroundStore::home;
lumara_test::SessionBus *BackgroundStore::bus = nullptr;

struct Write {
    BackgroundKey key;
    const char *name;  // as the test support names it
    std::string value;
};

// What the window writes, and what no caller should but one may: every
// value reaches the store as given, and the shell runs none of it.
const std::vector<Write> kWrites = {
    {BackgroundKey::PictureOptions, "picture_options", "spanned"},
    {BackgroundKey::PrimaryColor, "primary_color", "#1a1a2b2b3c3c"},
    {BackgroundKey::SecondaryColor, "secondary_color", "#102030"},
    {BackgroundKey::PictureFilename, "picture_filename", "/home/a b/it's \"here\" $HOME `x`.jpg"},
    {BackgroundKey::PictureFilename, "picture_filename", "/tmp/two\nlines.jpg"},
    {BackgroundKey::PictureFilename, "picture_filename", "/tmp/Fotos/Größe – 東京.png"},
    {BackgroundKey::PictureOptions, "picture_options", "zoom; touch pwned"},
    {BackgroundKey::PictureOptions, "picture_options", "$(touch pwned)"},
    {BackgroundKey::PrimaryColor, "primary_color", "#123\"; touch pwned; echo \""},
    {BackgroundKey::PrimaryColor, "primary_color", "`touch pwned`"},
    {BackgroundKey::SecondaryColor, "secondary_color", "$(touch pwned)"},
    {BackgroundKey::SecondaryColor, "secondary_color", "DarkSlateGray # named"},
};

TEST_F(BackgroundStore, WritesReachTheStoreAsGivenAndRunNothing)
{
    for (const Write &w : kWrites) {
        SCOPED_TRACE(w.value);
        EXPECT_TRUE(write_background_key(w.key, w.value, WriteOutput::Quiet));
        EXPECT_EQ(lumara_test::background_key(w.name), w.value);
        EXPECT_EQ(read_background_key(w.key), w.value);
        EXPECT_TRUE(nothing_ran());
    }
}

TEST_F(BackgroundStore, BooleanTakesOnlyItsTwoWords)
{
    for (const char *word : {"false", "true"}) {
        EXPECT_TRUE(write_background_key(BackgroundKey::DrawBackground, word, WriteOutput::Quiet));
        EXPECT_EQ(lumara_test::background_key("draw_background"), word);
        BackgroundValues values;
        ASSERT_TRUE(read_background_values(&values));
        EXPECT_EQ(values[BackgroundKey::DrawBackground], std::optional<std::string>(word));
    }
    for (const char *other : {"yes", "", "true; touch pwned"}) {
        EXPECT_FALSE(write_background_key(BackgroundKey::DrawBackground, other,
                                          WriteOutput::Quiet))
            << other;
        EXPECT_EQ(lumara_test::background_key("draw_background"), "true");
    }
    EXPECT_TRUE(nothing_ran());
}

// What another program set is what both readings give; what nobody set
// reads as nothing, not as a default.
TEST_F(BackgroundStore, ReadsWhatAnotherProgramSet)
{
    ASSERT_TRUE(lumara_test::set_background_key("picture_options", "centered"));
    ASSERT_TRUE(lumara_test::set_background_key("primary_color", "#abcdef"));
    ASSERT_TRUE(lumara_test::set_background_bool_key("draw_background", false));
    BackgroundValues values;
    ASSERT_TRUE(read_background_values(&values));
    EXPECT_EQ(values[BackgroundKey::PictureOptions], std::optional<std::string>("centered"));
    EXPECT_EQ(values[BackgroundKey::PrimaryColor], std::optional<std::string>("#abcdef"));
    EXPECT_EQ(values[BackgroundKey::DrawBackground], std::optional<std::string>("false"));
    EXPECT_EQ(read_background_key(BackgroundKey::PictureOptions),
              std::optional<std::string>("centered"));
    EXPECT_EQ(read_background_key(BackgroundKey::DrawBackground),
              std::optional<std::string>("false"));
}

// No case here writes the shading: what nobody set reads as nothing, not
// as a default, and the store can still be asked.
TEST_F(BackgroundStore, UnsetKeyReadsAsNothing)
{
    ASSERT_EQ(lumara_test::background_key("color_shading_type"), "");
    BackgroundValues values;
    ASSERT_TRUE(read_background_values(&values));
    EXPECT_FALSE(values[BackgroundKey::ColorShadingType].has_value());
    EXPECT_EQ(read_background_key(BackgroundKey::ColorShadingType), std::nullopt);
}

struct Heard {
    int times = 0;
};

void count_change(void *data)
{
    static_cast<Heard *>(data)->times++;
}

// A change made elsewhere is heard from the main loop, each time.
TEST_F(BackgroundStore, WatchHearsChangesMadeElsewhere)
{
    Heard heard;
    ASSERT_TRUE(watch_background_keys(count_change, &heard));
    auto heard_after = [&heard](int times) {
        return lumara_test::wait_until(
            [&] {
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                return heard.times >= times;
            },
            10);
    };
    ASSERT_TRUE(lumara_test::set_background_key("picture_filename", "/tmp/heard-1.jpg"));
    EXPECT_TRUE(heard_after(1));
    int before = heard.times;
    ASSERT_TRUE(lumara_test::set_background_key("secondary_color", "#010203"));
    EXPECT_TRUE(heard_after(before + 1));
}

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // GLib remembers the home folder the first time anything asks.
    lumara_test::ProcessHome::reset();
    // Where GConf's tool leaves its answers.
    g_mkdir_with_parents(lumara_test::ProcessHome::conf_dir().c_str(), 0700);
    lumara_test::use_test_schema();
    // dconf tells its readers of each write through a file in the runtime
    // folder: one of this process's own.
    lumara_test::TempDir runtime("lumara-runtime");
    if (!lumara_test::gconf_store())
        g_setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), TRUE);
    int status = RUN_ALL_TESTS();
    lumara_test::ProcessHome::remove();
    return status;
}
