#pragma once
// sway, headless (no GPU, no screen, software drawing), for tests of
// programs that live in a sway session. sway refuses to run as root, so it
// runs as the user nobody, in a folder of its own that is removed at the
// end; root reaches its IPC socket, its Wayland socket and (when the
// config enables it) its XWayland display.

#include "files.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace lumara_test {

class HeadlessSway {
public:
    // config: the config file's text. Throws std::runtime_error (with
    // sway's log) when sway does not answer within timeout_s.
    explicit HeadlessSway(const std::string &config, double timeout_s = 15);
    ~HeadlessSway();
    HeadlessSway(const HeadlessSway &) = delete;
    HeadlessSway &operator=(const HeadlessSway &) = delete;

    const std::string &socket() const { return socket_; }        // for SWAYSOCK
    const std::string &runtime_dir() const { return runtime_; }  // for XDG_RUNTIME_DIR
    std::string wayland_display() const { return "wayland-1"; }  // for WAYLAND_DISPLAY
    // XWayland's display, which root may use; "" when the config has no
    // `xwayland enable`.
    const std::string &x_display() const { return x_display_; }
    // swaymsg ARGS...: its exit status, what it printed in *out.
    int msg(const std::vector<std::string> &args, std::string *out = nullptr) const;
    std::string log() const;

private:
    TempDir dir_{"lumara-sway"};
    std::string runtime_, socket_, x_display_;
    pid_t pid_ = -1;
};

}  // namespace lumara_test
