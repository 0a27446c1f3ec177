/*
 * Reads and writes the background keys by running gconftool-2 or dconf as a child process,
 * choosing the store anew on each call. The name functions turn an underscore name into a GConf
 * path, a schema key or a dconf path. Strings for dconf travel as GVariant text, quoted on the way
 * in and parsed on the way out. The HOME given to keep_keys_in_home decides which dconf store
 * later calls use.
 */
#include "key_store.h"

#include "processes.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>

namespace lumara_test {

namespace {

// Shared by the whole process and empty until keep_keys_in_home sets it; while empty, the dconf
// commands get no HOME override.
std::string keys_home;

Environment dconf_environment()
{
    Environment env;
    if (!keys_home.empty())
        env["HOME"] = keys_home;
    return env;
}

// Sinks the floating reference of a fresh GVariant, so a caller can pass g_variant_new_string
// straight in and owes no unref. The text carries its quotes: a.png comes back as 'a.png'.
std::string printed(GVariant *value)
{
    g_variant_ref_sink(value);
    char *text = g_variant_print(value, FALSE);
    std::string result = text;
    g_free(text);
    g_variant_unref(value);
    return result;
}

std::string without_newlines(std::string text)
{
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

}  // namespace

const char kBackgroundSchema[] = "org.orvanta.lumara.background";

std::string key_store()
{
    const char *store = getenv("LUMARA_KEY_STORE");
    if (store && *store)
        return store;
#ifdef LUMARA_HAVE_GCONF
    return "gconf";
#else
    return "gsettings";
#endif
}

bool gconf_store() { return key_store() == "gconf"; }

std::string gconf_key_path(const std::string &name) { return "/desktop/gnome/background/" + name; }

std::string gsettings_key(const std::string &name)
{
    std::string key = name;
    std::replace(key.begin(), key.end(), '_', '-');
    return key;
}

std::string dconf_key_path(const std::string &name)
{
    return "/org/orvanta/lumara/background/" + gsettings_key(name);
}

std::string key_name_of_gsettings_key(const std::string &key)
{
    std::string name = key;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

std::string key_name_of_gconf_path(const std::string &path)
{
    // An empty name gives the directory with its closing slash; a path outside it comes back
    // unchanged.
    const std::string dir = gconf_key_path("");
    return path.rfind(dir, 0) == 0 ? path.substr(dir.size()) : path;
}

void keep_keys_in_home(const std::string &home) { keys_home = home; }

Environment bus_environment_for_home(const std::string &home)
{
    if (gconf_store())
        return {};
    return {{"HOME", home}};
}

// dconf's tool, not the program's code: it reads and writes what dconf
// stores, and tells an unset key (no output) from one set to its default.
std::string background_key(const std::string &name)
{
    if (gconf_store()) {
        RunResult r = run({"gconftool-2", "--get", gconf_key_path(name)}, {}, 20);
        return r.status == 0 ? without_newlines(r.out) : "";
    }
    RunResult r = run({"dconf", "read", dconf_key_path(name)}, dconf_environment(), 20);
    std::string text = without_newlines(r.out);
    // dconf read succeeds with no output for an unset key, so the status alone does not tell.
    if (r.status != 0 || text.empty())
        return "";
    GVariant *value = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, nullptr);
    if (!value)
        return "";
    // The string belongs to value, so it is copied into result before the unref. Types other than
    // string and boolean read as "".
    std::string result = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                             ? g_variant_get_string(value, nullptr)
                         : g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)
                             ? (g_variant_get_boolean(value) ? "true" : "false")
                             : "";
    g_variant_unref(value);
    return result;
}

bool set_background_key(const std::string &name, const std::string &value)
{
    if (gconf_store())
        return run({"gconftool-2", "--type", "string", "--set", gconf_key_path(name), value}, {},
                   20).status == 0;
    return run({"dconf", "write", dconf_key_path(name),
                printed(g_variant_new_string(value.c_str()))},
               dconf_environment(), 20).status == 0;
}

bool set_background_bool_key(const std::string &name, bool value)
{
    const char *text = value ? "true" : "false";
    if (gconf_store())
        return run({"gconftool-2", "--type", "bool", "--set", gconf_key_path(name), text}, {},
                   20).status == 0;
    // true and false are already GVariant text, so they need no quoting.
    return run({"dconf", "write", dconf_key_path(name), text}, dconf_environment(), 20).status == 0;
}

}  // namespace lumara_test
