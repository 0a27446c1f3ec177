#pragma once

#include "account.h"
#include "background_keys.h"
#include "background_store.h"

#include <gtk/gtk.h>

// The one application record: main() owns it; every handler and the refresh
// timer receive it as user data. Widget fields are borrowed from the window.
struct AppState {
    GtkWidget *main_window;
    GtkImage *lumara_image;
    GtkToggleButton *rd1_worldmap;
    GtkToggleButton *rd2_mercator;
    GtkToggleButton *rd2_peters;
    GtkToggleButton *rd2_mollweide;
    GtkToggleButton *rd2_equirectangular;
    GtkToggleButton *rd1_realistic;
    GtkToggleButton *rd1_moon;
    GtkToggleButton *chk_startup;
    GtkComboBox *cmb_style;
    GtkComboBox *cmb_colors;
    GtkWidget *hbox4;
    GtkColorButton *colorbutton1;
    GtkColorButton *colorbutton2;
    // Written to disk as integers: do not renumber.
    gint32 image_type;  // 1 world map, 2 realistic globe, 3 moon
    gint32 projection;  // 1 Mercator, 2 Peters, 3 Mollweide, 4 equirectangular

    // The status line below the controls and the Apply button it goes with;
    // emptied with the other widget fields when the window is destroyed.
    GtkLabel *status_label;
    GtkWidget *status_spinner;
    GtkWidget *cmd_apply;
    // The download script of the running refresh, 0 when none runs: there is
    // never more than one.
    GPid refresh_pid;
    char *refresh_picture;    // where that refresh moves the new picture
    gboolean refresh_again;   // OK came meanwhile: fetch its choice afterwards
    // What the running refresh fetches (a LUMARA_PICTURE_ value), fixed when
    // it starts: the status line speaks of it, not of a choice made since.
    int refresh_choice;
    // The script reports each failed attempt on this pipe while it runs.
    GIOChannel *refresh_report;
    guint refresh_report_watch;
    // The early retry after a refresh that found the disk full, 0 when none
    // is due.
    guint room_retry;

    // Live clouds: the check box, the line below it that says how they
    // stand, and what keeps that line true while the window is shown (both
    // let go when it is destroyed).
    GtkToggleButton *chk_clouds;
    GtkLabel *clouds_label;
    GFileMonitor *clouds_monitor;  // on the server's state file
    guint clouds_due;              // when the map shown turns too old
};

// Per-user locations, each appended to the home directory. The settings
// folder is what tells the other programs this account uses gtk-lumara.
#define LUMARA_CONF_SUFFIX      "/" LUMARA_SETTINGS_FOLDER
#define LUMARA_STORE_SUFFIX     LUMARA_CONF_SUFFIX "/gtk-lumara"
#define LUMARA_OPTIONS_SUFFIX   LUMARA_CONF_SUFFIX "/lumara_options"
#define LUMARA_SCRIPT_SUFFIX    LUMARA_CONF_SUFFIX "/get_image.sh"
#define LUMARA_DOWNLOAD_SUFFIX  LUMARA_CONF_SUFFIX "/world.jpg"
#define LUMARA_QUERY_SUFFIX     "/" LUMARA_GCONF_QUERY_FILE
#define LUMARA_SERVER_SUFFIX    LUMARA_CONF_SUFFIX "/picture_server"
#define LUMARA_AUTOSTART_SUFFIX "/.config/autostart/"
#define LUMARA_ENTRY_NAME       "lumara.desktop"

#define LUMARA_REFRESH_PERIOD_MS 1800000
#define LUMARA_NO_ROOM_RETRY_S 120   // after a refresh that found the disk full
#define LUMARA_ICON_NAME "gtk-lumara"   // in the icon theme; lumara_icon_path() otherwise
// Where lumara-server listened for everyone before it listened for its user
// alone: a picture_server file naming it means the user's own server.
#define LUMARA_FORMER_SERVER "http://127.0.0.1:8642"
// The URL curl asks on the user's own socket; its host only fills Host.
#define LUMARA_OWN_SERVER_URL "http://localhost"

// app.cpp: start-up
int      lumara_main(int argc, char **argv);
gboolean make_dir(const char *suffix);
void     bind_widgets(AppState *app, GtkBuilder *builder);

// runtime.cpp: the picture server's address (the user's setting, else the
// user's own lumara-server on its socket: *own_socket its path) and where
// the program's files are and how long a download may take (the installed
// values, or the test support's from the environment)
gboolean    picture_server_address(char **url, char **own_socket);
char       *parse_server_address(const char *text);
gboolean    server_is_loopback(const char *url);
const char *lumara_data_dir(void);
const char *lumara_ui_file(void);
const char *lumara_images_dir(void);
const char *lumara_icon_path(void);
const char *lumara_locale_dir(void);
const char *lumara_check_picture(void);
int         lumara_connect_timeout(void);
int         lumara_download_timeout(void);

// settings.cpp: the two image settings and their file
void     get_options(const char *text, gsize length, AppState *app);
void     load_options(AppState *app, const char *path);
gboolean save_options(const AppState *app, const char *path);

