#pragma once

#include "background_keys.h"
#include "color_text.h"
#include "detect.h"

#include <optional>
#include <string>
#include <vector>

// Whether key holds a value now that it did not hold when last mirrored.
// A key that has no value now has nothing to pass on, whatever it held.
bool key_changed(const BackgroundValues &now, const BackgroundValues &last, BackgroundKey key);

// One value in a desktop's settings.
struct DesktopValue {
    enum class Type { String, Int, Boolean, Doubles };
    Type type = Type::String;
    std::string text;
    int number = 0;
    bool flag = false;
    std::vector<double> doubles;

    static DesktopValue string(const std::string &text);
    static DesktopValue integer(int number);
    static DesktopValue boolean(bool flag);
    static DesktopValue rgba(const std::vector<double> &channels);
    bool operator==(const DesktopValue &other) const;
    std::string to_string() const;  // for messages and tests
};

// One setting to write: a GSettings schema and key; for XFCE (schema
// "xfce4-desktop") the last part of each backdrop property path
// ("last-image"), which the XFCE writer puts under every monitor and
// workspace; for LXQt (schema "pcmanfm-qt") "wallpaper" or "wallpaper-mode",
// the two arguments of pcmanfm-qt's setWallpaper call; for sway (schema
// "sway") "picture", "mode" and "color", the parts of its `output * bg`
// command; for KDE Plasma (schema "plasma") "wallpaperPlugin", the plugin
// every desktop containment is switched to, or "PLUGIN/Entry", an entry of
// that plugin's configuration group ("org.kde.image/FillMode").
struct DesktopWrite {
    std::string schema;
    std::string key;
    DesktopValue value;

    bool operator==(const DesktopWrite &other) const;
};

// The settings that pass on to desktop kind what changed between last (what
// was mirrored before) and now. picture is the file to give the desktop for
// now's picture_filename (a fresh copy of it, say), used only when that is
// written. Values that cannot be passed on (an unknown style, a text that is
// no colour, a relative path) are left out and described in *problems. Pure: no
// desktop, no file and no environment is looked at.
std::vector<DesktopWrite> map_background(DesktopKind kind, const BackgroundValues &now,
                                         const BackgroundValues &last, const std::string &picture,
                                         std::vector<std::string> *problems);

// Whether map_background needs the picture file for kind: when the picture
// changed, and for desktops that are given it again with other changes.
bool picture_needed(DesktopKind kind, const BackgroundValues &now, const BackgroundValues &last);

// Whether anything sway can show changed: the picture, the style, the
// primary colour or draw_background.
bool sway_keys_changed(const BackgroundValues &now, const BackgroundValues &last);

// The Plasma wallpaper plugins the bridge uses: a picture, and one colour.
extern const char kPlasmaImagePlugin[];
extern const char kPlasmaColorPlugin[];

// The GSettings schema (or xfconf channel, "pcmanfm-qt", "sway", "plasma") that
// map_background writes for kind; null for the desktops it does not write.
const char *desktop_schema(DesktopKind kind);
