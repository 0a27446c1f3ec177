#pragma once
// A whole private desktop session for one test, and what its screen shows.

#include "key_store.h"
#include "files.h"
#include "pictures.h"
#include "processes.h"
#include "programs.h"
#include "session.h"
#include "wait.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace lumara_test {

// A private X server, D-Bus session bus and home directory for one test, set
// in this process's environment so every program the test starts uses them.
class DesktopSession {
public:
    DesktopSession(int width, int height);
    ~DesktopSession();
    DesktopSession(const DesktopSession &) = delete;
    DesktopSession &operator=(const DesktopSession &) = delete;

    // Empty when everything started; otherwise what did not.
    const std::string &error() const { return error_; }
    const std::string &dir() const { return dir_.path; }  // scratch space, removed at the end
    const std::string &home() const { return home_; }
    const std::string &display() const { return display_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // Runs argv to completion; stdout and stderr (merged) into *output if given.
    int run(const std::vector<std::string> &argv, std::string *output = nullptr);
    // Starts argv in its own process group, output to log_path; stopped at the end.
    // Without the display, it runs as under a Wayland desktop.
    pid_t spawn(const std::vector<std::string> &argv, const std::string &log_path,
                bool with_display = true);
    // Stops a group spawn started, now rather than at the end.
    void stop(pid_t group);
    // Also stops process groups that others (a login player) started for the test.
    void adopt(pid_t group);

    // The background keys by name, in the store the test runs against.
    bool set_key(const std::string &name, const std::string &value);
    bool set_bool_key(const std::string &name, bool value);
    std::string get_key(const std::string &name);

private:
    int width_, height_;
    TempDir dir_{"lumara-desktop-test"};
    std::string error_, home_, display_;
    std::unique_ptr<XServer> x_;
    std::unique_ptr<SessionBus> bus_;
    std::vector<pid_t> groups_;
};

// The root window's background as other clients see it: the pixmap named by
// _XROOTPMAP_ID, read back pixel by pixel.
struct RootCapture {
    unsigned long xroot_id = 0;
    unsigned long esetroot_id = 0;
    int width = 0, height = 0;
    std::vector<Rgb8> pixels;

    Rgb8 at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// False with *error when there is no pixmap to read.
bool capture_root(RootCapture *capture, std::string *error);

// What the root window itself shows at (x, y), whoever painted it (xsetroot
// sets a colour without any pixmap property).
bool root_window_pixel(int x, int y, Rgb8 *out);

// Whether an X resource (a pixmap) still exists on the server.
bool pixmap_exists(unsigned long id);

}  // namespace lumara_test
