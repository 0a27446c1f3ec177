// Reading the values GConf kept in the home folder, which the GSettings store
// takes over once: only a regular file of GConf's own XML, never followed
// through a link, never blocking, never larger than GConf writes.
#include "background_store_gsettings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace {

const char *const kGood =
    "<?xml version=\"1.0\"?>\n<gconf>\n"
    "\t<entry name=\"picture_filename\" mtime=\"1\" type=\"string\">\n"
    "\t\t<stringvalue>/home/a &lt;b&gt; &amp; c.jpg</stringvalue>\n\t</entry>\n"
    "\t<entry name=\"draw_background\" mtime=\"1\" type=\"bool\" value=\"false\"/>\n"
    "\t<entry name=\"picture_options\" mtime=\"1\" type=\"int\" value=\"3\"/>\n"
    "\t<entry name=\"picture_opacity\" mtime=\"1\" type=\"int\" value=\"100\"/>\n"
    "\t<entry name=\"primary_color\" mtime=\"1\" type=\"string\">\n"
    "\t\t<stringvalue>#102030</stringvalue>\n\t</entry>\n"
    "</gconf>\n";

// kGood with the picture's file name written as given.
std::string with_value(const std::string &value)
{
    return "<gconf>\n\t<entry name=\"picture_filename\" mtime=\"1\" type=\"string\">\n"
           "\t\t<stringvalue>" + value + "</stringvalue>\n\t</entry>\n</gconf>\n";
}

class GconfHome : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/lumara-gconf-home-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir = pattern;
        file = dir + "/%gconf.xml";
    }
    void TearDown() override { EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }
    void write(const std::string &path, const std::string &text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string dir, file;
};

TEST_F(GconfHome, TakesTheKeysAsGconfWroteThem)
{
    write(file, kGood);
    GconfHomeValues values;
    std::string error;
    ASSERT_TRUE(read_gconf_home_file(file, &values, &error)) << error;
    auto at = [&](BackgroundKey key) { return values.values[static_cast<int>(key)]; };
    EXPECT_EQ(at(BackgroundKey::PictureFilename), "/home/a <b> & c.jpg");
    EXPECT_EQ(at(BackgroundKey::DrawBackground), "false");
    EXPECT_EQ(at(BackgroundKey::PrimaryColor), "#102030");
    // A value of the wrong type is no value; keys not in the file are unset.
    EXPECT_FALSE(at(BackgroundKey::PictureOptions));
    EXPECT_FALSE(at(BackgroundKey::ColorShadingType));
    EXPECT_FALSE(at(BackgroundKey::SecondaryColor));
}

TEST_F(GconfHome, MissingFileIsNothingToTakeAndNoError)
{
    GconfHomeValues values;
    std::string error = "x";
    EXPECT_FALSE(read_gconf_home_file(file, &values, &error));
    EXPECT_EQ(error, "");
}

// Each is refused with a reason, at once, and nothing is taken.
TEST_F(GconfHome, HostileFilesAreRefused)
{
    struct Case {
        const char *name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"fifo", [&] { mkfifo(file.c_str(), 0600); }},
        {"directory", [&] { mkdir(file.c_str(), 0700); }},
        {"link to a good file",
         [&] {
             write(dir + "/elsewhere.xml", kGood);
             ASSERT_EQ(symlink((dir + "/elsewhere.xml").c_str(), file.c_str()), 0);
         }},
        {"larger than GConf writes",
         [&] {
             std::string big = "<gconf>" + std::string(kGconfHomeFileLimit, ' ') + "</gconf>";
             write(file, big);
         }},
        {"not XML", [&] { write(file, "picture_options=zoom\n"); }},
        {"cut short", [&] { write(file, std::string(kGood).substr(0, 120)); }},
        {"another root", [&] { write(file, "<gconfschemafile></gconfschemafile>"); }},
        {"unknown entity", [&] { write(file, "<gconf><entry name=\"primary_color\" "
                                             "type=\"string\"><stringvalue>&bad;</stringvalue>"
                                             "</entry></gconf>"); }},
        // XML has no NUL, nor the other C0 controls but tab and line ends,
        // whether written as they are or as character references.
        {"NUL in a value", [&] { write(file, with_value(std::string("/home/a\0.jpg", 12))); }},
        {"NUL after the root", [&] { write(file, std::string(kGood) + std::string(1, '\0')); }},
        {"control byte in a value", [&] { write(file, with_value("/home/a\x01.jpg")); }},
        {"&#1; in a value", [&] { write(file, with_value("/home/a&#1;.jpg")); }},
        {"&#x1f; in a value", [&] { write(file, with_value("/home/a&#x1f;.jpg")); }},
        {"&#1; in an attribute",
         [&] { write(file, "<gconf><entry name=\"draw_background\" type=\"bool\" value=\"true&#1;\"/>"
                           "</gconf>"); }},
        {"a second root element", [&] { write(file, std::string(kGood) + "<gconf></gconf>\n"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(system(("rm -rf '" + dir + "'/*").c_str()), 0);
        c.make();
        GconfHomeValues values;
        std::string error;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(read_gconf_home_file(file, &values, &error));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_NE(error, "");
        for (const auto &value : values.values)
            EXPECT_FALSE(value);
    }
}

}  // namespace
