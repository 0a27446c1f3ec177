#include "mirror_map.h"

#include <glib.h>

#include <cmath>
#include <cstdio>

const char kPlasmaImagePlugin[] = "org.kde.image";
const char kPlasmaColorPlugin[] = "org.kde.color";

bool key_changed(const BackgroundValues &now, const BackgroundValues &last, BackgroundKey key)
{
    return now[key] && now[key] != last[key];
}

DesktopValue DesktopValue::string(const std::string &text)
{
    DesktopValue v;
    v.type = Type::String;
    v.text = text;
    return v;
}

DesktopValue DesktopValue::integer(int number)
{
    DesktopValue v;
    v.type = Type::Int;
    v.number = number;
    return v;
}

DesktopValue DesktopValue::boolean(bool flag)
{
    DesktopValue v;
    v.type = Type::Boolean;
    v.flag = flag;
    return v;
}

DesktopValue DesktopValue::rgba(const std::vector<double> &channels)
{
    DesktopValue v;
    v.type = Type::Doubles;
    v.doubles = channels;
    return v;
}

bool DesktopValue::operator==(const DesktopValue &other) const
{
    if (type != other.type)
        return false;
    switch (type) {
    case Type::String: return text == other.text;
    case Type::Int: return number == other.number;
    case Type::Boolean: return flag == other.flag;
    case Type::Doubles:
        if (doubles.size() != other.doubles.size())
            return false;
        for (size_t i = 0; i < doubles.size(); ++i) {
            if (std::fabs(doubles[i] - other.doubles[i]) > 1e-6)
                return false;
        }
        return true;
    }
    return false;
}

std::string DesktopValue::to_string() const
{
    switch (type) {
    case Type::String: return "'" + text + "'";
    case Type::Int: return std::to_string(number);
    case Type::Boolean: return flag ? "true" : "false";
    case Type::Doubles: {
        std::string out = "[";
        for (size_t i = 0; i < doubles.size(); ++i) {
            char one[32];
            snprintf(one, sizeof one, "%s%.4f", i ? ", " : "", doubles[i]);
            out += one;
        }
        return out + "]";
    }
    }
    return "";
}

bool DesktopWrite::operator==(const DesktopWrite &other) const
{
    return schema == other.schema && key == other.key && value == other.value;
}

namespace {

// Indexed by PictureStyle, in the GNOME 2 words' order.
const int kXfceImageStyles[] = {0, 2, 1, 4, 3, 5, 6};
const char *const kLxqtModes[] = {"color", "tile", "center", "fit", "stretch", "zoom", "zoom"};
// sway has no spanning: each output fills with its own part.
const char *const kSwayModes[] = {"solid_color", "tile", "center", "fit", "stretch", "fill", "fill"};
// Qt's fill modes as Plasma's picture plugin reads them: 3 tile, 6 pad
// (centred at its own size), 1 fit, 0 stretch, 2 crop. "none" is Plasma's
// colour plugin instead. Plasma has no spanning: each screen is cropped.
const int kPlasmaFillModes[] = {-1, 3, 6, 1, 0, 2, 2};

// Whether the values ask for colours only: draw_background off, the style
// "none" or no picture.
bool colours_only(const BackgroundValues &values)
{
    const auto &draw = values[BackgroundKey::DrawBackground];
    const auto &style = values[BackgroundKey::PictureOptions];
    const auto &picture = values[BackgroundKey::PictureFilename];
    return (draw && *draw == "false") || (style && *style == "none") || (picture && picture->empty());
}

// Plasma leaves its colour plugin for the picture again: everything the
// picture plugin shows is given again.
bool plasma_back_to_picture(const BackgroundValues &now, const BackgroundValues &last)
{
    return colours_only(last) && !colours_only(now);
}

// Indexed by ShadingType.
const char *const kGnomeShadings[] = {"solid", "horizontal", "vertical"};

int style_index(const std::string &word)
{
    PictureStyle style;
    return parse_style_word(word.c_str(), &style) ? static_cast<int>(style) : -1;
}

int shading_index(const std::string &word)
{
    ShadingType shading;
    return parse_shading_word(word.c_str(), &shading) ? static_cast<int>(shading) : -1;
}

const char *style_at(int index)
{
    return style_word(static_cast<PictureStyle>(index));
}

const char *shading_at(int index)
{
    return shading_word(static_cast<ShadingType>(index));
}

std::string hex_rrggbb(const Rgb16 &c, unsigned max_channel)
{
    auto clamp = [max_channel](unsigned v) { return v > max_channel ? max_channel : v; };
    char text[8];
    snprintf(text, sizeof text, "#%02x%02x%02x", clamp(color_channel_8bit(c.r)), clamp(color_channel_8bit(c.g)),
             clamp(color_channel_8bit(c.b)));
    return text;
}

struct Mapper {
    DesktopKind kind;
    const BackgroundValues &now;
    const BackgroundValues &last;
    const std::string &picture;
    std::vector<std::string> *problems;
    std::vector<DesktopWrite> writes;

