// The window in every language the program ships: keys that do not clash,
// tooltips on what acts, and a window that keeps its size whatever the
// status line says. Each language is read from its compiled catalog and the
// real UI file, the way the program loads them.
#include "window_harness.h"

#include <gdk/gdkkeysyms.h>

#include <clocale>
#include <fstream>
#include <libintl.h>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

using window_test::Window;
using window_test::use_language;

namespace {

// English, then every language listed for shipping.
std::vector<std::string> shipped_languages()
{
    std::vector<std::string> languages{"en"};
    std::ifstream linguas(std::string(LUMARA_TEST_SOURCE_DIR) + "/po/LINGUAS");
    for (std::string line; std::getline(linguas, line);)
        if (!line.empty() && line[0] != '#')
            languages.push_back(line);
    return languages;
}

void walk(GtkWidget *widget, std::vector<GtkWidget *> *out)
{
    out->push_back(widget);
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget *child, gpointer all) {
            walk(child, static_cast<std::vector<GtkWidget *> *>(all));
        }, out);
}

// What a mnemonic in a scope activates, keyed by its lower-case key; every
// label beyond the first for a key is a clash.
struct Keys {
    std::map<guint, std::string> owner;
    std::vector<std::string> clashes;
};

std::string label_of(GtkWidget *label) { return gtk_label_get_label(GTK_LABEL(label)); }

// A window or dialog is one scope; each menu is a scope of its own, where
// the keys work without Alt.
void keys_of(GtkWidget *top, std::map<std::string, Keys> *scopes, const std::string &scope)
{
    std::vector<GtkWidget *> all;
    walk(top, &all);
    Keys &keys = (*scopes)[scope];
    for (GtkWidget *w : all) {
        if (GTK_IS_MENU_ITEM(w))
            if (GtkWidget *menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)))
                keys_of(menu, scopes, scope + " > " + label_of(gtk_bin_get_child(GTK_BIN(w))));
        if (!GTK_IS_LABEL(w))
            continue;
        guint key = gtk_label_get_mnemonic_keyval(GTK_LABEL(w));
        if (key == GDK_VoidSymbol)
            continue;
        key = gdk_keyval_to_lower(key);
        auto [at, fresh] = keys.owner.emplace(key, label_of(w));
        if (!fresh)
            keys.clashes.push_back("\"" + label_of(w) + "\" and \"" + at->second + "\"");
    }
}

guint key_of(GtkWidget *button)
{
    std::vector<GtkWidget *> all;
    walk(button, &all);
    for (GtkWidget *w : all)
        if (GTK_IS_LABEL(w) && gtk_label_get_mnemonic_keyval(GTK_LABEL(w)) != GDK_VoidSymbol)
            return gdk_keyval_to_lower(gtk_label_get_mnemonic_keyval(GTK_LABEL(w)));
    return GDK_VoidSymbol;
}

// Everything the user can act on: buttons of every kind, lists, and menu
// entries that do something (rather than open a menu).
bool acts(GObject *o)
{
    if (GTK_IS_MENU_ITEM(o))
        return !gtk_menu_item_get_submenu(GTK_MENU_ITEM(o));
    return GTK_IS_BUTTON(o) || GTK_IS_COMBO_BOX(o);
}

std::map<std::string, std::string> tooltips(Window &w)
{
    std::map<std::string, std::string> by_id;
    GSList *objects = gtk_builder_get_objects(w.builder);
    for (GSList *l = objects; l; l = l->next) {
        GObject *o = G_OBJECT(l->data);
        if (!acts(o))
            continue;
        gchar *tip = gtk_widget_get_tooltip_text(GTK_WIDGET(o));
        by_id[gtk_buildable_get_name(GTK_BUILDABLE(o))] = tip ? tip : "";
        g_free(tip);
    }
    g_slist_free(objects);
    return by_id;
}

