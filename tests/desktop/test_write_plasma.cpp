// The Plasma writer's pure parts: the JavaScript literals every value goes
// into and what the script given to evaluateScript sets on each desktop; and what it says when no
// plasmashell is on the bus. The script running in the real plasmashell is
// tested in the Debian 13 stage (tests/trixie/inside/plasma*).
#include "write_plasma.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Reads a single-quoted JavaScript string literal back, as the language
// defines its escapes; false when it is not one whole literal.
bool read_js_literal(const std::string &literal, std::string *text)
{
    // The length is tested first because a lone quote is both front and back and would otherwise
    // pass as a whole literal.
    if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'')
        return false;
    std::u16string units;
    // Starts after the opening quote and stops before the closing one, so a quote met inside the
    // loop is an unescaped one.
    for (size_t i = 1; i + 1 < literal.size(); ++i) {
        char c = literal[i];
        if (c == '\'' || c == '\n' || c == '\r')
            return false;  // would end the literal or the line
        if (c != '\\') {
            // One byte becomes one unit, which is right for ASCII only. A raw UTF-8 pair such as
            // c3 ab would come back as two characters and fail the caller's comparison.
            units += static_cast<char16_t>(static_cast<unsigned char>(c));
            continue;
        }
        // Steps onto the escaped character. If that is the last one, the backslash escapes the
        // closing quote and the literal is left open: for '\' (three characters) i becomes 2, and
        // 2 + 1 reaches the size.
        if (++i + 1 >= literal.size())
            return false;
        char e = literal[i];
        if (e == 'u') {
            if (i + 4 >= literal.size())
                return false;
            units += static_cast<char16_t>(std::stoi(literal.substr(i + 1, 4), nullptr, 16));
            // Leaves i on the fourth hex digit; the loop's own step then moves past it.
            i += 4;
        } else if (e == '\'' || e == '"' || e == '\\') {
            units += static_cast<char16_t>(e);
        } else {
            return false;  // not used by the writer
        }
    }
    glong written = 0;
    // Surrogate pairs are joined here. A lone surrogate makes the conversion return null, so a
    // literal that splits a pair wrongly is refused and not read back as something else.
    char *utf8 = g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(units.data()),
                                 static_cast<glong>(units.size()), nullptr, &written, nullptr);
    if (!utf8)
        return false;
    *text = std::string(utf8, written);
    g_free(utf8);
    return true;
}

// Each text makes a round trip: written by js_string_literal, checked byte by byte, then read back
// by read_js_literal, which must give the same bytes.
TEST(PlasmaWriter, HostileTextsStayOneLiteral)
{
    // The texts cover what could end a literal early or change its meaning: both quotes,
    // backslashes also at the very end, line breaks, the separators U+2028 and U+2029, control
    // characters and characters outside the 16-bit range. One C++ string is split after \x9c
    // because the following "be" would be taken as more hex digits.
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
        // Only printable ASCII may appear, so everything else has to be an escape. U+2028 and
        // U+2029 matter here because older JavaScript ends the line at them even inside a string.
        for (char c : literal)
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "raw byte " << int(static_cast<unsigned char>(c));
        ASSERT_TRUE(read_js_literal(literal, &back)) << literal;
        EXPECT_EQ(back, text) << literal;
    }
}

TEST(PlasmaWriter, InvalidUtf8IsRefused)
{
    // The bytes ff and fe occur nowhere in valid UTF-8, so the text has no JavaScript string that
    // would stand for it.
    std::string literal = "left";
    EXPECT_FALSE(js_string_literal("/tmp/\xff\xfe.png", &literal));
    std::string script, error;
    // The same refusal must come through plasma_script, with a reason the caller can show, and not
    // yield a script that lacks the value.
    std::vector<DesktopWrite> writes = {
        {"plasma", "org.kde.image/Image", DesktopValue::string("file:///tmp/\xff.png")}};
    EXPECT_FALSE(plasma_script(writes, &script, &error));
    EXPECT_NE(error.find("not valid UTF-8"), std::string::npos) << error;
}

