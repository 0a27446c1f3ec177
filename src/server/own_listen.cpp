#include "own_listen.h"

#include "own_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace lumara {

namespace {

constexpr int kFirstPassedFd = 3;  // sd_listen_fds(3)'s SD_LISTEN_FDS_START

// The service manager's hand-over: LISTEN_PID names this process and
// LISTEN_FDS counts the descriptors from 3 on. The variables are taken out
// of the environment so that nothing this process starts believes them.
int passed_socket()
{
    const char *pid = std::getenv("LISTEN_PID");
    const char *fds = std::getenv("LISTEN_FDS");
    const bool ours = pid && fds && std::strtol(pid, nullptr, 10) == static_cast<long>(getpid())
                      && std::strtol(fds, nullptr, 10) >= 1;
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!ours)
        return -1;
    int type = 0, listening = 0;
    socklen_t len = sizeof type;
    if (getsockopt(kFirstPassedFd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
        return -1;
    len = sizeof listening;
    if (getsockopt(kFirstPassedFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
        return -1;
    fcntl(kFirstPassedFd, F_SETFD, FD_CLOEXEC);
    fcntl(kFirstPassedFd, F_SETFL, fcntl(kFirstPassedFd, F_GETFL) | O_NONBLOCK);
    return kFirstPassedFd;
}

bool address_of(const std::string &path, sockaddr_un *addr)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path)
        return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether a server answers at path: a socket file whose listener is gone
// refuses the connection.
bool answers(const sockaddr_un &addr)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool up = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return up;
}

// The path a passed socket is bound to, when it has one.
std::string bound_path(int fd)
{
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 || addr.sun_family != AF_UNIX
        || len <= offsetof(sockaddr_un, sun_path) || addr.sun_path[0] == '\0')
        return "";
    return std::string(addr.sun_path, strnlen(addr.sun_path, len - offsetof(sockaddr_un, sun_path)));
}

// Closes the socket and removes its file when it was made here.
void release(OwnSocket *socket)
{
    // Removed while the lock is still held: a server starting now cannot
    // have put its own socket there yet.
    if (socket->how == OwnListen::listening && !socket->path.empty())
        unlink(socket->path.c_str());
    if (socket->fd >= 0)
        close(socket->fd);
    socket->fd = -1;
    if (socket->lock_fd >= 0)
        close(socket->lock_fd);
    socket->lock_fd = -1;
}

OwnListen judge(OwnSocket *out, std::string *error)
{
    out->fd = passed_socket();
    if (out->fd >= 0) {
        out->path = bound_path(out->fd);
        return OwnListen::activated;
    }
    if (!own_socket_path(&out->path, error, true))
        return OwnListen::failed;
    sockaddr_un addr;
    address_of(out->path, &addr);
    // Two servers of one user starting together would each find the name
    // free and take it from the other: the lock, held for the server's life,
    // lets one of them at a time judge the name.
    const std::string lock_path = out->path + ".lock";
    out->lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out->lock_fd < 0) {
        *error = "cannot open '" + lock_path + "': " + std::strerror(errno);
        return OwnListen::failed;
    }
    if (flock(out->lock_fd, LOCK_EX | LOCK_NB) != 0) {
        close(out->lock_fd);
        out->lock_fd = -1;
        if (errno == EWOULDBLOCK)
            return OwnListen::served;
        *error = "cannot lock '" + lock_path + "': " + std::strerror(errno);
        return OwnListen::failed;
    }
    struct stat st;
    if (lstat(out->path.c_str(), &st) == 0) {
        // Only a socket is ever replaced: anything else there is the user's.
        if (!S_ISSOCK(st.st_mode)) {
            *error = "'" + out->path + "' is in the way and is not a socket; not replacing it";
            return OwnListen::failed;
        }
        // A socket unit's socket, or a server started without the lock.
        if (answers(addr))
            return OwnListen::served;
        unlink(out->path.c_str());
        out->replaced = true;
    }
    out->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (out->fd < 0) {
        *error = std::string("cannot make a socket: ") + std::strerror(errno);
        return OwnListen::failed;
    }
    // The folder already keeps others out; the socket's own mode says so too.
    const mode_t old_mask = umask(0177);
    const int bound = bind(out->fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    const int bind_errno = errno;
    umask(old_mask);
    if (bound != 0 || listen(out->fd, 4096) != 0) {
        *error = "cannot listen on '" + out->path + "': " + std::strerror(bound != 0 ? bind_errno : errno);
        if (bound == 0)
            unlink(out->path.c_str());
        return OwnListen::failed;
    }
    return OwnListen::listening;
}

} // namespace

OwnListen own_listen(OwnSocket *out, std::string *error)
{
    out->how = judge(out, error);
    if (out->how == OwnListen::failed || out->how == OwnListen::served)
        release(out);
    return out->how;
}

OwnSocket::~OwnSocket()
{
    release(this);
}

} // namespace lumara