    bool changed(BackgroundKey key) const { return key_changed(now, last, key); }

    void problem(const std::string &text) { problems->push_back(text); }

    void put(const char *schema, const char *key, const DesktopValue &value)
    {
        writes.push_back({schema, key, value});
    }

    bool draw_background_false() const
    {
        return now[BackgroundKey::DrawBackground] && *now[BackgroundKey::DrawBackground] == "false";
    }

    // The style's index in PictureStyle, -1 when unset or unknown (reported once).
    int style(bool report)
    {
        const auto &value = now[BackgroundKey::PictureOptions];
        if (!value)
            return -1;
        int index = style_index(*value);
        if (index < 0 && report)
            problem("unknown picture_options '" + *value + "'");
        return index;
    }

    // The picture as a plain path; false (reported) when it is not one.
    bool picture_path(std::string *path)
    {
        const std::string &original = *now[BackgroundKey::PictureFilename];
        if (!original.empty() && !g_path_is_absolute(original.c_str())) {
            problem("picture_filename '" + original + "' is not an absolute path");
            return false;
        }
        *path = original.empty() ? "" : picture;
        return true;
    }

    bool picture_uri(std::string *uri)
    {
        std::string path;
        if (!picture_path(&path))
            return false;
        if (path.empty()) {
            uri->clear();
            return true;
        }
        GError *error = nullptr;
        char *text = g_filename_to_uri(path.c_str(), nullptr, &error);
        if (!text) {
            problem("cannot make a URI of '" + path + "': " + error->message);
            g_error_free(error);
            return false;
        }
        *uri = text;
        g_free(text);
        return true;
    }

    bool color(BackgroundKey key, Rgb16 *out)
    {
        const std::string &text = *now[key];
        if (read_color(text.c_str(), out))
            return true;
        problem(color_refusal(gconf_key_name(key), text.c_str()));
        return false;
    }

    int shading(bool report)
    {
        const std::string &value = *now[BackgroundKey::ColorShadingType];
        int index = shading_index(value);
        if (index < 0 && report)
            problem("unknown color_shading_type '" + value + "'");
        return index;
    }

    // GNOME 43 and Cinnamon 5.6 share their keys and words.
    void gnome_like(const char *schema, bool dark_too, bool slideshow)
    {
        std::string uri;
        if (changed(BackgroundKey::PictureFilename) && picture_uri(&uri)) {
            put(schema, "picture-uri", DesktopValue::string(uri));
            if (dark_too)
                put(schema, "picture-uri-dark", DesktopValue::string(uri));
            // Cinnamon's slideshow would replace the picture on its own schedule.
            if (slideshow)
                put("org.cinnamon.desktop.background.slideshow", "slideshow-enabled",
                    DesktopValue::boolean(false));
        }
        if (changed(BackgroundKey::PictureOptions) || changed(BackgroundKey::DrawBackground)) {
            int index = style(changed(BackgroundKey::PictureOptions));
            if (draw_background_false())
                index = 0;  // colours only: these desktops always draw something
            if (index >= 0)
                put(schema, "picture-options", DesktopValue::string(style_at(index)));
        }
        if (changed(BackgroundKey::ColorShadingType)) {
            int index = shading(true);
            if (index >= 0)
                put(schema, "color-shading-type", DesktopValue::string(kGnomeShadings[index]));
        }
        Rgb16 c;
        if (changed(BackgroundKey::PrimaryColor) && color(BackgroundKey::PrimaryColor, &c))
            put(schema, "primary-color", DesktopValue::string(hex_rrggbb(c, 255)));
        if (changed(BackgroundKey::SecondaryColor) && color(BackgroundKey::SecondaryColor, &c))
            put(schema, "secondary-color", DesktopValue::string(hex_rrggbb(c, 255)));
    }

