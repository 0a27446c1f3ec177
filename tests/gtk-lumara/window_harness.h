#pragma once
// In-process window tests: the real UI file, the real handlers, the real
// gconftool-2 behind a private bus, and standard output read at the fd.

#include "test_support.h"
#include "config.h"
#include "lumara.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <libintl.h>
#include <vector>

// glibc caches translations; bumping this counter is its documented way of
// making a changed LANGUAGE count.
extern "C" int _nl_msg_cat_cntr;

namespace window_test {

// GLib remembers the first home directory it is asked for, so the private
// HOME has to be in place before the toolkit starts.
inline const bool home_in_place = (lumara_test::ProcessHome::path(), true);

#ifdef LUMARA_TEST_LOCALE_DIR
// As a user's session picks it: the user's locale (made for the tests; glibc
// 2.41 ignores LANGUAGE under C.UTF-8), and LANGUAGE naming the catalog. The
// catalogs are those compiled into the build tree.
inline void use_language(const std::string &language)
{
    std::string locale = lumara_test::user_locale(language);
    if (locale.empty())
        throw std::runtime_error("no locale made for " + language + " in \"" +
                                 lumara_test::test_locales() + "\"");
    setenv("LOCPATH", lumara_test::test_locales().c_str(), 1);
    setenv("LANGUAGE", language.c_str(), 1);
    if (!setlocale(LC_ALL, locale.c_str()))
        throw std::runtime_error("glibc cannot use the locale " + locale + " made in \"" +
                                 lumara_test::test_locales() + "\"");
    bindtextdomain(GETTEXT_PACKAGE, LUMARA_TEST_LOCALE_DIR);
    bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
    textdomain(GETTEXT_PACKAGE);
    ++_nl_msg_cat_cntr;
}
#endif

inline void pump()
{
    while (gtk_events_pending())
        gtk_main_iteration();
}

// The refresh runs its download script as a child and ends from the main
// loop: true once no refresh runs or waits to run; false after timeout_s.
inline bool finish_refresh(AppState *app, double timeout_s = 100)
{
    return lumara_test::wait_until(
        [&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return app->refresh_pid == 0 && !app->refresh_again;
        },
        timeout_s);
}

// The window as the program builds it, with a record we control.
struct Window {
    AppState app{};
    GtkBuilder *builder = nullptr;
    bool destroyed = false;

    explicit Window(gint32 image_type = 1, gint32 projection = 1)
    {
        builder = gtk_builder_new();
        GError *error = nullptr;
        if (!gtk_builder_add_from_file(builder, lumara_ui_file(), &error)) {
            ADD_FAILURE() << "UI file: " << error->message;
            g_error_free(error);
            return;
        }
        bind_widgets(&app, builder);
        gtk_builder_connect_signals(builder, &app);
        g_signal_connect(app.main_window, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer flag) {
                             *static_cast<bool *>(flag) = true;
                         }), &destroyed);
        app.image_type = image_type;
        app.projection = projection;
    }

    ~Window()
    {
        if (app.main_window && !destroyed)
            gtk_widget_destroy(app.main_window);
        pump();
        // Timers that still point at this record must not outlive it.
        while (GSource *s = g_main_context_find_source_by_user_data(nullptr, &app))
            g_source_destroy(s);
        g_object_unref(builder);
    }

    Window(const Window &) = delete;
    Window &operator=(const Window &) = delete;

    GtkWidget *widget(const char *id) { return GTK_WIDGET(gtk_builder_get_object(builder, id)); }

    void show()
    {
        gtk_widget_show(app.main_window);
        pump();
    }
};

// Main-loop sources carrying the record, removed as they are counted; each
// entry is the source's ready time (monotonic microseconds).
inline std::vector<gint64> take_timers(AppState *app)
{
    std::vector<gint64> ready;
    while (GSource *s = g_main_context_find_source_by_user_data(nullptr, app)) {
        ready.push_back(g_source_get_ready_time(s));
        g_source_destroy(s);
    }
    return ready;
}

