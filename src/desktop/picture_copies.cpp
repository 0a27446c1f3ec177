#include "picture_copies.h"
#include "fd_io.h"
#include "glib_holders.h"
#include "picture_limits.h"

#include <glib.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {


// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// The folder opened as one of our own; -1 with *error otherwise. Opening it
// once and working relative to the descriptor means a link put in its place
// afterwards cannot redirect a copy or a deletion.
int open_own_folder(const std::string &folder, bool create, std::string *error)
{
    GStr parent(g_path_get_dirname(folder.c_str()));
    if (create && (g_mkdir_with_parents(parent.get(), 0700) != 0 ||
                   (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST))) {
        *error = "cannot create " + folder + ": " + g_strerror(errno);
        return -1;
    }
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = folder + (errno == ELOOP || errno == ENOTDIR
                               ? std::string(" is not a folder of its own (a link or a file)")
                               : std::string(": ") + g_strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        *error = folder + " belongs to someone else";
        close(fd);
        return -1;
    }
    return fd;
}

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

enum class Copied { Yes, NameTaken, No };

// Copies source to name in folder_fd, a new file; No with *error. Where no
// hard link can be made (another file system, someone else's picture).
Copied copy_into(const std::string &source, int folder_fd, const std::string &name,
               std::string *error)
{
    // Without blocking: a FIFO put in the picture's place cannot hold the
    // bridge.
    Fd in(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (in.fd < 0 || fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "picture '" + source + "' is not a readable regular file";
        return Copied::No;
    }
    if (st.st_size > LUMARA_MAX_PICTURE_BYTES) {
        *error = "picture '" + source + "' is too large to copy";
        return Copied::No;
    }
    Fd out(openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600));
    if (out.fd < 0) {
        if (errno == EEXIST)
            return Copied::NameTaken;
        *error = "cannot create a file in the pictures folder: " + std::string(g_strerror(errno));
        return Copied::No;
    }
    // The picture's own permissions, as a hard link would have them.
    fchmod(out.fd, st.st_mode & 0777);
    char buffer[64 * 1024];
    off_t total = 0;
    for (;;) {
        ssize_t got = read(in.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0)
            return Copied::Yes;
        total += got;
        if (got < 0 || total > LUMARA_MAX_PICTURE_BYTES ||
            !write_all(out.fd, buffer, static_cast<size_t>(got))) {
            *error = "cannot copy " + source + ": " +
                     (got < 0 || total <= LUMARA_MAX_PICTURE_BYTES ? g_strerror(errno)
                                                                  : "it grew too large");
            unlinkat(folder_fd, name.c_str(), 0);
            return Copied::No;
        }
    }
}

}  // namespace

bool picture_source_usable(const std::string &source, std::string *error)
{
    struct stat st;
    if (stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "picture '" + source + "' is not a readable regular file";
        return false;
    }
    return true;
}

bool make_fresh_picture(const std::string &source, const std::string &folder, std::string *made,
                        std::string *error)
{
    if (!picture_source_usable(source, error))
        return false;
    Fd dir(open_own_folder(folder, true, error));
    if (dir.fd < 0)
        return false;
    // The time in microseconds, and a counter for two pictures within one;
    // another bridge of the user may make names in the same folder.
    static unsigned counter = 0;
    std::string ext = plain_extension(source);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = fresh_picture_name(g_get_real_time(), ++counter, ext);
        // A hard link costs nothing and keeps the picture even when its
        // owner deletes the original; it follows a symbolic link to it.
        if (linkat(AT_FDCWD, source.c_str(), dir.fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST)
                continue;
            Copied copied = copy_into(source, dir.fd, name, error);
            if (copied == Copied::NameTaken)
                continue;
            if (copied == Copied::No)
                return false;
        }
        // The picture may have been swapped for something else meanwhile.
        struct stat st;
        if (fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            unlinkat(dir.fd, name.c_str(), 0);
            *error = "picture '" + source + "' is not a readable regular file";
            return false;
        }
        *made = folder + "/" + name;
        return true;
    }
    *error = "cannot find a fresh name in " + folder;
    return false;
}

void prune_pictures(const std::string &folder, const std::vector<std::string> &keep)
{
    std::string ignored;
    int fd = open_own_folder(folder, false, &ignored);
    if (fd < 0)
        return;
    DIR *dir = fdopendir(fd);  // owns fd from here on
    if (!dir) {
        close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent *entry = readdir(dir))
        names.push_back(entry->d_name);
    for (const auto &name : pictures_to_prune(OwnPictures::BridgeCopies, folder, names, keep))
        unlinkat(dirfd(dir), name.c_str(), 0);
    closedir(dir);
}
