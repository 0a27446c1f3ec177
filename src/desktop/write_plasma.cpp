/*
 * Translates a list of settings into a JavaScript program and has plasmashell run it over D-Bus.
 * Values enter the script only as integers or as escaped string literals, so text cannot turn into
 * code. The script prints a fixed phrase when there are no desktops, and the caller compares the
 * reply with that same constant to tell "not ready" from "done". A list with nothing for Plasma
 * yields an empty script and no call.
 */
#include "write_plasma.h"
#include "glib_holders.h"

#include <cstdio>

const char kPlasmashellName[] = "org.kde.plasmashell";
const char kPlasmaNotReady[] = "no desktop yet";

namespace {

// Appends one UTF-16 unit as a backslash, a u and four hex digits; the mask keeps it to four.
void append_unit(std::string *out, unsigned unit)
{
    char escape[16];
    snprintf(escape, sizeof escape, "\\u%04x", unit & 0xffffu);
    *out += escape;
}

// The entries of one plugin's configuration group, in the order written.
struct PluginGroup {
    std::string plugin;
    std::vector<const DesktopWrite *> entries;
};

}  // namespace

bool js_string_literal(const std::string &text, std::string *literal)
{
    // The decoding below is only defined for valid UTF-8. With a length given, a zero byte inside
    // the text is refused too, so the walk covers all of it.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return false;
    std::string out = "'";
    for (const char *p = text.c_str(); p < text.c_str() + text.size();
         p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (c == '\'' || c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else if (c > 0xffff) {  // JavaScript strings count UTF-16 units
            // Characters past U+FFFF need a surrogate pair: U+1F600 less 0x10000 is 0xf600, whose
            // upper bits 0x3d give d83d and lower bits 0x200 give de00.
            c -= 0x10000;
            append_unit(&out, 0xd800 + (c >> 10));
            append_unit(&out, 0xdc00 + (c & 0x3ff));
        } else {
            append_unit(&out, c);
        }
    }
    *literal = out + "'";
    return true;
}

// Sorts the writes into a plugin choice and groups of entries, then renders them as the body of a
// loop over all desktops. The groups point into writes, which must stay unchanged meanwhile.
bool plasma_script(const std::vector<DesktopWrite> &writes, std::string *script,
                   std::string *error)
{
    std::string plugin;
    std::vector<PluginGroup> groups;
    for (const auto &write : writes) {
        if (write.schema != "plasma")
            continue;
        // The last such write wins, and it goes to the top of the loop body wherever it stood in
        // the list.
        if (write.key == "wallpaperPlugin") {
            plugin = write.value.text;
            continue;
        }
        // The part before the first slash names the plugin and the rest the entry, so "a/b/c" is
        // entry "b/c" of "a". Keys without a slash are skipped.
        size_t slash = write.key.find('/');
        if (slash == std::string::npos)
            continue;
        std::string group = write.key.substr(0, slash);
        // Only a run of the same plugin shares a group; one that comes back later gets a new
        // group, so the writing order holds.
        if (groups.empty() || groups.back().plugin != group)
            groups.push_back({group, {}});
        groups.back().entries.push_back(&write);
    }
    script->clear();
    if (plugin.empty() && groups.empty())
        return true;

    auto literal = [error](const std::string &text, std::string *out) {
        if (js_string_literal(text, out))
            return true;
        *error = "Plasma cannot be given '" + text + "': it is not valid UTF-8";
        return false;
    };
    std::string body, quoted;
    if (!plugin.empty()) {
        if (!literal(plugin, &quoted))
            return false;
        body += "    d.wallpaperPlugin = " + quoted + ";\n";
    }
    for (const auto &group : groups) {
        if (!literal(group.plugin, &quoted))
            return false;
        // The group has to be selected before its entries, as writeConfig writes to the current
        // one.
        body += "    d.currentConfigGroup = ['Wallpaper', " + quoted + ", 'General'];\n";
        for (const DesktopWrite *write : group.entries) {
            std::string entry;
            if (!literal(write->key.substr(write->key.find('/') + 1), &entry))
                return false;
            // Integers go in bare, so that JavaScript sees a number; other types are passed as
            // their text.
            if (write->value.type == DesktopValue::Type::Int)
                quoted = std::to_string(write->value.number);
            else if (!literal(write->value.text, &quoted))
                return false;
            body += "    d.writeConfig(" + entry + ", " + quoted + ");\n";
        }
    }
    // desktops() holds one containment per screen and activity. plasmashell
    // takes its bus name before it has made them: then the script says so,
    // and nothing is written.
    *script = "var all = desktops();\n"
              "if (all.length == 0)\n"
              "    print('" + std::string(kPlasmaNotReady) + "');\n"
              "for (var i = 0; i < all.length; ++i) {\n"
              "    var d = all[i];\n" +
              body + "}\n";
    return true;
}

PlasmaResult write_plasma(GDBusConnection *bus, const std::vector<DesktopWrite> &writes,
                          std::string *error)
{
    std::string script;
    if (!plasma_script(writes, &script, error))
        return PlasmaResult::Refused;
    if (script.empty())
        return PlasmaResult::Done;
    GError *gerror = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(
        bus, kPlasmashellName, "/PlasmaShell", "org.kde.PlasmaShell", "evaluateScript",
        g_variant_new("(s)", script.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000,
        nullptr, &gerror);
    if (reply) {
        // The script's print() output.
        const char *said = nullptr;
        // The string is borrowed from the reply, so it has to be compared before the reply is
        // released.
        g_variant_get(reply, "(&s)", &said);
        bool ready = g_strcmp0(said, kPlasmaNotReady) != 0;
        g_variant_unref(reply);
        if (ready)
            return PlasmaResult::Done;
        *error = "Plasma has no desktop yet";
        return PlasmaResult::NotReady;
    }
    // Frees the error on every return below.
    GErrorPtr owner(gerror);
    if (g_error_matches(gerror, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(gerror, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        *error = "plasmashell is not on the session bus";
        return PlasmaResult::Absent;
    }
    // Removes the D-Bus error name that GLib puts before the message.
    g_dbus_error_strip_remote_error(gerror);
    // A script error comes with a backtrace on further lines.
    std::string message = gerror->message;
    // With no line break, find gives npos and the whole message stays.
    message = message.substr(0, message.find('\n'));
    *error = "Plasma refused the wallpaper: " + message;
    return PlasmaResult::Refused;
}