// Whatever reaches file descriptor 1 while this lives. stdio's buffer is
// left alone, so text printed without a flush shows up only after flush().
class StdoutCapture {
public:
    StdoutCapture() : dir_("lumara-stdout")
    {
        fflush(stdout);
        path_ = dir_.path + "/out";
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        saved_ = dup(1);
        dup2(fd, 1);
        close(fd);
    }
    ~StdoutCapture()
    {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    std::string text() const { return lumara_test::read_file(path_); }
    void flush() { fflush(stdout); }

private:
    lumara_test::TempDir dir_;
    std::string path_;
    int saved_ = -1;
};

using lumara_test::gconf_store;

// What the window writes to the background keys while this lives. In GConf's
// store, a recorder named gconftool-2 goes first on PATH: it writes down each
// call's arguments and hands the call on to the real tool, so the desktop keys
// still change for real and the tests can also see writes that repeat a
// value. In the GSettings store the program runs no tool; the recorder hears
// the store's change notices instead, which a write of the value a key
// already holds does not give. Keys go by their names ("picture_options").
class GconfRecorder {
public:
    GconfRecorder() : dir_("lumara-gconf-recorder")
    {
        if (!gconf_store()) {
            listen_to_gsettings();
            return;
        }
        char *real = g_find_program_in_path("gconftool-2");
        if (!real)
            throw std::runtime_error("gconftool-2 is not installed");
        log_ = dir_.path + "/calls.log";
        lumara_test::write_file(dir_.path + "/gconftool-2",
                          "#!/bin/sh\n"
                          "for arg in \"$@\"; do printf '%s\\037' \"$arg\"; done >> " +
                              lumara_test::shell_quote(log_) +
                              "\n"
                              "printf '\\n' >> " +
                              lumara_test::shell_quote(log_) +
                              "\n"
                              "exec " +
                              lumara_test::shell_quote(real) + " \"$@\"\n");
        g_free(real);
        g_chmod((dir_.path + "/gconftool-2").c_str(), 0755);
        const char *path = getenv("PATH");
        old_path_ = path ? path : "/usr/bin:/bin";
        setenv("PATH", (dir_.path + ":" + old_path_).c_str(), 1);
    }
    ~GconfRecorder()
    {
        if (settings_)
            g_object_unref(settings_);
        if (!old_path_.empty())
            setenv("PATH", old_path_.c_str(), 1);
    }
    GconfRecorder(const GconfRecorder &) = delete;
    GconfRecorder &operator=(const GconfRecorder &) = delete;

    // Each call's arguments in GConf's store; in the GSettings store each
    // change heard, of any type, as {"changed", name, printed value}: either
    // way, empty only when the program changed nothing.
    std::vector<std::vector<std::string>> calls() const
    {
        std::vector<std::vector<std::string>> result;
        if (!gconf_store()) {
            pump();
            return changes_;
        }
        std::string text = lumara_test::read_file(log_);
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::vector<std::string> args;
            std::string line = text.substr(start, nl - start);
            size_t a = 0;
            for (size_t sep; (sep = line.find('\037', a)) != std::string::npos; a = sep + 1)
                args.push_back(line.substr(a, sep - a));
            result.push_back(args);
        }
        return result;
    }

    // "name=value" for every string write, in order.
    std::vector<std::string> writes() const
    {
        if (!gconf_store()) {
            pump();
            return heard_;
        }
        std::vector<std::string> result;
        for (auto &args : calls())
            if (args.size() == 5 && args[0] == "--type" && args[1] == "string" &&
                args[2] == "--set")
                result.push_back(lumara_test::key_name_of_gconf_path(args[3]) + "=" + args[4]);
        return result;
    }

private:
    void listen_to_gsettings()
    {
        GSettingsSchemaSource *source = g_settings_schema_source_get_default();
        GSettingsSchema *schema =
            source ? g_settings_schema_source_lookup(source, lumara_test::kBackgroundSchema, TRUE)
                   : nullptr;
        if (!schema)
            throw std::runtime_error(std::string("the GSettings schema ") +
                                     lumara_test::kBackgroundSchema + " is missing");
        settings_ = g_settings_new_full(schema, nullptr, nullptr);
        g_signal_connect(settings_, "changed", G_CALLBACK(+[](GSettings *s, const char *key,
                                                              gpointer self) {
                             static_cast<GconfRecorder *>(self)->heard(s, key);
                         }), this);
        // Values are only announced for keys that have been read once with a handler connected.
        gchar **keys = g_settings_schema_list_keys(schema);
        for (gchar **key = keys; *key; ++key)
            g_variant_unref(g_settings_get_value(settings_, *key));
        g_strfreev(keys);
        g_settings_schema_unref(schema);
    }