    void mate()
    {
        const char *schema = "org.mate.background";
        // MATE has no style "none": an empty picture shows the colours only.
        // So the picture is written again when the style enters or leaves none.
        bool style_changed = changed(BackgroundKey::PictureOptions);
        const char *none = style_word(PictureStyle::NoPicture);
        bool none_now = now[BackgroundKey::PictureOptions] && *now[BackgroundKey::PictureOptions] == none;
        bool none_before =
            last[BackgroundKey::PictureOptions] && *last[BackgroundKey::PictureOptions] == none;
        if (changed(BackgroundKey::PictureFilename) || (style_changed && (none_now || none_before))) {
            std::string path;
            if (none_now)
                put(schema, "picture-filename", DesktopValue::string(""));
            else if (now[BackgroundKey::PictureFilename] && picture_path(&path))
                put(schema, "picture-filename", DesktopValue::string(path));
        }
        if (style_changed) {
            int index = style(true);
            if (index > 0)
                put(schema, "picture-options", DesktopValue::string(style_at(index)));
        }
        if (changed(BackgroundKey::ColorShadingType)) {
            int index = shading(true);
            if (index >= 0)
                put(schema, "color-shading-type", DesktopValue::string(shading_at(index)));
        }
        // MATE 1.26 draws a gradient channel that is 255 in both colours as
        // 0; 254 looks the same and draws right, whatever the other colour.
        Rgb16 c;
        if (changed(BackgroundKey::PrimaryColor) && color(BackgroundKey::PrimaryColor, &c))
            put(schema, "primary-color", DesktopValue::string(hex_rrggbb(c, 254)));
        if (changed(BackgroundKey::SecondaryColor) && color(BackgroundKey::SecondaryColor, &c))
            put(schema, "secondary-color", DesktopValue::string(hex_rrggbb(c, 254)));
        if (changed(BackgroundKey::DrawBackground))
            put(schema, "draw-background", DesktopValue::boolean(!draw_background_false()));
    }

    // pcmanfm-qt 1.2 takes a picture and a mode while it runs, nothing
    // else: no colours, and its "color" mode does not take effect live.
    void lxqt()
    {
        const char *desktop = "pcmanfm-qt";
        std::string path;
        if (changed(BackgroundKey::PictureFilename) && picture_path(&path) && !path.empty())
            put(desktop, "wallpaper", DesktopValue::string(path));
        if (changed(BackgroundKey::PictureOptions)) {
            int index = style(true);
            if (index > 0)
                put(desktop, "wallpaper-mode", DesktopValue::string(kLxqtModes[index]));
        }
    }

    // sway takes the picture, the mode and one colour in a single command,
    // so whatever of them changed, all three are given again. It has no
    // gradients: the primary colour stands for them, and the secondary
    // colour is not passed on.
    void sway()
    {
        if (!sway_keys_changed(now, last))
            return;
        const char *desktop = "sway";
        std::string colour = "#000000";  // what swaybg shows where nothing is given
        Rgb16 c;
        if (now[BackgroundKey::PrimaryColor]) {
            if (changed(BackgroundKey::PrimaryColor) ? color(BackgroundKey::PrimaryColor, &c)
                                                : read_color(
                                                      now[BackgroundKey::PrimaryColor]->c_str(), &c))
                colour = hex_rrggbb(c, 255);
        }
        int index = style(changed(BackgroundKey::PictureOptions));
        if (now[BackgroundKey::PictureOptions] && index < 0)
            return;
        const auto &filename = now[BackgroundKey::PictureFilename];
        if (draw_background_false() || index == 0 || (filename && filename->empty())) {
            put(desktop, "mode", DesktopValue::string("solid_color"));
            put(desktop, "color", DesktopValue::string(colour));
            return;
        }
        // No picture in the keys: the one sway shows stays, and a colour
        // alone would hide it.
        std::string path;
        if (!filename || !picture_path(&path) || path.empty())
            return;
        put(desktop, "picture", DesktopValue::string(path));
        // Unset: sway's own default mode, which is also GNOME 2's zoom.
        put(desktop, "mode", DesktopValue::string(index < 0 ? "fill" : kSwayModes[index]));
        put(desktop, "color", DesktopValue::string(colour));
    }

    // Plasma shows one colour around the picture (in the fit and centred
    // modes), or alone through its colour plugin: gradients show as their
    // primary colour, and the secondary colour is not passed on. Each entry
    // is written only when its key changed, except when Plasma goes back
    // from colours only to a picture, which it is given whole again.
    void plasma()
    {
        const char *desktop = "plasma";
        const std::string image = std::string(kPlasmaImagePlugin) + "/";
        Rgb16 c;
        bool primary = false;
        if (now[BackgroundKey::PrimaryColor]) {
            primary = changed(BackgroundKey::PrimaryColor)
                          ? color(BackgroundKey::PrimaryColor, &c)
                          : read_color(now[BackgroundKey::PrimaryColor]->c_str(), &c);
        }
        int index = style(changed(BackgroundKey::PictureOptions));
        if (colours_only(now)) {
            bool entering = !colours_only(last);
            if (entering)
                put(desktop, "wallpaperPlugin", DesktopValue::string(kPlasmaColorPlugin));
            if (primary && (entering || changed(BackgroundKey::PrimaryColor)))
                put(desktop, (std::string(kPlasmaColorPlugin) + "/Color").c_str(),
                    DesktopValue::string(hex_rrggbb(c, 255)));
            return;
        }
        bool whole = plasma_back_to_picture(now, last);
        std::string path;
        bool picture_given = (whole || changed(BackgroundKey::PictureFilename)) &&
                             now[BackgroundKey::PictureFilename] && picture_uri(&path) && !path.empty();
        if (picture_given || whole)
            put(desktop, "wallpaperPlugin", DesktopValue::string(kPlasmaImagePlugin));
        if (index > 0 && (whole || changed(BackgroundKey::PictureOptions)))
            put(desktop, (image + "FillMode").c_str(),
                DesktopValue::integer(kPlasmaFillModes[index]));
        if (primary && (whole || changed(BackgroundKey::PrimaryColor)))
            put(desktop, (image + "Color").c_str(), DesktopValue::string(hex_rrggbb(c, 255)));
        // Last, so that the picture comes up in its new mode and colour.
        if (picture_given)
            put(desktop, (image + "Image").c_str(), DesktopValue::string(path));
    }