// What a script leaves in Plasma's containments, read by a small
// interpreter of the few statement forms the writer may use. Anything else
// in the script (code smuggled in by a value, a loop that misses a desktop)
// is an error, so the checks below are on the values each desktop ends up
// with, not on how the script is laid out. Plasma itself cannot run here.
struct ConfigValue {
    // True for a bare number, whose digits are kept as text, false for a string. It takes part in
    // the comparison, so 6 and '6' differ: a number written as a string fails the test.
    bool number;
    std::string text;
    bool operator==(const ConfigValue &o) const { return number == o.number && text == o.text; }
};
using ConfigGroups = std::map<std::string, std::map<std::string, ConfigValue>>;

// Lets a failed comparison of configurations print readable values; strings get quotes so that '6'
// and 6 can be told apart.
std::ostream &operator<<(std::ostream &out, const ConfigValue &v)
{
    return out << (v.number ? v.text : "'" + v.text + "'");
}

// One desktop as the script sees it. The plugin starts as "untouched" so that a script that sets
// no wallpaperPlugin can be told from one that does.
struct FakeContainment {
    std::string plugin = "untouched";
    std::vector<std::string> group;  // currentConfigGroup
    ConfigGroups config;             // by the group's parts joined with '/'
};

struct Token {
    enum Kind { Name, Number, String, Punct } kind;
    std::string text;  // strings already read back
};

// Splits the script into tokens and fails on the first character outside the small set the writer
// may use. Comments, double-quoted strings, a single + and a minus sign are all errors, so text
// that escapes from a literal is likely to stop here or at the interpreter.
bool tokenize(const std::string &script, std::vector<Token> *tokens, std::string *error)
{
    for (size_t i = 0; i < script.size();) {
        char c = script[i];
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            ++i;
        } else if (isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t end = i;
            while (end < script.size() &&
                   (isalnum(static_cast<unsigned char>(script[end])) || script[end] == '_'))
                ++end;
            tokens->push_back({Token::Name, script.substr(i, end - i)});
            i = end;
        } else if (isdigit(static_cast<unsigned char>(c))) {
            size_t end = i;
            while (end < script.size() && isdigit(static_cast<unsigned char>(script[end])))
                ++end;
            tokens->push_back({Token::Number, script.substr(i, end - i)});
            i = end;
        } else if (c == '\'') {
            size_t end = i + 1;
            // A backslash is skipped together with the character after it, so an escaped quote
            // does not end the string. The jump of two can pass the end of the script, which is
            // why the test below is for at least its size.
            while (end < script.size() && script[end] != '\'')
                end += script[end] == '\\' ? 2 : 1;
            std::string text;
            if (end >= script.size() || !read_js_literal(script.substr(i, end + 1 - i), &text)) {
                *error = "broken string literal at " + std::to_string(i);
                return false;
            }
            tokens->push_back({Token::String, text});
            i = end + 1;
        } else if (script.compare(i, 2, "==") == 0 || script.compare(i, 2, "++") == 0) {
            // Tried before the single characters; otherwise == would become two separate = tokens
            // and the interpreter would not match it.
            tokens->push_back({Token::Punct, script.substr(i, 2)});
            i += 2;
        } else if (strchr("=<()[]{};,.", c)) {
            tokens->push_back({Token::Punct, std::string(1, c)});
            ++i;
        } else {
            *error = std::string("unexpected character '") + c + "'";
            return false;
        }
    }
    return true;
}

// Parses and executes in one pass. The small helpers at the end each consume a token only when it
// matches, so a chain of them joined by && stops at the first mismatch with at_ on the offending
// token, which where() then reports.
class PlasmaInterpreter {
public:
    PlasmaInterpreter(const std::vector<Token> &tokens) : tokens_(tokens) {}

