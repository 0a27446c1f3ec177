/*
 * Keeps the background keys in one GSettings object per process and, at first use, fills an empty
 * store from the XML file GConf left in the home folder. The first call to settings() opens the
 * object and runs the import before any caller sees it. The import reads the file within a size
 * limit, parses it with GMarkup callbacks that share one GconfParse, and writes what it found as a
 * single batch. Later reads, writes and watches work on the kept object. Without the schema that
 * object is null, which each public function that uses it has to allow for.
 */
#include "background_store_gsettings.h"
#include "glib_holders.h"

#include <gio/gio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// --- GConf's folder file -------------------------------------------------

namespace {

// What the callbacks hand on to each other while one file is parsed. The depth counts open
// elements: on_start raises it before looking at it and on_end lowers it last, so both see the
// same number for the same element.
struct GconfParse {
    GconfHomeValues *values = nullptr;
    int depth = 0;
    bool had_root = false;
    int key = -1;          // the entry being read, -1 when not one of ours
    bool in_string = false;
    std::string text;
};

// The result doubles as the index into GconfHomeValues::values, with -1 for a name that is none of
// our keys.
int key_by_gconf_name(const char *name)
{
    for (BackgroundKey key : kAllBackgroundKeys) {
        if (strcmp(name, gconf_key_name(key)) == 0)
            return static_cast<int>(key);
    }
    return -1;
}

// GMarkup passes names and values as parallel arrays, each ended by a null. The returned pointer
// belongs to the parser and lasts only for the callback, so whatever is kept must be copied.
const char *attribute(const char **names, const char **values, const char *wanted)
{
    for (int i = 0; names[i]; ++i) {
        if (strcmp(names[i], wanted) == 0)
            return values[i];
    }
    return nullptr;
}

// An error set inside a callback makes GMarkup stop, and the parse call then returns false with
// this error.
void fail(GError **error, const char *what)
{
    g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, "%s", what);
}

// XML allows no C0 control but tab and the line ends, not even as a
// character reference; GMarkup lets &#1; through, and a NUL would cut a
// value short on its way to GSettings.
bool holds_control(const char *text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return true;
    }
    return false;
}

const char kControlRefused[] = "a control character that XML does not allow";

// Depth 1 is <gconf>, 2 its <entry> elements, 3 an entry's value.
void on_start(GMarkupParseContext *, const char *element, const char **names,
              const char **values, gpointer data, GError **error)
{
    auto *parse = static_cast<GconfParse *>(data);
    ++parse->depth;
    // Done before the depth is looked at, so a bad attribute refuses the whole file even on an
    // element that would otherwise be skipped.
    for (int i = 0; values[i]; ++i) {
        if (holds_control(values[i], strlen(values[i]))) {
            fail(error, kControlRefused);
            return;
        }
    }
    // The depth falls back to 0 when the root closes, so another top-level element arrives here at
    // depth 1 with had_root already set.
    if (parse->depth == 1) {
        if (parse->had_root)
            fail(error, "a second root element");
        else if (strcmp(element, "gconf") != 0)
            fail(error, "not a GConf file");
        parse->had_root = true;
        return;
    }
    if (parse->depth == 2) {
        parse->key = -1;
        if (strcmp(element, "entry") != 0)
            return;
        const char *name = attribute(names, values, "name");
        const char *type = attribute(names, values, "type");
        int key = name ? key_by_gconf_name(name) : -1;
        if (key < 0 || !type)
            return;
        // The two types finish at different places. A boolean has its value in an attribute and is
        // stored at once. A string entry only notes its key here, and its text follows in a
        // <stringvalue> child at depth 3. An entry whose type does not suit the key leaves key at
        // -1, so its children are ignored.
        bool boolean = key_is_boolean(static_cast<BackgroundKey>(key));
        if (boolean && strcmp(type, "bool") == 0) {
            const char *value = attribute(names, values, "value");
            if (value && (strcmp(value, "true") == 0 || strcmp(value, "false") == 0))
                parse->values->values[key] = value;
        } else if (!boolean && strcmp(type, "string") == 0) {
            parse->key = key;
        }
        return;
    }
    if (parse->depth == 3 && parse->key >= 0 && strcmp(element, "stringvalue") == 0) {
        parse->in_string = true;
        parse->text.clear();
    }
}

void on_end(GMarkupParseContext *, const char *, gpointer data, GError **)
{
    auto *parse = static_cast<GconfParse *>(data);
    // Stored at the end tag because GMarkup may deliver the text in several pieces. An empty
    // <stringvalue> stores an empty string, which counts as a value and not as unset. If a key
    // occurs twice, the later one wins.
    if (parse->depth == 3 && parse->in_string) {
        parse->values->values[parse->key] = parse->text;
        parse->in_string = false;
    }
    if (parse->depth == 2)
        parse->key = -1;
    --parse->depth;
}

