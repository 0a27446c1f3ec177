#include "own_socket.h"
#include "account.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace lumara {

size_t socket_path_max()
{
    return sizeof(sockaddr_un::sun_path) - 1;
}

static std::string mode_text(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A folder for the socket is only safe when this user alone may enter it:
// another account able to write there could put its own socket in our place.
static bool private_folder(const std::string &folder, const char *what, std::string *error)
{
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) {
        *error = std::string(what) + " '" + folder + "': " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = std::string(what) + " '" + folder + "' is not a folder";
        return false;
    }
    if (st.st_uid != getuid()) {
        *error = std::string(what) + " '" + folder + "' belongs to uid " + std::to_string(st.st_uid)
                 + ", not to this user (uid " + std::to_string(getuid()) + ")";
        return false;
    }
    if (st.st_mode & 077) {
        *error = std::string(what) + " '" + folder + "' is open to other users (mode " + mode_text(st.st_mode)
                 + "; it must be 0700)";
        return false;
    }
    return true;
}

// The fallback lives in the home, never in /tmp: a shared folder would let
// another account make the name first.
static bool fallback_folder(std::string *folder, std::string *error, bool make_folder)
{
    const std::string home = home_folder();
    if (home.empty()) {
        *error = "no runtime folder (XDG_RUNTIME_DIR) and no home folder for the socket";
        return false;
    }
    const std::string cache = home + "/.cache";
    *folder = cache + "/lumara-server";
    if (make_folder) {
        if (mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot make '" + cache + "': " + std::strerror(errno);
            return false;
        }
        if (mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot make the socket's folder '" + *folder + "': " + std::strerror(errno);
            return false;
        }
    }
    // Not made yet: no server has run here, and nobody else can make it in
    // the home; asking there finds no server, as it should.
    struct stat st;
    if (!make_folder && stat(folder->c_str(), &st) != 0 && errno == ENOENT)
        return true;
    return private_folder(*folder, "the socket's folder", error);
}

bool own_socket_path(std::string *path, std::string *error, bool make_folder)
{
    std::string folder;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        folder = runtime;
        if (folder.front() != '/') {
            *error = "the runtime folder XDG_RUNTIME_DIR='" + folder + "' is not an absolute path";
            return false;
        }
        if (!private_folder(folder, "the runtime folder", error))
            return false;
    } else if (!fallback_folder(&folder, error, make_folder)) {
        return false;
    }
    const std::string full = folder + "/" + kOwnSocketName;
    if (full.size() > socket_path_max()) {
        *error = "the socket path '" + full + "' is " + std::to_string(full.size())
                 + " bytes long, more than the " + std::to_string(socket_path_max()) + " this system allows";
        return false;
    }
    *path = full;
    return true;
}

} // namespace lumara