    void xfce()
    {
        const char *channel = "xfce4-desktop";
        std::string path;
        if (changed(BackgroundKey::PictureFilename) && picture_path(&path))
            put(channel, "last-image", DesktopValue::string(path));
        if (changed(BackgroundKey::PictureOptions) || changed(BackgroundKey::DrawBackground)) {
            int index = style(changed(BackgroundKey::PictureOptions));
            if (draw_background_false())
                index = 0;
            if (index >= 0)
                put(channel, "image-style", DesktopValue::integer(kXfceImageStyles[index]));
        }
        if (changed(BackgroundKey::ColorShadingType)) {
            int index = shading(true);
            if (index >= 0)
                put(channel, "color-style", DesktopValue::integer(index));
        }
        Rgb16 c;
        if (changed(BackgroundKey::PrimaryColor) && color(BackgroundKey::PrimaryColor, &c))
            put(channel, "rgba1", DesktopValue::rgba({c.r / 65535.0, c.g / 65535.0,
                                                      c.b / 65535.0, 1.0}));
        if (changed(BackgroundKey::SecondaryColor) && color(BackgroundKey::SecondaryColor, &c))
            put(channel, "rgba2", DesktopValue::rgba({c.r / 65535.0, c.g / 65535.0,
                                                      c.b / 65535.0, 1.0}));
    }
};

}  // namespace

std::vector<DesktopWrite> map_background(DesktopKind kind, const BackgroundValues &now,
                                         const BackgroundValues &last, const std::string &picture,
                                         std::vector<std::string> *problems)
{
    Mapper mapper{kind, now, last, picture, problems, {}};
    switch (kind) {
    case DesktopKind::Gnome:
        mapper.gnome_like("org.gnome.desktop.background", true, false);
        break;
    case DesktopKind::Cinnamon:
        mapper.gnome_like("org.cinnamon.desktop.background", false, true);
        break;
    case DesktopKind::Mate:
        mapper.mate();
        break;
    case DesktopKind::Xfce:
        mapper.xfce();
        break;
    case DesktopKind::Lxqt:
        mapper.lxqt();
        break;
    case DesktopKind::Sway:
        mapper.sway();
        break;
    case DesktopKind::Kde:
        mapper.plasma();
        break;
    default:
        break;
    }
    return mapper.writes;
}

const char *desktop_schema(DesktopKind kind)
{
    switch (kind) {
    case DesktopKind::Gnome: return "org.gnome.desktop.background";
    case DesktopKind::Cinnamon: return "org.cinnamon.desktop.background";
    case DesktopKind::Mate: return "org.mate.background";
    case DesktopKind::Xfce: return "xfce4-desktop";
    case DesktopKind::Lxqt: return "pcmanfm-qt";
    case DesktopKind::Sway: return "sway";
    case DesktopKind::Kde: return "plasma";
    default: return nullptr;
    }
}

bool sway_keys_changed(const BackgroundValues &now, const BackgroundValues &last)
{
    for (BackgroundKey key : {BackgroundKey::PictureFilename, BackgroundKey::PictureOptions,
                         BackgroundKey::PrimaryColor, BackgroundKey::DrawBackground}) {
        if (key_changed(now, last, key))
            return true;
    }
    return false;
}

bool picture_needed(DesktopKind kind, const BackgroundValues &now, const BackgroundValues &last)
{
    if (key_changed(now, last, BackgroundKey::PictureFilename))
        return true;
    // MATE gets the picture again when its style leaves "none"; sway with
    // every change it is given; Plasma when it leaves colours only.
    if (kind == DesktopKind::Mate)
        return key_changed(now, last, BackgroundKey::PictureOptions);
    if (kind == DesktopKind::Sway)
        return sway_keys_changed(now, last);
    if (kind == DesktopKind::Kde)
        return plasma_back_to_picture(now, last);
    return false;
}
