// Listening for the user alone: the UNIX domain socket of
// src/common/own_socket.h, or the one systemd's socket unit hands over.
#pragma once

#include <string>

namespace lumara {

enum class OwnListen {
    listening,  // *fd listens; the socket is ours to remove at the end
    activated,  // *fd was handed over by the service manager: it removes it
    served,     // another server of this user already answers there
    failed,     // *error says why
};

struct OwnSocket {
    int fd = -1;       // given up (-1) once a server has taken it over
    int lock_fd = -1;
    std::string path;  // also of a passed socket, for saying where it serves
    OwnListen how = OwnListen::failed;
    bool replaced = false;  // a socket whose server was gone was in its place
    OwnSocket() = default;
    OwnSocket(const OwnSocket &) = delete;
    OwnSocket &operator=(const OwnSocket &) = delete;
    ~OwnSocket();
};

// Takes the user's socket: the one a socket unit passed (LISTEN_FDS), else
// a new one at own_socket_path(). A socket left by a server that ended
// without removing it is replaced; one that answers is left alone.
// Sets out->how to the outcome and returns it.
OwnListen own_listen(OwnSocket *out, std::string *error);

} // namespace lumara
