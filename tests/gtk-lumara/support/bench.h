#pragma once
// The test bench: private HOME, private D-Bus session (so the real GConf
// daemon starts fresh), the scripted loopback image server, and a way to run
// the real gtk-lumara binary and see what it printed.

#include <map>
#include <string>
#include <vector>

namespace bench {

// Paths baked in by CMake.
std::string source_dir();
std::string program();          // the built gtk-lumara
std::string image_server();     // tools/image-test-server.py
std::string fixture(const std::string &name);

// One temporary HOME for the whole test process, emptied by reset(); GLib
// caches the home directory on first use, so in-process tests cannot switch
// it. reset() leaves an empty ~/.gnome2 so start-up can proceed.
struct Home {
    static const std::string &path();
    static void reset();
    static void remove();            // at the end of the test process
    static std::string conf_dir();   // ~/.gnome2/Orvanta
    static std::string store_dir();  // ~/.gnome2/Orvanta/gtk-lumara
};

// A fresh directory under /tmp, removed on destruction.
struct TempDir {
    explicit TempDir(const std::string &name_hint = "lumara");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path;
};

// A private D-Bus session bus for this object's lifetime; exported through
// DBUS_SESSION_BUS_ADDRESS so gconftool-2 and the program use it. env goes
// to the bus and the services it starts: a HOME there is where dconf keeps
// the GSettings store, which gconf_get and gconf_set then read and write.
struct PrivateBus {
    explicit PrivateBus(const std::map<std::string, std::string> &env = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;
    std::string address;
    std::string old_address;
    int pid = -1;
};

// The scripted image server on the port the test build asks for.
struct ImageServer {
    // script: JSON list of answers (see tools/image-test-server.py); empty
    // means every request gets the default picture.
    explicit ImageServer(const std::string &script_json = "[]",
                         const std::string &image = fixture("picture.jpg"));
    ~ImageServer();
    ImageServer(const ImageServer &) = delete;
    ImageServer &operator=(const ImageServer &) = delete;
    std::vector<std::string> requests() const;  // "GET /path" lines
    TempDir dir;
    int pid = -1;
};

struct RunResult {
    int status = -1;       // exit status, or -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

// Runs argv[0] with the given extra environment and waits (up to timeout_s,
// then SIGKILL). cwd empty = current directory.
RunResult run(const std::vector<std::string> &argv,
        const std::map<std::string, std::string> &env = {},
        double timeout_s = 30, const std::string &cwd = "");

// A background process, killed (SIGTERM then SIGKILL) on destruction.
struct Process {
    Process(const std::vector<std::string> &argv,
            const std::map<std::string, std::string> &env = {},
            const std::string &cwd = "");
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    bool alive() const;
    int wait_exit(double timeout_s);  // exit status, -1 on signal, -2 timeout
    std::string out_path, err_path;
    std::string out() const;
    std::string err() const;
    int pid = -1;
    mutable int status = -1;
    mutable bool reaped = false;
};

// Polls cond every 50 ms for up to timeout_s; true as soon as it holds.
template <typename F>
bool wait_for(F cond, double timeout_s);
bool wait_for_file(const std::string &path, double timeout_s);

// The store the background keys are tested in: LUMARA_KEY_STORE ("gconf" or
// "gsettings"), else the build's own. The two below follow it; keys are
// named by their GConf path in both.
std::string key_store();
std::string gconf_get(const std::string &key);   // value without newline, "" if unset
void gconf_set(const std::string &key, const std::string &value);

bool exists(const std::string &path);            // any kind of entry, lstat
std::string read_file(const std::string &path);
std::vector<std::string> read_lines(const std::string &path);  // without newlines
void write_file(const std::string &path, const std::string &data);
unsigned file_mode(const std::string &path);     // permission bits
std::vector<std::string> list_dir(const std::string &path);  // sorted names
std::string shell_quote(const std::string &s);

// A directory holding a fake `sleep` that returns at once and appends its
// arguments to calls.log there; put it first on PATH.
struct FakeSleepDir {
    FakeSleepDir();
    TempDir dir;
    std::string path_env() const;                // dir + ":" + $PATH
    std::vector<std::string> calls() const;
};

}  // namespace bench

#include "bench_wait.h"