// The six pictures, in the order of the projection values; every table
// indexed by picture_choice() follows it.
enum {
    LUMARA_PICTURE_MERCATOR, LUMARA_PICTURE_PETERS, LUMARA_PICTURE_MOLLWEIDE,
    LUMARA_PICTURE_EQUIRECTANGULAR, LUMARA_PICTURE_GLOBE, LUMARA_PICTURE_MOON,
    LUMARA_PICTURE_COUNT
};

// How a refresh's download script ends: the kind of its last failed attempt.
enum {
    REFRESH_DONE = 0,
    REFRESH_UNREACHABLE = 10,   // no connection to the server
    REFRESH_SERVER_ERROR = 11,  // the server answered with an HTTP error
    REFRESH_NOT_PICTURE = 12,   // an answer, but not a whole picture
    REFRESH_TOO_SLOW = 13,      // the server took longer than allowed
    REFRESH_BROKEN_OFF = 14,    // the transfer ended early
    REFRESH_NOT_SAVED = 15,     // the download could not be written (disk full)
    REFRESH_KEY_NOT_SET = 16,   // the desktop's picture key refused the new picture
    REFRESH_DOWNLOAD_BLOCKED = 17,  // no file can be made where the download goes
    REFRESH_STORE_UNUSABLE = 18,    // the store is no folder we can write to
    REFRESH_NOT_STARTED = -1,   // the script could not be written or run
};
#define REFRESH_ATTEMPTS 12

// refresh.cpp: one download and the desktop picture switch
int      picture_choice(gint32 image_type, gint32 projection);
const char *image_path_for(gint32 image_type, gint32 projection);
gboolean change_wallpaper(gpointer app);
void     start_refresh_timer(AppState *app);
void     request_refresh(AppState *app);
// The desktop's picture key: null when unset or empty; set_picture_key is
// true when the key reads back the new name.
char    *read_picture_key(void);
gboolean set_picture_key(const char *picture);

// status.cpp: the status line, and the one line on standard error when no
// window shows it
void     status_show_current(AppState *app);
void     status_refresh_started(AppState *app);
void     status_refresh_retrying(AppState *app, int outcome, int attempt);
void     status_refresh_ended(AppState *app, int outcome);

// window.cpp: image choice, preview and window commands
const char *preview_file_for(gint32 image_type, gint32 projection);
void     button_sensitive(AppState *app, gboolean sensitive);
void     show_about(AppState *app, const char *icon_path);

// clouds.cpp: live clouds, turned on and off in lumara-server's options
// file; how they stand, read from its cache folder
gboolean clouds_option_read(const char *path, gboolean *on, char **problem);
gboolean clouds_option_write(const char *path, gboolean on, char **problem);
char    *clouds_line_text(gboolean on, gint64 now);
char    *clouds_about_credit(void);
void     clouds_window_shown(AppState *app);
void     clouds_window_closed(AppState *app);

// background.cpp: the desktop's background keys
void     get_and_set_options(AppState *app);

// Signal handlers, found by name by the UI builder.
extern "C" {
G_MODULE_EXPORT void on_main_window_show(GtkWidget *window, AppState *app);
G_MODULE_EXPORT void on_main_window_destroy(GtkWidget *window, AppState *app);
G_MODULE_EXPORT void on_main_window_realize(GtkWidget *window, AppState *app);
G_MODULE_EXPORT void rd1_worldmap_toggled_cb(GtkToggleButton *button, AppState *app);
G_MODULE_EXPORT void rd1_realistic_toggled_cb(GtkToggleButton *button, AppState *app);
G_MODULE_EXPORT void rd1_moon_toggled_cb(GtkToggleButton *button, AppState *app);
G_MODULE_EXPORT void rd2_mercator_toggled_cb(GtkToggleButton *button, AppState *app);
G_MODULE_EXPORT void rd2_peters_toggled_cb(GtkToggleButton *button, AppState *app);
G_MODULE_EXPORT void rd2_mollweide_toggled_cb(GtkToggleButton *button, AppState *app);
G_MODULE_EXPORT void rd2_equirectangular_toggled_cb(GtkToggleButton *button, AppState *app);
G_MODULE_EXPORT void chk_startup_toggled_cb(GtkToggleButton *check, AppState *app);
G_MODULE_EXPORT void chk_clouds_toggled_cb(GtkToggleButton *check, AppState *app);
G_MODULE_EXPORT void on_cmb_style_changed(GtkComboBox *combo, AppState *app);
G_MODULE_EXPORT void on_cmb_colors_changed(GtkComboBox *combo, AppState *app);
G_MODULE_EXPORT void on_colorbutton1_color_set(GtkColorButton *button, AppState *app);
G_MODULE_EXPORT void on_colorbutton2_color_set(GtkColorButton *button, AppState *app);
G_MODULE_EXPORT void cmd_ok_clicked(GtkButton *button, AppState *app);
G_MODULE_EXPORT void cmd_apply_clicked(GtkButton *button, AppState *app);
G_MODULE_EXPORT void cmd_cancel_clicked(GtkButton *button, AppState *app);
G_MODULE_EXPORT void menu_about_activate_cb(GtkMenuItem *item, AppState *app);
G_MODULE_EXPORT void menu_quit_activate_cb(GtkMenuItem *item, AppState *app);
G_MODULE_EXPORT gboolean on_main_window_key_press_event(GtkWidget *window, GdkEventKey *event,
                                                        AppState *app);
}
