// The sway writer's pure parts: the command it sends, the quoting of the
// picture's path, the reading of sway's answers. The answers and quoted
// paths below were given to (and given by) the real sway 1.7; the command
// going through a running sway is tested in test_bridge_sway.cpp.
#include "write_sway.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Makes a write for the "sway" target whose value is a string, even for modes and colours, so a
// table row needs just key and text.
DesktopWrite w(const char *key, const std::string &text)
{
    return {"sway", key, DesktopValue::string(text)};
}

TEST(SwayWriter, Commands)
{
    // The expected commands fix the word order sway gets, whatever the order of the writes: a
    // picture is followed by mode and colour, but without a picture the colour comes first, so
    // mode "solid_color" and colour "#ff00ff" give "#ff00ff solid_color".
    const struct {
        const char *what;
        std::vector<DesktopWrite> writes;
        const char *command;
    } rows[] = {
        {"nothing", {}, ""},
        {"picture",
         {w("picture", "/home/me/.local/state/lumara-desktop/pictures/wallpaper-1-1.png"),
          w("mode", "fill"), w("color", "#102030")},
         "output * bg \"/home/me/.local/state/lumara-desktop/pictures/wallpaper-1-1.png\" fill "
         "#102030"},
        {"picture without a colour",
         {w("picture", "/p/a b.jpg"), w("mode", "center")},
         "output * bg \"/p/a\\ b.jpg\" center"},
        {"colour only",
         {w("mode", "solid_color"), w("color", "#ff00ff")},
         "output * bg #ff00ff solid_color"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // Filled beforehand, so that the row with no writes shows the command being emptied rather
        // than left alone.
        std::string command = "left over", error;
        EXPECT_TRUE(sway_background_command(row.writes, &command, &error)) << error;
        EXPECT_EQ(command, row.command);
    }
}

TEST(SwayWriter, QuotedPaths)
{
    // Quoting does two things at once: the whole path goes in double quotes, and spaces and
    // special characters inside also get a backslash. Non-ASCII letters such as ü pass unchanged.
    const struct {
        const char *path, *quoted;
    } rows[] = {
        {"/home/me/p/wallpaper-17-1.png", "\"/home/me/p/wallpaper-17-1.png\""},
        {"/home/zoë/Zustand über/a.png", "\"/home/zoë/Zustand\\ über/a.png\""},
        // Every character here went through the real sway's expansion intact.
        {"/tmp/it's `b` \\ c;d,e  $HOME ü*?[x].png",
         "\"/tmp/it\\'s\\ \\`b\\`\\ \\\\\\ c\\;d\\,e\\ \\ \\$HOME\\ ü\\*\\?\\[x\\].png\""},
        {"/tmp/say \"hi\".png", "\"/tmp/say\\ \\\"hi\\\".png\""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(sway_quote_path(row.path), row.quoted);
    }
}

TEST(SwayWriter, ControlCharactersAreRefused)
{
    // DEL (0x7f) lies apart from newline and tab, so a check for bytes below 0x20 alone would let
    // it through.
    for (const char *path : {"/tmp/a\nb.png", "/tmp/a\tb.png", "/tmp/a\x7f.png"}) {
        std::string command, error;
        EXPECT_FALSE(sway_background_command({w("picture", path), w("mode", "fill")}, &command,
                                             &error));
        EXPECT_NE(error.find("control characters"), std::string::npos) << error;
    }
}

TEST(SwayWriter, Replies)
{
    // Spacing and line breaks in the JSON must not matter. On failure the error text is unescaped,
    // "\/" becoming "/" and a doubled backslash a single one; a reply without such text is itself
    // handed back as the error.
    const struct {
        const char *reply;
        bool ok;
        const char *error;
    } rows[] = {
        {"[ { \"success\": true } ]", true, ""},
        {"[{\"success\":true}]", true, ""},
        {"[\n  {\n    \"success\": true\n  }\n]", true, ""},
        {"[ { \"success\": false, \"parse_error\": true, \"error\": \"Invalid syntax "
         "(\\/tmp\\/it's \\\\`b\\\\`)\" } ]",
         false, "Invalid syntax (/tmp/it's \\`b\\`)"},
        {"[ { \"success\": false, \"error\": \"Unknown\\/invalid command 'outptu'\" } ]", false,
         "Unknown/invalid command 'outptu'"},
        {"[ { \"success\": false } ]", false, "[ { \"success\": false } ]"},
        {"", false, ""},
        {"not json", false, "not json"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.reply);
        std::string error;
        EXPECT_EQ(sway_reply_succeeded(row.reply, &error), row.ok);
        // Compared on success too, where the error must stay empty.
        EXPECT_EQ(error, row.error);
    }
}

TEST(SwayWriter, NoSwayThere)
{
    // The long path has 109 characters, while a Linux socket address holds 108 bytes with the
    // terminator, so it must be refused before connecting. The middle one fits and fails in the
    // system call.
    const struct {
        const char *socket, *says;
    } rows[] = {
        {"", "no usable sway IPC socket path"},
        {"/nonexistent/sway-ipc.sock", "No such file or directory"},
        {"/tmp/this-path-is-far-too-long-for-a-unix-socket-address-because-those-hold-only-"
         "about-one-hundred-bytes.sock",
         "no usable sway IPC socket path"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.socket);
        std::string error;
        EXPECT_FALSE(write_sway(row.socket, {w("mode", "solid_color"), w("color", "#000000")},
                                &error));
        EXPECT_NE(error.find(row.says), std::string::npos) << error;
    }
    // Nothing to say: sway is not even asked.
    std::string error;
    EXPECT_TRUE(write_sway("/nonexistent/sway-ipc.sock", {}, &error)) << error;
}

}  // namespace