class EveryLanguage : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        lumara_test::ProcessHome::reset();
        ASSERT_TRUE(make_dir(LUMARA_CONF_SUFFIX));
        ASSERT_TRUE(make_dir(LUMARA_STORE_SUFFIX));
        bus = std::make_unique<lumara_test::SessionBus>();
    }
    void TearDown() override
    {
        use_language("en");
        bus.reset();
    }

    // The window in `language`, shown, with the gradient controls out.
    std::unique_ptr<Window> open(const std::string &language)
    {
        use_language(language);
        auto w = std::make_unique<Window>();
        gtk_combo_box_set_active(w->app.cmb_colors, 1);
        w->show();
        return w;
    }

    std::unique_ptr<lumara_test::SessionBus> bus;
};

// The catalog is really in use: its window title differs from English.
testing::AssertionResult speaks(Window &w, const std::string &language)
{
    std::string title = gtk_window_get_title(GTK_WINDOW(w.app.main_window));
    if ((language == "en") == (title == "Orvanta Preferences"))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the window is titled \"" << title << "\" in "
                                       << language;
}

TEST_P(EveryLanguage, NoTwoControlsShareAKeyInAnyWindowOrMenu)
{
    const std::string language = GetParam();
    std::map<guint, std::string> english;
    guint english_cancel;
    {
        auto w = open("en");
        std::map<std::string, Keys> scopes;
        keys_of(w->app.main_window, &scopes, "window");
        english = scopes["window"].owner;
        english_cancel = key_of(w->widget("cmd_cancel"));
    }

    auto w = open(language);
    ASSERT_TRUE(speaks(*w, language));
    std::map<std::string, Keys> scopes;
    keys_of(w->app.main_window, &scopes, "window");
    show_about(&w->app, lumara_icon_path());
    window_test::pump();
    GtkWidget *about = GTK_WIDGET(g_object_get_data(G_OBJECT(w->app.main_window), "lumara-about"));
    ASSERT_NE(about, nullptr);
    keys_of(about, &scopes, "About");

    // Menu bar, seven radios, three labels for the lists and colours and the
    // "to" between the colours, the clouds and login boxes, three buttons.
    EXPECT_EQ(scopes["window"].owner.size(), 18u);
    EXPECT_GE(scopes.size(), 4u) << "the window, its two menus and About";
    for (auto &[scope, keys] : scopes)
        for (auto &clash : keys.clashes)
            ADD_FAILURE() << language << ", " << scope << ": " << clash << " share a key";

    // Habit from English must not end the program: the key that cancels
    // here does nothing else in the English window.
    guint cancel = key_of(w->widget("cmd_cancel"));
    ASSERT_NE(cancel, (guint)GDK_VoidSymbol) << "Cancel has no key in " << language;
    if (cancel != english_cancel && english.count(cancel))
        ADD_FAILURE() << "Alt+" << gdk_keyval_name(cancel) << " cancels in " << language
            << " but means \"" << english[cancel] << "\" in English";
}

TEST_P(EveryLanguage, EveryControlThatActsSaysWhatItDoes)
{
    const std::string language = GetParam();
    std::map<std::string, std::string> english;
    {
        auto w = open("en");
        english = tooltips(*w);
    }
    EXPECT_EQ(english.size(), 18u)
        << "seven radios, two boxes, two lists, two colours, three buttons, Quit and About";
    EXPECT_NE(english["cmd_cancel"].find("end the program"), std::string::npos)
        << english["cmd_cancel"];

    auto w = open(language);
    ASSERT_TRUE(speaks(*w, language));
    for (auto &[id, tip] : tooltips(*w)) {
        EXPECT_FALSE(tip.empty()) << id << " has no tooltip in " << language;
        if (language != "en") {
            EXPECT_NE(tip, english[id]) << id << "'s tooltip is still English in " << language;
        }
    }
}

// The window's outer size as the X server has it.
std::pair<int, int> x_size(Window &w)
{
    window_test::pump();
    gdk_flush();
    window_test::pump();
    int x, y, width, height, depth;
    gdk_window_get_geometry(gtk_widget_get_window(w.app.main_window), &x, &y, &width, &height,
                            &depth);
    return {width, height};
}

