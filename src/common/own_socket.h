// Where a user's own lumara-server listens: a UNIX domain socket in a folder
// nobody else may enter, so that no other account can answer in its place
// or see what it is asked. lumara-server makes it; gtk-lumara asks there.
#pragma once

#include <string>

namespace lumara {

// The socket's name inside its folder.
constexpr const char *kOwnSocketName = "lumara-server.sock";

// The path of this user's socket: $XDG_RUNTIME_DIR/lumara-server.sock, or,
// in a session without a runtime folder, ~/.cache/lumara-server/ (made
// 0700 when make_folder; without, a fallback folder not made yet is no
// fault). False, with one line's reason in *error, when
// the folder is not this user's, others may enter it, it cannot be made, or
// the path is longer than a socket address holds.
bool own_socket_path(std::string *path, std::string *error, bool make_folder);

// The longest path a socket address holds on this system.
size_t socket_path_max();

} // namespace lumara
