// The Plasma writer's pure parts: the JavaScript literals every value goes
// into and the script given to evaluateScript; and what it says when no
// plasmashell is on the bus. The script running in the real plasmashell is
// tested in the Debian 13 stage (tests/trixie/inside/plasma*).
#include "write_plasma.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads a single-quoted JavaScript string literal back, as the language
// defines its escapes; false when it is not one whole literal.
bool read_js_literal(const std::string &literal, std::string *text)
{
    if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'')
        return false;
    std::u16string units;
    for (size_t i = 1; i + 1 < literal.size(); ++i) {
        char c = literal[i];
        if (c == '\'' || c == '\n' || c == '\r')
            return false;  // would end the literal or the line
        if (c != '\\') {
            units += static_cast<char16_t>(static_cast<unsigned char>(c));
            continue;
        }
        if (++i + 1 >= literal.size())
            return false;
        char e = literal[i];
        if (e == 'u') {
            if (i + 4 >= literal.size())
                return false;
            units += static_cast<char16_t>(std::stoi(literal.substr(i + 1, 4), nullptr, 16));
            i += 4;
        } else if (e == '\'' || e == '"' || e == '\\') {
            units += static_cast<char16_t>(e);
        } else {
            return false;  // not used by the writer
        }
    }
    glong written = 0;
    char *utf8 = g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(units.data()),
                                 static_cast<glong>(units.size()), nullptr, &written, nullptr);
    if (!utf8)
        return false;
    *text = std::string(utf8, written);
    g_free(utf8);
    return true;
}

TEST(PlasmaWriter, HostileTextsStayOneLiteral)
{
    const char *texts[] = {
        "",
        "file:///home/me/.local/state/lumara-desktop/pictures/wallpaper-1-1.jpg",
        "it's",
        "say \"hi\"",
        "back\\slash\\",
        "\\'",
        "'); plasmashell.quit(); ('",
        "line\nbreak\r\nand\ttab",
        "line\xe2\x80\xa8separator\xe2\x80\xa9paragraph",
        "/home/zo\xc3\xab/\xc3\x9c" "ber K\xc3\xb6ln",
        "emoji \xf0\x9f\x8c\x8d earth",
        "nul-free \x01\x1f\x7f controls",
        "${template} `backtick` </script>",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        std::string literal, back;
        ASSERT_TRUE(js_string_literal(text, &literal));
        for (char c : literal)
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "raw byte " << int(static_cast<unsigned char>(c));
        ASSERT_TRUE(read_js_literal(literal, &back)) << literal;
        EXPECT_EQ(back, text) << literal;
    }
}

TEST(PlasmaWriter, InvalidUtf8IsRefused)
{
    std::string literal = "left";
    EXPECT_FALSE(js_string_literal("/tmp/\xff\xfe.png", &literal));
    std::string script, error;
    std::vector<DesktopWrite> writes = {
        {"plasma", "org.kde.image/Image", DesktopValue::string("file:///tmp/\xff.png")}};
    EXPECT_FALSE(plasma_script(writes, &script, &error));
    EXPECT_NE(error.find("not valid UTF-8"), std::string::npos) << error;
}

TEST(PlasmaWriter, Scripts)
{
    auto str = [](const char *key, const std::string &text) {
        return DesktopWrite{"plasma", key, DesktopValue::string(text)};
    };
    const std::string loop = "var all = desktops();\n"
                             "if (all.length == 0)\n"
                             "    print('no desktop yet');\n"
                             "for (var i = 0; i < all.length; ++i) {\n"
                             "    var d = all[i];\n";
    const struct {
        const char *what;
        std::vector<DesktopWrite> writes;
        std::string script;
    } rows[] = {
        {"nothing", {}, ""},
        {"another desktop's writes", {{"sway", "mode", DesktopValue::string("fill")}}, ""},
        {"picture",
         {str("wallpaperPlugin", "org.kde.image"),
          {"plasma", "org.kde.image/FillMode", DesktopValue::integer(6)},
          str("org.kde.image/Color", "#ff00ff"),
          str("org.kde.image/Image", "file:///s/it's%20me/wallpaper-1-1.png")},
         loop + "    d.wallpaperPlugin = 'org.kde.image';\n"
                "    d.currentConfigGroup = ['Wallpaper', 'org.kde.image', 'General'];\n"
                "    d.writeConfig('FillMode', 6);\n"
                "    d.writeConfig('Color', '#ff00ff');\n"
                "    d.writeConfig('Image', 'file:///s/it\\'s%20me/wallpaper-1-1.png');\n"
                "}\n"},
        {"style alone",
         {{"plasma", "org.kde.image/FillMode", DesktopValue::integer(0)}},
         loop + "    d.currentConfigGroup = ['Wallpaper', 'org.kde.image', 'General'];\n"
                "    d.writeConfig('FillMode', 0);\n"
                "}\n"},
        {"colours only",
         {str("wallpaperPlugin", "org.kde.color"), str("org.kde.color/Color", "#102030")},
         loop + "    d.wallpaperPlugin = 'org.kde.color';\n"
                "    d.currentConfigGroup = ['Wallpaper', 'org.kde.color', 'General'];\n"
                "    d.writeConfig('Color', '#102030');\n"
                "}\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        std::string script = "left over", error;
        EXPECT_TRUE(plasma_script(row.writes, &script, &error)) << error;
        EXPECT_EQ(script, row.script);
    }
}

// A real session bus with no plasmashell on it: Plasma is not there (yet),
// which the bridge waits for quietly; nothing is started by the call.
TEST(PlasmaWriter, NoPlasmashellOnTheBus)
{
    GTestDBus *bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    GError *error = nullptr;
    GDBusConnection *connection =
        g_dbus_connection_new_for_address_sync(g_test_dbus_get_bus_address(bus),
                                               static_cast<GDBusConnectionFlags>(
                                                   G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    ASSERT_NE(connection, nullptr) << error->message;
    std::string message;
    std::vector<DesktopWrite> writes = {
        {"plasma", "org.kde.image/FillMode", DesktopValue::integer(2)}};
    EXPECT_EQ(write_plasma(connection, writes, &message), PlasmaResult::Absent);
    EXPECT_NE(message.find("plasmashell"), std::string::npos) << message;
    EXPECT_EQ(write_plasma(connection, {}, &message), PlasmaResult::Done);
    g_object_unref(connection);
    g_test_dbus_down(bus);
    g_object_unref(bus);
}

}  // namespace