    // Runs the script over desktops; *printed gets what it prints.
    bool run(std::vector<FakeContainment> *desktops, std::string *printed, std::string *error)
    {
        // The script chooses its own variable names: name() records each where it is declared, and
        // keyword() then demands the same one at each later use.
        std::string all, index, d, said;
        // var all = desktops();
        bool ok = keyword("var") && name(&all) && punct("=") && keyword("desktops") && punct("(") &&
                  punct(")") && punct(";");
        // if (all.length == 0) print('...');
        ok = ok && keyword("if") && punct("(") && keyword(all) && punct(".") && keyword("length") &&
             punct("==") && number("0") && punct(")") && keyword("print") && punct("(") &&
             string(&said) && punct(")") && punct(";");
        // for (var i = 0; i < all.length; ++i) { var d = all[i]; ... }
        ok = ok && keyword("for") && punct("(") && keyword("var") && name(&index) && punct("=") &&
             number("0") && punct(";") && keyword(index) && punct("<") && keyword(all) &&
             punct(".") && keyword("length") && punct(";") && punct("++") && keyword(index) &&
             punct(")") && punct("{") && keyword("var") && name(&d) && punct("=") && keyword(all) &&
             punct("[") && keyword(index) && punct("]") && punct(";");
        if (!ok) {
            *error = where();
            return false;
        }
        // Plays the script's own condition, all.length == 0: the message is read in either case
        // but printed only without desktops.
        if (desktops->empty())
            *printed += said;
        // The body is parsed again for each desktop, from this token. After the last round at_
        // stands behind the closing brace, where the check for leftover tokens needs it.
        size_t body = at_;
        for (FakeContainment &desktop : *desktops) {
            at_ = body;
            if (!run_body(d, &desktop, error))
                return false;
        }
        // Without desktops the loop above did not run, so the body is read once here; this still
        // finds errors in it and moves at_ to its end.
        if (desktops->empty() && !run_body(d, nullptr, error))
            return false;
        if (at_ != tokens_.size()) {
            *error = "more after the loop: " + where();
            return false;
        }
        return true;
    }

private:
    // The loop's statements up to and including its closing brace; with no
    // desktop, only read.
    bool run_body(const std::string &d, FakeContainment *desktop, std::string *error)
    {
        // A failed punct() consumes nothing, so the statement starts at the same token. When the
        // tokens run out before a brace, the keyword test below fails and the loop ends with an
        // error.
        while (!punct("}")) {
            std::string property;
            if (!keyword(d) || !punct(".") || !name(&property)) {
                *error = where();
                return false;
            }
            std::string text;
            // The property name picks the branch. If the rest of the statement does not fit, the
            // tokens matched so far stay consumed, no other branch takes that name, and the last
            // one reports the token that broke it.
            if (property == "wallpaperPlugin" && punct("=") && string(&text) && punct(";")) {
                if (desktop)
                    desktop->plugin = text;
            } else if (property == "currentConfigGroup" && punct("=") && punct("[")) {
                std::vector<std::string> group;
                // At least one part is required, so an empty group [] is an error.
                do {
                    if (!string(&text)) {
                        *error = where();
                        return false;
                    }
                    group.push_back(text);
                } while (punct(","));
                if (!punct("]") || !punct(";")) {
                    *error = where();
                    return false;
                }
                if (desktop)
                    desktop->group = group;
            } else if (property == "writeConfig" && punct("(") && string(&text) && punct(",")) {
                ConfigValue value{true, ""};
                // Takes any number, unlike number(), which wants given digits. The digits are kept
                // as written, so 6 and 06 would not compare equal.
                if (at_ < tokens_.size() && tokens_[at_].kind == Token::Number)
                    value.text = tokens_[at_++].text;
                else if (string(&value.text))
                    value.number = false;
                else {
                    *error = where();
                    return false;
                }
                if (!punct(")") || !punct(";")) {
                    *error = where();
                    return false;
                }
                if (desktop) {
                    // Writes go to the group set last on this desktop: 'Wallpaper',
                    // 'org.kde.image', 'General' becomes Wallpaper/org.kde.image/General. A write
                    // before any group is set lands under the empty name and so shows up as a
                    // difference from the expected configuration.
                    std::string group;
                    for (const std::string &part : desktop->group)
                        group += (group.empty() ? "" : "/") + part;
                    desktop->config[group][text] = value;
                }
            } else {
                *error = "unknown statement on " + property + ": " + where();
                return false;
            }
        }
        return true;
    }

