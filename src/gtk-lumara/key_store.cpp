// gtk-lumara's background keys in whichever store this process uses
// (background_store.h): the one place that knows which it is. GConf is
// reached through gconftool-2 command lines run by the shell, GSettings in
// process; callers name a key and a value and never the store.
#include "lumara.h"
#include "background_store.h"
#include "gutil.h"

#include <glib/gstdio.h>

#include <cstdio>
#include <cstring>

#define GCONF_GET "gconftool-2 --get " LUMARA_GCONF_BACKGROUND_PREFIX
#define GCONF_SET_STRING "gconftool-2 --type string --set " LUMARA_GCONF_BACKGROUND_PREFIX

static bool in_gconf(void)
{
    return background_key_store() == KeyStore::Gconf;
}

// The tool's first output line for one key, or nothing when the query left
// no readable answer. The answer goes through a file in our own directory
// because the shell is the only channel we talk to the tool through.
static char *query_gconf_key(BackgroundKey key)
{
    GStr query_file = home_path(LUMARA_QUERY_SUFFIX);
    GStr quoted(g_shell_quote(query_file.get()));
    // An unset key is the usual case on a fresh desktop, not worth the
    // tool's line on the terminal.
    GStr command(g_strconcat(GCONF_GET, gconf_key_name(key), " > ", quoted.get(), " 2>/dev/null",
                             nullptr));
    run_shell(command.get());

    GStatBuf st;
    if (g_lstat(query_file.get(), &st) != 0)
        return nullptr;
    char *text = nullptr;
    if (!g_file_get_contents(query_file.get(), &text, nullptr, nullptr))
        return nullptr;
    if (char *newline = strchr(text, '\n'))
        *newline = '\0';
    return text;
}

char *read_background_key(BackgroundKey key)
{
    if (in_gconf())
        return query_gconf_key(key);
    std::optional<std::string> value = gsettings_read_key(key);
    if (!value)
        return nullptr;
    return g_strdup(value->substr(0, value->find('\n')).c_str());
}

// The value as one word on the tool's command line: the style and shading
// words need no quoting, a colour ("#" and hex digits) plain double quotes
// to keep the "#" from starting a comment, and a path the shell's quoting.
static GStr gconf_set_command(BackgroundKey key, const char *value)
{
    GStr word;
    switch (key) {
    case BackgroundKey::PrimaryColor:
    case BackgroundKey::SecondaryColor:
        word = GStr(g_strconcat("\"", value, "\"", nullptr));
        break;
    case BackgroundKey::PictureFilename:
        word = GStr(g_shell_quote(value));
        break;
    default:
        word = GStr(g_strdup(value));
        break;
    }
    return GStr(g_strconcat(GCONF_SET_STRING, gconf_key_name(key), " ", word.get(), nullptr));
}

void write_background_key(BackgroundKey key, const char *value, gboolean trace)
{
    if (!in_gconf()) {
        gsettings_write_key(key, value);
        return;
    }
    GStr command = gconf_set_command(key, value);
    // Not flushed on purpose: the trace joins standard output with the next
    // flushed message, the order that existing readers of our output expect.
    if (trace)
        printf("%s", command.get());
    run_shell(command.get());
}

char *read_picture_key(void)
{
    if (!in_gconf()) {
        std::optional<std::string> value = gsettings_read_key(BackgroundKey::PictureFilename);
        return value && !value->empty() ? g_strdup(value->c_str()) : nullptr;
    }
    char *out = nullptr;
    GStr command(g_strconcat(GCONF_GET, gconf_key_name(BackgroundKey::PictureFilename), nullptr));
    if (!run_shell_quietly(command.get(), &out)) {
        g_free(out);
        return nullptr;
    }
    if (char *newline = strchr(out, '\n'))
        *newline = '\0';
    if (*out == '\0') {
        g_free(out);
        return nullptr;
    }
    return out;
}

// Really set means the desktop now reads back the new name: the tool's
// status alone would not show a value that a locked source overrides.
// Its own complaint stays off the terminal; the status line says it shorter.
gboolean set_picture_key(const char *picture)
{
    if (!in_gconf())
        return gsettings_write_key(BackgroundKey::PictureFilename, picture);
    GStr command = gconf_set_command(BackgroundKey::PictureFilename, picture);
    if (!run_shell_quietly(command.get(), nullptr))
        return FALSE;
    GStr now(read_picture_key());
    return now && strcmp(now.get(), picture) == 0;
}
