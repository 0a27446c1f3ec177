#include "outdir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumara {

static std::string errno_text()
{
    return std::strerror(errno);
}

// mkdir -p for the directories above a file.
static bool make_parents(const std::string &file, std::string *error)
{
    for (size_t pos = file.find('/', 1); pos != std::string::npos; pos = file.find('/', pos + 1)) {
        std::string dir = file.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            *error = "create directory '" + dir + "' failed: " + errno_text();
            return false;
        }
    }
    return true;
}

static bool write_all(int fd, const uint8_t *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A web server reading the file while it is replaced sees either the old or
// the new picture: the new one is complete on disk before the rename.
static bool write_atomically(const std::string &path, const std::vector<uint8_t> &data,
                             std::string *error)
{
    size_t slash = path.rfind('/');
    std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) {
        *error = "create temporary file for '" + path + "' failed: " + errno_text();
        return false;
    }
    bool ok = write_all(fd, data.data(), data.size()) && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    std::string why = ok ? "" : errno_text();
    if (close(fd) != 0 && ok) {
        ok = false;
        why = errno_text();
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        why = errno_text();
    }
    if (!ok) {
        unlink(tmp.c_str());
        *error = "write '" + path + "' failed: " + why;
    }
    return ok;
}

bool write_frame_files(const std::string &dir, const FrameSet &frames, std::string *error)
{
    std::string base = dir;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    // Every picture gets its chance: on a nearly full disk the small ones
    // may still fit.
    size_t failed = 0;
    std::string first;
    for (const EncodedPicture &pic : frames.pictures) {
        std::string path = base + pic.path;
        std::string why;
        if (!make_parents(path, &why) || !write_atomically(path, pic.jpeg, &why)) {
            if (failed++ == 0)
                first = why;
        }
    }
    if (failed == 0)
        return true;
    *error = first;
    if (frames.pictures.size() > 1)
        *error += " (" + std::to_string(failed) + " of " + std::to_string(frames.pictures.size())
                  + " pictures not written)";
    return false;
}

} // namespace lumara
