#include "background_store_gconf.h"
#include "glib_holders.h"
#include "shell.h"

#include <gconf/gconf-client.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <cstring>

#define GCONF_GET "gconftool-2 --get " LUMARA_GCONF_BACKGROUND_PREFIX
#define GCONF_SET_STRING "gconftool-2 --type string --set " LUMARA_GCONF_BACKGROUND_PREFIX
#define GCONF_SET_BOOL "gconftool-2 --type bool --set " LUMARA_GCONF_BACKGROUND_PREFIX

namespace {

void say(const std::string &text)
{
    fprintf(stderr, "%s: %s\n", key_store_program_name(), text.c_str());
}

}  // namespace

// --- One key, through the tool ---------------------------------------------

// The answer goes through a file in the settings folder because the shell is
// the only channel we talk to the tool through. The tool prints the value
// and a newline, or nothing at all for an unset key or a failure.
std::optional<std::string> gconf_read_key(BackgroundKey key)
{
    GStr query_file(g_strconcat(g_get_home_dir(), "/" LUMARA_GCONF_QUERY_FILE, nullptr));
    GStr quoted(g_shell_quote(query_file.get()));
    // An unset key is the usual case on a fresh desktop, not worth the
    // tool's line on the terminal.
    GStr command(g_strconcat(GCONF_GET, gconf_key_name(key), " > ", quoted.get(), " 2>/dev/null",
                             nullptr));
    run_shell(command.get());

    GStatBuf st;
    if (g_lstat(query_file.get(), &st) != 0)
        return std::nullopt;
    char *text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(query_file.get(), &text, &length, nullptr))
        return std::nullopt;
    GStr owner(text);
    if (length == 0)
        return std::nullopt;
    std::string value(text, length);
    if (value.back() == '\n')
        value.pop_back();
    return value;
}

namespace {

// Only letters, digits and the dashes of the words: nothing the shell reads.
bool plain_word(const char *value)
{
    if (!*value)
        return false;
    for (const char *c = value; *c; ++c) {
        if (!g_ascii_isalnum(*c) && *c != '-' && *c != '_')
            return false;
    }
    return true;
}

// Nothing that double quotes leave to the shell: no quote, backslash,
// dollar or backquote.
bool inert_in_double_quotes(const char *value)
{
    return !strpbrk(value, "\"\\$`");
}

// The value as one word on the tool's command line: the style and shading
// words need no quoting, a colour ("#" and hex digits) plain double quotes
// to keep the "#" from starting a comment, and a path the shell's quoting.
// Anything else a caller hands over, which those forms would let the shell
// read, gets the shell's quoting too.
GStr set_command(BackgroundKey key, const char *value)
{
    GStr word;
    bool colour = key == BackgroundKey::PrimaryColor || key == BackgroundKey::SecondaryColor;
    if (colour && inert_in_double_quotes(value))
        word = GStr(g_strconcat("\"", value, "\"", nullptr));
    else if (!colour && key != BackgroundKey::PictureFilename && plain_word(value))
        word = GStr(g_strdup(value));
    else
        word = GStr(g_shell_quote(value));
    return GStr(g_strconcat(key_is_boolean(key) ? GCONF_SET_BOOL : GCONF_SET_STRING,
                            gconf_key_name(key), " ", word.get(), nullptr));
}

}  // namespace

bool gconf_write_key(BackgroundKey key, const std::string &value, WriteOutput output)
{
    // As the GSettings store takes a boolean.
    if (key_is_boolean(key) && value != "true" && value != "false")
        return false;
    GStr command = set_command(key, value.c_str());
    switch (output) {
    case WriteOutput::Quiet:
        return run_shell_quietly(command.get(), nullptr);
    case WriteOutput::Echoed:
        // Not flushed on purpose: the echo joins standard output with the
        // next flushed message, the order that readers of gtk-lumara's
        // output expect.
        printf("%s", command.get());
        break;
    case WriteOutput::Shown:
        break;
    }
    return run_shell(command.get());
}

// --- All keys, and their changes, through the client -----------------------

namespace {

// One client for the process: GConf hands out the same one anyway, and
// its notifications need it to stay.
GConfClient *gconf_client()
{
    static GConfClient *const client = gconf_client_get_default();
    return client;
}

struct GconfWatch {
    void (*changed)(void *data);
    void *data;
};

void on_gconf_changed(GConfClient *, guint, GConfEntry *, gpointer data)
{
    auto *watch = static_cast<GconfWatch *>(data);
    watch->changed(watch->data);
}

}  // namespace

bool gconf_read_values(BackgroundValues *values)
{
    for (BackgroundKey key : kAllBackgroundKeys) {
        GStr path(g_strconcat(LUMARA_GCONF_BACKGROUND_PREFIX, gconf_key_name(key), nullptr));
        GError *error = nullptr;
        GConfValue *value = gconf_client_get_without_default(gconf_client(), path.get(), &error);
        if (error) {
            GErrorPtr owner(error);
            say(std::string("cannot read ") + path.get() + ": " + error->message);
            if (value)
                gconf_value_free(value);
            return false;
        }
        if (!value)
            continue;
        if (value->type == GCONF_VALUE_STRING)
            (*values)[key] = gconf_value_get_string(value);
        else if (value->type == GCONF_VALUE_BOOL)
            (*values)[key] = gconf_value_get_bool(value) ? "true" : "false";
        gconf_value_free(value);
    }
    return true;
}

bool gconf_watch_keys(void (*changed)(void *data), void *data)
{
    GError *error = nullptr;
    gconf_client_add_dir(gconf_client(), LUMARA_GCONF_BACKGROUND_DIR,
                         GCONF_CLIENT_PRELOAD_ONELEVEL, &error);
    if (!error)
        gconf_client_notify_add(gconf_client(), LUMARA_GCONF_BACKGROUND_DIR, on_gconf_changed,
                                new GconfWatch{changed, data}, nullptr, &error);
    if (!error)
        return true;
    GErrorPtr owner(error);
    say(std::string("cannot watch " LUMARA_GCONF_BACKGROUND_DIR ": ") + error->message);
    return false;
}
