/*
 * Builds and recognises the file names of two families of pictures, and picks from a folder's
 * listing those that may go. The recognisers decide what pictures_to_prune returns, so a change to
 * a builder's pattern needs the same change in its recogniser. Nothing here touches the disk: the
 * functions work on text alone, and removing is left to the caller.
 */
#include "picture_names.h"

#include <glib.h>

#include <algorithm>

namespace {

const char kFreshPrefix[] = "wallpaper-";
const char kWindowPrefix[] = "lumara_wallpaper";

bool has_prefix(const std::string &name, const char *prefix)
{
    return g_str_has_prefix(name.c_str(), prefix);
}

bool has_suffix(const std::string &name, const char *suffix)
{
    return g_str_has_suffix(name.c_str(), suffix);
}

}  // namespace

std::string window_picture_name(long seconds)
{
    return kWindowPrefix + std::to_string(seconds) + ".jpg";
}

std::string window_partial_name(const std::string &name)
{
    return "." + name + ".part";
}

bool is_window_picture_name(const std::string &name)
{
    // Partial downloads count too, so one left behind by a broken download can be pruned like a
    // finished picture.
    return (has_prefix(name, kWindowPrefix) && has_suffix(name, ".jpg")) ||
           (has_prefix(name, ".lumara_wallpaper") && has_suffix(name, ".jpg.part"));
}

std::string fresh_picture_name(long long id, unsigned n, const std::string &ext)
{
    return kFreshPrefix + std::to_string(id) + "-" + std::to_string(n) + ext;
}

bool is_fresh_picture_name(const std::string &name)
{
    // wallpaper-<digits>-<digits>, then nothing or a dot and 1 to 5 letters
    // or digits.
    const size_t prefix = sizeof kFreshPrefix - 1;
    // A name shorter than the prefix compares unequal, so at never starts past the end.
    if (name.compare(0, prefix, kFreshPrefix) != 0)
        return false;
    size_t at = prefix;
    for (int part = 0; part < 2; ++part) {
        size_t start = at;
        while (at < name.size() && g_ascii_isdigit(name[at]))
            ++at;
        if (at == start)
            return false;
        if (part == 0) {
            if (at >= name.size() || name[at] != '-')
                return false;
            ++at;
        }
    }
    if (at == name.size())
        return true;
    if (name[at] != '.')
        return false;
    // For "wallpaper-12-3.jpg" at is 14 and the size 18, which leaves 3; a name ending in the dot
    // leaves 0 and is refused.
    size_t letters = name.size() - at - 1;
    return letters >= 1 && letters <= 5 &&
           std::all_of(name.begin() + static_cast<long>(at) + 1, name.end(),
                       [](char c) { return g_ascii_isalnum(c); });
}

bool is_own_picture_name(OwnPictures owner, const std::string &name)
{
    return owner == OwnPictures::WindowStore ? is_window_picture_name(name)
                                             : is_fresh_picture_name(name);
}

std::vector<std::string> pictures_to_prune(OwnPictures owner, const std::string &folder,
                                           const std::vector<std::string> &names,
                                           const std::vector<std::string> &keep)
{
    std::vector<std::string> doomed;
    // Paths are compared as text, so folder must be spelled as in keep, without a trailing slash:
    // "/a/" would make "/a//name", which does not match a kept "/a/name".
    for (const auto &name : names)
        if (is_own_picture_name(owner, name) &&
            std::find(keep.begin(), keep.end(), folder + "/" + name) == keep.end())
            doomed.push_back(name);
    return doomed;
}
