// Whether an account used gtk-lumara: the answer lumara-server's and
// lumara-desktop's login entries go by, for each state a home can be in.
#include "account.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;

struct HomeCase {
    // Also becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    std::function<void(const std::string &home)> make;
    bool used;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in failures, not
// the struct's raw bytes.
void PrintTo(const HomeCase &c, std::ostream *out) { *out << c.name; }

const std::string kFolder = LUMARA_SETTINGS_FOLDER;

const HomeCase kHomes[] = {
    {"fresh", [](const std::string &) {}, false},
    {"only_gnome2", [](const std::string &h) { fs::create_directories(h + "/.gnome2"); }, false},
    {"settings_folder", [](const std::string &h) { fs::create_directories(h + "/" + kFolder); },
     true},
    {"file_in_its_place",
     [](const std::string &h) {
         fs::create_directories(h + "/.gnome2");
         lumara_test::write_file(h + "/" + kFolder, "x");
     },
     false},
    {"link_to_a_folder",
     [](const std::string &h) {
         fs::create_directories(h + "/elsewhere");
         // Creating a symlink makes no missing parent folders, so this comes first.
         fs::create_directories(h + "/.gnome2");
         fs::create_directory_symlink(h + "/elsewhere", h + "/" + kFolder);
     },
     true},
    {"dangling_link",
     [](const std::string &h) {
         fs::create_directories(h + "/.gnome2");
         // The link is created although its target never exists; a link alone must not count as
         // use.
         fs::create_directory_symlink(h + "/gone", h + "/" + kFolder);
     },
     false},
};

class AccountUse : public testing::TestWithParam<HomeCase> {};

TEST_P(AccountUse, AnswersFromTheSettingsFolder)
{
    lumara_test::TempDir dir("account");
    lumara_test::PrivateHome home(dir.path);
    GetParam().make(home.path);
    // Shows that the next answer concerns the private home, not the home of whoever runs the
    // tests.
    EXPECT_EQ(lumara::home_folder(), home.path);
    EXPECT_EQ(lumara::account_used_gtk_lumara(), GetParam().used);
}

INSTANTIATE_TEST_SUITE_P(Homes, AccountUse, testing::ValuesIn(kHomes),
                         [](const auto &info) { return std::string(info.param.name); });

// A HOME that is unset or no absolute path is no home: the password
// database's is asked instead.
TEST(AccountHome, WithoutAnAbsoluteHomeThePasswordDatabaseAnswers)
{
    const passwd *entry = getpwuid(getuid());
    // Stops here on null, since the loop reads entry->pw_dir.
    ASSERT_NE(entry, nullptr);
    const char *kept = getenv("HOME");
    // Copied because the setenv and unsetenv calls below may invalidate the pointer getenv
    // returned.
    std::string saved = kept ? kept : "";
    for (const char *home : std::initializer_list<const char *>{"", "relative/home", nullptr}) {
        SCOPED_TRACE(home ? home : "(unset)");
        if (home)
            setenv("HOME", home, 1);
        else
            unsetenv("HOME");
        // EXPECT rather than ASSERT: a failure must not return before HOME is restored.
        EXPECT_EQ(lumara::home_folder(), entry->pw_dir);
    }
    // If HOME was unset at the start, nothing needs restoring: the last round, nullptr, left it
    // unset.
    if (kept)
        setenv("HOME", saved.c_str(), 1);
}

}  // namespace
