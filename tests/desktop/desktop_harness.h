#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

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
    const std::string &dir() const { return dir_; }    // scratch space, removed at the end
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

    // The background keys by their GConf names ("picture_filename"), in the
    // store the test runs against (key_store()): GConf through gconftool-2,
    // the GSettings store through dconf's own tool. get_key is "" when unset.
    bool set_key(const std::string &name, const std::string &value);
    bool set_bool_key(const std::string &name, bool value);
    std::string get_key(const std::string &name);

private:
    bool start_x();
    bool start_bus();
    pid_t start_with_fd(const std::vector<std::string> &argv, int *read_fd, const char *log);

    int width_, height_;
    std::string error_, dir_, home_, display_;
    pid_t xvfb_ = -1, bus_ = -1;
    std::vector<pid_t> groups_;
    void *keeper_ = nullptr;  // a connection held open so the server never resets
};

// LUMARA_KEY_STORE ("gconf" or "gsettings"), else the build's own store.
std::string key_store();

struct Rgb8 {
    int r, g, b;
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

// Whether an X resource (a pixmap) still exists on the server.
bool pixmap_exists(unsigned long id);

bool near(Rgb8 a, Rgb8 b, int tolerance);
std::string to_string(Rgb8 c);

// Polls cond every 50 ms until it holds or seconds pass; returns its last value.
bool wait_for(const std::function<bool()> &cond, double seconds);

std::string read_text(const std::string &path);
bool write_text(const std::string &path, const std::string &text);

// A 40x30 PNG split unevenly at (10, 10), so every placement puts the
// split somewhere else: red top-left, green top-right, blue bottom-left,
// yellow bottom-right.
bool write_quadrant_png(const std::string &path);
extern const Rgb8 kRed, kGreen, kBlue, kYellow;

// The quadrant picture enlarged factor times without smoothing, in
// gdk-pixbuf's format type ("png", "jpeg").
bool write_quadrant_picture(const std::string &path, const char *type, int factor);

// A width x height picture of one colour, in gdk-pixbuf's format type
// ("png", "jpeg").
bool write_solid_picture(const std::string &path, const char *type, int width, int height,
                         Rgb8 colour);

// A picture of random pixels, which compresses badly, so cutting its file
// short really leaves rows out.
bool write_noise_picture(const std::string &path, const char *type, int width, int height);

// A PNG of a few kilobytes whose header claims width x height pixels: a
// valid header and the first rows of the picture, all zero, then its end.
bool write_png_bomb(const std::string &path, int width, int height);

// A whole PNG (the quadrant picture) grown to total_bytes by a private
// chunk of zeros, which decoders skip; the zeros are a hole in the file.
bool write_padded_png(const std::string &path, long total_bytes);

// Keeps only the first half of the file.
bool cut_in_half(const std::string &path);

// Peak resident memory of a process (VmHWM), in kilobytes; -1 if unknown.
long peak_memory_kb(pid_t pid);

// User and system CPU time a process has used so far, in clock ticks.
long cpu_ticks(pid_t pid);

// The processes pid has started and not yet reaped.
std::vector<pid_t> child_processes(pid_t pid);