    // The one place that moves at_ forward, apart from the number read in writeConfig. With text
    // null any token of the kind matches; on a mismatch neither at_ nor *out changes.
    bool take(Token::Kind kind, const std::string *text, std::string *out = nullptr)
    {
        if (at_ >= tokens_.size() || tokens_[at_].kind != kind ||
            (text && tokens_[at_].text != *text))
            return false;
        if (out)
            *out = tokens_[at_].text;
        ++at_;
        return true;
    }
    bool keyword(const std::string &word) { return take(Token::Name, &word); }
    bool name(std::string *out) { return take(Token::Name, nullptr, out); }
    bool number(const std::string &digits) { return take(Token::Number, &digits); }
    bool string(std::string *out) { return take(Token::String, nullptr, out); }
    bool punct(const std::string &p) { return take(Token::Punct, &p); }
    std::string where() const
    {
        return at_ < tokens_.size() ? "unexpected '" + tokens_[at_].text + "' at token " +
                                          std::to_string(at_)
                                    : "unexpected end";
    }

    // A reference, not a copy: the token list must outlive the interpreter.
    const std::vector<Token> &tokens_;
    size_t at_ = 0;
};

// Runs script over count fresh desktops.
bool run_script(const std::string &script, size_t count, std::vector<FakeContainment> *desktops,
                std::string *printed, std::string *error)
{
    std::vector<Token> tokens;
    if (!tokenize(script, &tokens, error))
        return false;
    // Replaces whatever an earlier run left in the vector, so the same one can be used again with
    // another count.
    desktops->assign(count, FakeContainment{});
    return PlasmaInterpreter(tokens).run(desktops, printed, error);
}