void on_text(GMarkupParseContext *, const char *text, gsize length, gpointer data, GError **error)
{
    auto *parse = static_cast<GconfParse *>(data);
    if (holds_control(text, length)) {
        fail(error, kControlRefused);
        return;
    }
    if (parse->in_string)
        parse->text.append(text, length);
}

}  // namespace

bool parse_gconf_home_file(const char *text, long length, GconfHomeValues *values,
                           std::string *error)
{
    // Before GMarkup, which stops reading a value at a NUL.
    if (holds_control(text, static_cast<size_t>(length))) {
        *error = memchr(text, 0, static_cast<size_t>(length)) ? "a NUL byte, which XML does not allow"
                                                              : kControlRefused;
        return false;
    }
    // Filled apart from the caller's struct, so a file that fails halfway leaves *values as it
    // was.
    GconfHomeValues found;
    GconfParse parse;
    parse.values = &found;
    const GMarkupParser parser = {on_start, on_end, on_text, nullptr, nullptr};
    GMarkupParseContext *context = g_markup_parse_context_new(&parser, GMarkupParseFlags(0),
                                                              &parse, nullptr);
    GError *gerror = nullptr;
    // The second call is what notices an empty document or elements still open at the end. It runs
    // only after the first succeeded, so gerror is set at most once.
    bool ok = g_markup_parse_context_parse(context, text, length, &gerror) &&
              g_markup_parse_context_end_parse(context, &gerror);
    g_markup_parse_context_free(context);
    if (!ok) {
        GErrorPtr owner(gerror);
        *error = gerror->message;
        return false;
    }
    *values = found;
    return true;
}

