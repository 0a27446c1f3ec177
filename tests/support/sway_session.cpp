/*
 * Runs sway without a screen as the user nobody, in a temporary folder holding its config, home,
 * runtime folder and log. The constructor returns only when sway answers over its socket and, if
 * the config enables XWayland, when the X display is known; otherwise it stops sway and throws
 * with the log. Changing owner and user needs a test running as root.
 */
#include "sway_session.h"

#include "processes.h"
#include "wait.h"

#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace lumara_test {

// Empty when nothing matches; of several matches, glob's sorted order decides.
static std::string first_match(const std::string &pattern)
{
    glob_t found;
    std::string path;
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0)
        path = found.gl_pathv[0];
    globfree(&found);
    return path;
}

HeadlessSway::HeadlessSway(const std::string &config, double timeout_s)
{
    const passwd *nobody = getpwnam("nobody");
    if (!nobody)
        throw std::runtime_error("there is no user nobody to run sway as");
    // Lets nobody pass through to the folders below, which only it may enter.
    chmod(dir_.path.c_str(), 0755);
    runtime_ = dir_.path + "/run";
    const std::string home = dir_.path + "/home";
    for (const std::string &d : {runtime_, home}) {
        if (mkdir(d.c_str(), 0700) != 0 || chown(d.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
            throw std::runtime_error("cannot make " + d + " for sway");
    }
    // XWayland lets in only its own user; the line below, run in the
    // session, lets root in too and then says which display it is.
    const std::string display_file = home + "/x-display";
    std::string text = config;
    // Written under another name and then moved, so the polling below never reads a half-written
    // display name.
    if (config.find("xwayland enable") != std::string::npos)
        text += "\nexec sh -c 'xhost +si:localuser:root >/dev/null && echo \"$DISPLAY\" > " + display_file
              + ".new && mv " + display_file + ".new " + display_file + "'\n";
    const std::string config_path = dir_.path + "/config";
    write_file(config_path, text);
    chmod(config_path.c_str(), 0644);

    SpawnOptions options;
    options.out_path = dir_.path + "/sway.log";
    options.err_path = options.out_path;
    // setpriv and env each replace themselves with the next program, so pid_ ends up as sway's
    // own. env -i keeps the test's environment out.
    pid_ = spawn({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "env", "-i",
                  "PATH=/usr/bin:/bin", "HOME=" + home, "XDG_RUNTIME_DIR=" + runtime_, "WLR_BACKENDS=headless",
                  "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1", "sway", "-c", config_path},
                 options);
    const bool xwayland = text != config;
    const bool up = wait_until(
        [&] {
            // Looked up on each try, as the socket's full name is not known beforehand; a socket
            // file alone does not show that sway answers yet.
            socket_ = first_match(runtime_ + "/sway-ipc.*.sock");
            if (socket_.empty() || msg({"-t", "get_version"}) != 0)
                return false;
            if (xwayland)
                x_display_ = read_file(display_file).substr(0, read_file(display_file).find('\n'));
            return !xwayland || !x_display_.empty();
        },
        timeout_s, 100);
    if (!up) {
        const std::string why = "sway did not start:\n" + log();
        // A constructor that throws gets no destructor call, so sway is stopped here.
        stop_process_group(pid_, 5);
        throw std::runtime_error(why);
    }
}

HeadlessSway::~HeadlessSway()
{
    if (pid_ > 0)
        stop_process_group(pid_, 5);
}

int HeadlessSway::msg(const std::vector<std::string> &args, std::string *out) const
{
    std::vector<std::string> argv = {"swaymsg", "-s", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    // On a timeout or signal the result is 128 plus the signal, so any failure is nonzero.
    RunResult r = run(argv, {}, 10);
    if (out)
        *out = r.out + r.err;
    return r.code();
}

std::string HeadlessSway::log() const
{
    return read_file(dir_.path + "/sway.log").substr(0, 4000);
}

}  // namespace lumara_test
