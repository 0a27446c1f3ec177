#include "mirror_state.h"
#include "glib_holders.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace {

const char kPictureCopyKey[] = "picture_copy";

struct KeyFileDeleter {
    void operator()(GKeyFile *f) const { g_key_file_unref(f); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

bool load_key_file(const std::string &file, GKeyFile *keys, std::string *error)
{
    GError *gerror = nullptr;
    if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_KEEP_COMMENTS, &gerror))
        return true;
    GErrorPtr owner(gerror);
    if (g_error_matches(gerror, G_FILE_ERROR, G_FILE_ERROR_NOENT))
        return true;
    *error = "cannot read " + file + ": " + gerror->message;
    return false;
}

}  // namespace

std::string bridge_state_dir()
{
    GStr dir(g_build_filename(g_get_user_state_dir(), "lumara-desktop", nullptr));
    return dir.get();
}

std::string bridge_state_file()
{
    return bridge_state_dir() + "/mirrored.ini";
}

std::string bridge_picture_dir()
{
    return bridge_state_dir() + "/pictures";
}

bool load_mirror_state(const std::string &file, DesktopKind kind, MirrorState *state,
                       std::string *error)
{
    *state = MirrorState();
    KeyFilePtr keys(g_key_file_new());
    if (!load_key_file(file, keys.get(), error))
        return false;
    const char *group = desktop_name(kind);
    for (GconfKey key : kAllGconfKeys) {
        GStr value(g_key_file_get_string(keys.get(), group, gconf_key_name(key), nullptr));
        if (value)
            state->mirrored[key] = value.get();
    }
    GStr copy(g_key_file_get_string(keys.get(), group, kPictureCopyKey, nullptr));
    if (copy)
        state->picture_copy = copy.get();
    return true;
}

bool save_mirror_state(const std::string &file, DesktopKind kind, const MirrorState &state,
                       std::string *error)
{
    KeyFilePtr keys(g_key_file_new());
    // An unreadable old file is replaced rather than blocking every save.
    std::string ignored;
    load_key_file(file, keys.get(), &ignored);
    const char *group = desktop_name(kind);
    g_key_file_remove_group(keys.get(), group, nullptr);
    for (GconfKey key : kAllGconfKeys) {
        if (state.mirrored[key])
            g_key_file_set_string(keys.get(), group, gconf_key_name(key),
                                  state.mirrored[key]->c_str());
    }
    if (!state.picture_copy.empty())
        g_key_file_set_string(keys.get(), group, kPictureCopyKey, state.picture_copy.c_str());
    GStr dir(g_path_get_dirname(file.c_str()));
    if (g_mkdir_with_parents(dir.get(), 0700) != 0) {
        *error = std::string("cannot create ") + dir.get() + ": " + g_strerror(errno);
        return false;
    }
    GError *gerror = nullptr;
    if (!g_key_file_save_to_file(keys.get(), file.c_str(), &gerror)) {
        GErrorPtr owner(gerror);
        *error = "cannot write " + file + ": " + gerror->message;
        return false;
    }
    return true;
}

void record_mirrored(const GconfValues &now, MirrorState *state)
{
    for (GconfKey key : kAllGconfKeys)
        state->mirrored[key] = now[key];
}

namespace {

// The extension of path's file name, dot included, when it is a plain one
// (".jpg", ".png"); desktops that pick a loader by name need it.
std::string plain_extension(const std::string &path)
{
    GStr base(g_path_get_basename(path.c_str()));
    const char *dot = strrchr(base.get(), '.');
    if (!dot || dot == base.get() || strlen(dot) > 6)
        return "";
    for (const char *c = dot + 1; *c; ++c) {
        if (!g_ascii_isalnum(*c))
            return "";
    }
    return dot;
}

bool copy_file(const std::string &from, const std::string &to, std::string *error)
{
    std::string part = to + ".part";
    std::error_code code;
    std::filesystem::remove(part, code);
    if (!std::filesystem::copy_file(from, part, code) || rename(part.c_str(), to.c_str()) != 0) {
        *error = "cannot copy " + from + " to " + to + ": " +
                 (code ? code.message() : std::string(g_strerror(errno)));
        std::filesystem::remove(part, code);
        return false;
    }
    return true;
}

}  // namespace

bool make_fresh_picture(const std::string &source, const std::string &folder, std::string *made,
                        std::string *error)
{
    GStatBuf info;
    if (g_stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = "picture '" + source + "' is not a readable regular file";
        return false;
    }
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
        *error = "cannot create " + folder + ": " + g_strerror(errno);
        return false;
    }
    // The time in microseconds, and a counter for two pictures within one.
    static unsigned counter = 0;
    std::string name;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = folder + "/wallpaper-" + std::to_string(g_get_real_time()) + "-" +
               std::to_string(++counter) + plain_extension(source);
        if (!g_file_test(name.c_str(), G_FILE_TEST_EXISTS))
            break;
    }
    // A hard link costs nothing and keeps the picture even when its owner
    // deletes the original; it follows a symbolic link to the picture.
    if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
        !copy_file(source, name, error))
        return false;
    *made = name;
    return true;
}

void prune_pictures(const std::string &folder, const std::vector<std::string> &keep)
{
    std::error_code code;
    for (const auto &entry : std::filesystem::directory_iterator(folder, code)) {
        std::string path = entry.path().string();
        if (std::find(keep.begin(), keep.end(), path) == keep.end() &&
            entry.path().filename().string().rfind("wallpaper-", 0) == 0) {
            std::error_code ignored;
            std::filesystem::remove(entry.path(), ignored);
        }
    }
}