bool read_gconf_home_file(const std::string &path, GconfHomeValues *values, std::string *error)
{
    error->clear();
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. O_NOFOLLOW
    // covers only the last part of the path; links among the folders above it are still followed.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A missing file or folder leaves *error empty, and import_from_gconf() stays silent on
        // that.
        if (errno != ENOENT)
            *error = "cannot open " + path + ": " + g_strerror(errno);
        return false;
    }
    struct stat st;
    // Asked of the open descriptor and not of the path, so the file that is checked is the file
    // that is read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *error = path + " is not a regular file";
        return false;
    }
    if (st.st_size > kGconfHomeFileLimit) {
        close(fd);
        *error = path + " is larger than GConf ever writes it";
        return false;
    }
    // The size may grow while reading: read one byte past the limit to see.
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = "cannot read " + path + ": " + g_strerror(errno);
            close(fd);
            return false;
        }
        if (got == 0)
            break;
        text.append(buffer, got);
        // The limit is 1048576 bytes: a file of exactly that size passes, one byte more is
        // refused. Checking after each read bounds the memory to the limit plus one buffer.
        if ((long)text.size() > kGconfHomeFileLimit) {
            close(fd);
            *error = path + " is larger than GConf ever writes it";
            return false;
        }
    }
    close(fd);
    if (!parse_gconf_home_file(text.data(), (long)text.size(), values, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

std::string gconf_home_file()
{
    // "%gconf.xml" is the literal file name; g_build_filename joins its parts and formats nothing.
    GStr path(g_build_filename(g_get_home_dir(), ".gconf", "desktop", "gnome", "background",
                               "%gconf.xml", nullptr));
    return path.get();
}

// --- The GSettings store -------------------------------------------------

namespace {

// GSettings returns null when only the schema default applies, which becomes nullopt. A key set to
// the empty string comes back as an empty string instead, so callers can tell the two apart. The
// variant is ours to release once the text is copied.
std::optional<std::string> user_value(GSettings *settings, BackgroundKey key)
{
    GVariant *value = g_settings_get_user_value(settings, gsettings_key_name(key));
    if (!value)
        return std::nullopt;
    std::string text;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        text = g_variant_get_boolean(value) ? "true" : "false";
    else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
}

// False when the key is not writable, or when a boolean is given as anything but the exact words:
// "TRUE" or "1" is refused and nothing is written.
bool set_value(GSettings *settings, BackgroundKey key, const std::string &value)
{
    const char *name = gsettings_key_name(key);
    if (!key_is_boolean(key))
        return g_settings_set_string(settings, name, value.c_str());
    if (value != "true" && value != "false")
        return false;
    return g_settings_set_boolean(settings, name, value == "true");
}

bool store_is_empty(GSettings *settings)
{
    for (BackgroundKey key : kAllBackgroundKeys) {
        if (user_value(settings, key))
            return false;
    }
    return true;
}

// A marker that is set, even to false by hand, means the question was
// settled; only a never-written marker lets GConf's values in.
void import_from_gconf(GSettings *settings, GSettingsSchema *schema)
{
    GVariant *marker = g_settings_get_user_value(settings, LUMARA_GSETTINGS_IMPORTED_KEY);
    if (marker) {
        g_variant_unref(marker);
        return;
    }
    if (!store_is_empty(settings))
        return;
    std::string file = gconf_home_file(), error;
    GconfHomeValues found;
    if (!read_gconf_home_file(file, &found, &error)) {
        // Told once per process; the next start tries again, in case the
        // file is repaired.
        if (!error.empty())
            fprintf(stderr, "%s: not taking over GConf's background: %s\n", key_store_program_name(),
                    error.c_str());
        return;
    }
    // One change for watchers, not seven: a batch on an object of its own,
    // since delaying cannot be undone and the kept object must write at once.
    GSettings *batch = g_settings_new_full(schema, nullptr, nullptr);
    // From here on, writes to this object are held back until g_settings_apply().
    g_settings_delay(batch);
    for (BackgroundKey key : kAllBackgroundKeys) {
        const auto &value = found.values[static_cast<int>(key)];
        if (value)
            set_value(batch, key, *value);
    }
    // In the same batch as the values, so marker and values are applied together. It is set even
    // when the file held none of our keys, which ends the question for later starts too.
    g_settings_set_boolean(batch, LUMARA_GSETTINGS_IMPORTED_KEY, TRUE);
    g_settings_apply(batch);
    g_object_unref(batch);
    // Writes may still be on their way when the calls return; this waits for them, so a program
    // that ends soon afterwards does not lose the import.
    g_settings_sync();
}

// The schema is looked up first because creating a GSettings object for a missing schema aborts
// the program.
GSettings *open_settings()
{
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    GSettingsSchema *schema =
        source ? g_settings_schema_source_lookup(source, LUMARA_GSETTINGS_SCHEMA_ID, TRUE)
               : nullptr;
    if (!schema) {
        fprintf(stderr, "%s: the GSettings schema " LUMARA_GSETTINGS_SCHEMA_ID
                " is not installed; the background settings cannot be read or changed\n",
                key_store_program_name());
        return nullptr;
    }
    GSettings *settings = g_settings_new_full(schema, nullptr, nullptr);
    import_from_gconf(settings, schema);
    // The GSettings object holds its own reference to the schema, so ours can go.
    g_settings_schema_unref(schema);
    return settings;
}

// Opened once and kept for the life of the process, so that changes are
// heard and writes reach dconf before it ends.
GSettings *settings()
{
    // A null result is kept as well: a missing schema is not looked up again in this process.
    static GSettings *const opened = open_settings();
    return opened;
}

// Allocated for each gsettings_watch_keys() call and owned by the signal connection, which deletes
// it through free_watch() when the handler goes away.
struct Watch {
    void (*changed)(void *data);
    void *data;
};

void on_changed(GSettings *, const char *name, gpointer data)
{
    // The signal is connected without a key name and so fires for the import marker too; the loop
    // lets only the background keys through.
    for (BackgroundKey key : kAllBackgroundKeys) {
        if (strcmp(name, gsettings_key_name(key)) == 0) {
            auto *watch = static_cast<Watch *>(data);
            watch->changed(watch->data);
            return;
        }
    }
}

void free_watch(gpointer data, GClosure *)
{
    delete static_cast<Watch *>(data);
}

}  // namespace

std::optional<std::string> gsettings_read_key(BackgroundKey key)
{
    GSettings *store = settings();
    if (!store)
        return std::nullopt;
    return user_value(store, key);
}

bool gsettings_write_key(BackgroundKey key, const std::string &value)
{
    GSettings *store = settings();
    if (!store || !set_value(store, key, value))
        return false;
    // Waits for the write before the key is read back and the caller gets its answer.
    g_settings_sync();
    auto now = user_value(store, key);
    return now && *now == value;
}

bool gsettings_read_values(BackgroundValues *values)
{
    // Unset keys are assigned too, so nothing from an earlier call stays in *values.
    for (BackgroundKey key : kAllBackgroundKeys)
        (*values)[key] = gsettings_read_key(key);
    return true;
}

bool gsettings_watch_keys(void (*changed)(void *data), void *data)
{
    GSettings *store = settings();
    if (!store) {
        fprintf(stderr, "%s: cannot watch the background keys: the GSettings schema "
                LUMARA_GSETTINGS_SCHEMA_ID " is not installed\n", key_store_program_name());
        return false;
    }
    g_signal_connect_data(store, "changed", G_CALLBACK(on_changed), new Watch{changed, data},
                          free_watch, GConnectFlags(0));
    return true;
}