TEST(PlasmaWriter, ScriptsSetEveryDesktop)
{
    // str builds a write for Plasma; num and text build the values expected from it, a bare number
    // and a string.
    auto str = [](const char *key, const std::string &text) {
        return DesktopWrite{"plasma", key, DesktopValue::string(text)};
    };
    auto num = [](const std::string &digits) { return ConfigValue{true, digits}; };
    auto text = [](const std::string &t) { return ConfigValue{false, t}; };
    // A key such as org.kde.image/Image is expected as Image in this group: the part before the
    // slash names the plugin, the part after it the entry.
    const std::string image = "Wallpaper/org.kde.image/General";
    // Tries to close the literal and the call and to run a statement of its own, then adds a
    // backslash, a newline, double quotes and U+2028. It must arrive as plain text in Image, with
    // nothing else changed.
    const std::string hostile = "file:///s/'); plasmashell.quit(); ('\\\n\"x\xe2\x80\xa8y\"/w.png";
    // Each row gives the writes and the full state expected afterwards. The configuration is
    // compared as a whole, so an extra entry fails as well as a missing one; the sway and xfconf
    // writes in the last row must therefore leave no trace.
    const struct {
        const char *what;
        std::vector<DesktopWrite> writes;
        std::string plugin;  // what each desktop's wallpaperPlugin ends as
        ConfigGroups config;
    } rows[] = {
        {"picture",
         {str("wallpaperPlugin", "org.kde.image"),
          {"plasma", "org.kde.image/FillMode", DesktopValue::integer(6)},
          str("org.kde.image/Color", "#ff00ff"),
          str("org.kde.image/Image", "file:///s/it's%20me/wallpaper-1-1.png")},
         "org.kde.image",
         {{image,
           {{"FillMode", num("6")},
            {"Color", text("#ff00ff")},
            {"Image", text("file:///s/it's%20me/wallpaper-1-1.png")}}}}},
        {"hostile path", {str("org.kde.image/Image", hostile)}, "untouched",
         {{image, {{"Image", text(hostile)}}}}},
        {"style alone",
         {{"plasma", "org.kde.image/FillMode", DesktopValue::integer(0)}},
         "untouched",
         {{image, {{"FillMode", num("0")}}}}},
        {"colours only",
         {str("wallpaperPlugin", "org.kde.color"), str("org.kde.color/Color", "#102030")},
         "org.kde.color",
         {{"Wallpaper/org.kde.color/General", {{"Color", text("#102030")}}}}},
        {"another desktop's writes among them",
         {{"sway", "mode", DesktopValue::string("fill")}, str("wallpaperPlugin", "org.kde.color"),
          {"xfconf", "image-style", DesktopValue::integer(5)}},
         "org.kde.color",
         {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // Starts with text in it to show that plasma_script replaces the string: if it only
        // appended, the script would begin with the names left and over, and the interpreter would
        // refuse it.
        std::string script = "left over", error;
        ASSERT_TRUE(plasma_script(row.writes, &script, &error)) << error;
        // Every screen and activity has a desktop of its own; each gets it all.
        std::vector<FakeContainment> desktops;
        std::string printed;
        ASSERT_TRUE(run_script(script, 3, &desktops, &printed, &error)) << error << "\n" << script;
        EXPECT_EQ(printed, "");
        for (size_t i = 0; i < desktops.size(); ++i) {
            EXPECT_EQ(desktops[i].plugin, row.plugin) << "desktop " << i;
            EXPECT_EQ(desktops[i].config, row.config) << "desktop " << i;
        }
        // Before Plasma has made its desktops the script says so and writes nothing.
        printed.clear();
        // The same script again, now without desktops. printed had to be cleared because the
        // interpreter appends to it.
        ASSERT_TRUE(run_script(script, 0, &desktops, &printed, &error)) << error;
        EXPECT_EQ(printed, kPlasmaNotReady);
    }
}

// With nothing for Plasma there is no script to send at all.
TEST(PlasmaWriter, NothingForPlasmaIsNoScript)
{
    // No writes at all, and writes for another desktop only, must count the same: success with an
    // empty script.
    const std::vector<std::vector<DesktopWrite>> rows = {
        {}, {{"sway", "mode", DesktopValue::string("fill")}}};
    for (const auto &writes : rows) {
        std::string script = "left over", error;
        EXPECT_TRUE(plasma_script(writes, &script, &error)) << error;
        EXPECT_EQ(script, "");
    }
}

// A real session bus with no plasmashell on it: Plasma is not there (yet),
// which the bridge waits for quietly; nothing is started by the call.
TEST(PlasmaWriter, NoPlasmashellOnTheBus)
{
    // A private bus daemon for this test, so a plasmashell running in the developer's own session
    // cannot answer.
    GTestDBus *bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    GError *error = nullptr;
    // Opened by address to get a connection of its own, not the one GLib shares through
    // g_bus_get_sync. The message bus flag makes GLib send the Hello call that a bus requires
    // before it passes on other messages.
    GDBusConnection *connection =
        g_dbus_connection_new_for_address_sync(g_test_dbus_get_bus_address(bus),
                                               static_cast<GDBusConnectionFlags>(
                                                   G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    // The message is only evaluated when the assertion fails, so error being null after success
    // does no harm.
    ASSERT_NE(connection, nullptr) << error->message;
    std::string message;
    std::vector<DesktopWrite> writes = {
        {"plasma", "org.kde.image/FillMode", DesktopValue::integer(2)}};
    // A missing plasmashell has its own result, distinct from Done, and the message must name what
    // was not found.
    EXPECT_EQ(write_plasma(connection, writes, &message), PlasmaResult::Absent);
    EXPECT_NE(message.find("plasmashell"), std::string::npos) << message;
    // With nothing to write the result is Done even on this bus, since no plasmashell is needed
    // for it.
    EXPECT_EQ(write_plasma(connection, {}, &message), PlasmaResult::Done);
    // The connection is released before the daemon is stopped, so it does not outlive its bus.
    g_object_unref(connection);
    g_test_dbus_down(bus);
    g_object_unref(bus);
}

}  // namespace