    void heard(GSettings *settings, const char *key)
    {
        std::string name = lumara_test::key_name_of_gsettings_key(key);
        GVariant *value = g_settings_get_user_value(settings, key);
        if (!value) {
            changes_.push_back({"changed", name, "(reset)"});
            return;
        }
        gchar *printed = g_variant_print(value, FALSE);
        changes_.push_back({"changed", name, printed});
        g_free(printed);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
            heard_.push_back(name + "=" + g_variant_get_string(value, nullptr));
        g_variant_unref(value);
    }

    lumara_test::TempDir dir_;
    std::string log_;
    std::string old_path_;
    GSettings *settings_ = nullptr;
    std::vector<std::string> heard_;
    std::vector<std::vector<std::string>> changes_;
};

inline GdkColor colour_of(GtkColorButton *button)
{
    GdkColor c;
    gtk_color_button_get_color(button, &c);
    return c;
}

inline std::string colour_text(const GdkColor &c)
{
    char *s = gdk_color_to_string(&c);
    std::string r(s);
    g_free(s);
    return r;
}

inline std::string home_file(const char *suffix) { return lumara_test::ProcessHome::path() + suffix; }

// The image shows exactly this file: loaded from it, with its pixels.
inline testing::AssertionResult shows_file(GtkImage *image, const std::string &path)
{
    if (gtk_image_get_storage_type(image) != GTK_IMAGE_PIXBUF)
        return testing::AssertionFailure()
               << "no picture loaded (storage type " << gtk_image_get_storage_type(image)
               << "), expected " << path;
    char *file = nullptr;
    g_object_get(image, "file", &file, nullptr);
    std::string loaded = file ? file : "";
    g_free(file);
    if (loaded != path)
        return testing::AssertionFailure() << "shows " << loaded << ", expected " << path;

    GError *error = nullptr;
    GdkPixbuf *expected = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (!expected) {
        testing::AssertionResult r = testing::AssertionFailure()
                                     << "cannot load " << path << ": " << error->message;
        g_error_free(error);
        return r;
    }
    GdkPixbuf *shown = gtk_image_get_pixbuf(image);
    int w = gdk_pixbuf_get_width(expected), h = gdk_pixbuf_get_height(expected);
    int n = gdk_pixbuf_get_n_channels(expected);
    bool same = gdk_pixbuf_get_width(shown) == w && gdk_pixbuf_get_height(shown) == h &&
                gdk_pixbuf_get_n_channels(shown) == n;
    for (int y = 0; same && y < h; y++)
        same = memcmp(gdk_pixbuf_get_pixels(shown) + y * gdk_pixbuf_get_rowstride(shown),
                      gdk_pixbuf_get_pixels(expected) + y * gdk_pixbuf_get_rowstride(expected),
                      (size_t)w * n) == 0;
    g_object_unref(expected);
    if (!same)
        return testing::AssertionFailure() << "pixels differ from " << path;
    return testing::AssertionSuccess();
}

inline bool shows_broken_image(GtkImage *image)
{
    if (gtk_image_get_storage_type(image) != GTK_IMAGE_STOCK)
        return false;
    gchar *stock = nullptr;
    gtk_image_get_stock(image, &stock, nullptr);
    return stock && std::string(stock) == GTK_STOCK_MISSING_IMAGE;
}

// Runs the current test again in a private mount namespace, where it may
// mount a small file system over the user's folders; true in the outer run,
// which has then checked the inner one's verdict.
inline bool checked_in_own_mount_namespace()
{
    if (getenv("LUMARA_TEST_FULL_DISK"))
        return false;
    char *self = g_file_read_link("/proc/self/exe", nullptr);
    EXPECT_NE(self, nullptr);
    if (!self)
        return true;
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    lumara_test::RunResult r = lumara_test::run({"unshare", "--mount", "--propagation", "private", self,
                                     "--gtest_filter=" + filter},
                                    {{"LUMARA_TEST_FULL_DISK", "1"}}, 60);
    g_free(self);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
    return true;
}

}  // namespace window_test