// The text needs no more room than the status line has, and stays within
// the window's width.
testing::AssertionResult fits(Window &w)
{
    GtkWidget *label = GTK_WIDGET(w.app.status_label);
    int text_width = 0, text_height = 0;
    pango_layout_get_pixel_size(gtk_label_get_layout(w.app.status_label), &text_width,
                                &text_height);
    GtkAllocation room, window;
    gtk_widget_get_allocation(label, &room);
    gtk_widget_get_allocation(w.app.main_window, &window);
    const char *text = gtk_label_get_text(w.app.status_label);
    if (text_height > room.height || text_width > room.width)
        return testing::AssertionFailure() << "\"" << text << "\" needs " << text_width << "x"
                                           << text_height << ", the line has " << room.width
                                           << "x" << room.height;
    int left = 0, top = 0;
    gtk_widget_translate_coordinates(label, w.app.main_window, 0, 0, &left, &top);
    if (left < 0 || left + room.width > window.width)
        return testing::AssertionFailure() << "the status line runs from " << left << " to "
                                           << left + room.width << " in a window "
                                           << window.width << " wide";
    return testing::AssertionSuccess();
}

TEST_P(EveryLanguage, WindowKeepsItsSizeWhateverTheStatusLineSays)
{
    const std::string language = GetParam();
    auto w = open(language);
    ASSERT_TRUE(speaks(*w, language));
    const auto at_rest = x_size(*w);
    EXPECT_TRUE(fits(*w));
    std::printf("%s: %dx%d\n", language.c_str(), at_rest.first, at_rest.second);

    // Fetching, with the busy sign, for each picture (their names differ in
    // length).
    const std::pair<gint32, gint32> pictures[] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 1}, {3, 1}};
    for (auto [image_type, projection] : pictures) {
        w->app.image_type = image_type;
        w->app.projection = projection;
        status_refresh_started(&w->app);
        ASSERT_TRUE(gtk_widget_get_visible(w->app.status_spinner));
        EXPECT_EQ(x_size(*w), at_rest) << gtk_label_get_text(w->app.status_label);
        GtkAllocation busy;
        gtk_widget_get_allocation(w->app.status_spinner, &busy);
        EXPECT_TRUE(gtk_widget_get_mapped(w->app.status_spinner) && busy.width >= 16 &&
                    busy.height >= 16)
            << "the busy sign is " << busy.width << "x" << busy.height;
        EXPECT_TRUE(fits(*w));
    }

    // Every reason an attempt can fail and be tried again, with the busy
    // sign, at the largest attempt number.
    for (int outcome : {REFRESH_UNREACHABLE, REFRESH_SERVER_ERROR, REFRESH_NOT_PICTURE,
                        REFRESH_TOO_SLOW, REFRESH_BROKEN_OFF, REFRESH_NOT_SAVED}) {
        status_refresh_retrying(&w->app, outcome, REFRESH_ATTEMPTS);
        ASSERT_TRUE(gtk_widget_get_visible(w->app.status_spinner));
        EXPECT_EQ(x_size(*w), at_rest) << gtk_label_get_text(w->app.status_label);
        EXPECT_TRUE(fits(*w));
    }

    // Every way a refresh can end, the long reasons among them.
    for (int outcome : {REFRESH_DONE, REFRESH_UNREACHABLE, REFRESH_SERVER_ERROR,
                        REFRESH_NOT_PICTURE, REFRESH_TOO_SLOW, REFRESH_BROKEN_OFF,
                        REFRESH_NOT_SAVED, REFRESH_KEY_NOT_SET, REFRESH_DOWNLOAD_BLOCKED,
                        REFRESH_STORE_UNUSABLE, REFRESH_NOT_STARTED}) {
        status_refresh_ended(&w->app, outcome);
        ASSERT_FALSE(gtk_widget_get_visible(w->app.status_spinner));
        EXPECT_EQ(x_size(*w), at_rest) << gtk_label_get_text(w->app.status_label);
        EXPECT_TRUE(fits(*w));
    }
    status_show_current(&w->app);
    EXPECT_EQ(x_size(*w), at_rest) << gtk_label_get_text(w->app.status_label);
}

INSTANTIATE_TEST_SUITE_P(Shipped, EveryLanguage, testing::ValuesIn(shipped_languages()),
                         [](const testing::TestParamInfo<std::string> &i) { return i.param; });

}  // namespace
