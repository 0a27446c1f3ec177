#pragma once
// The pieces of a private desktop session: a home, an X server and a D-Bus
// session bus that no other test and nothing of the machine's shares.

#include "files.h"
#include "processes.h"

#include <sys/types.h>

#include <string>

namespace lumara_test {

// One temporary HOME for the whole test process, emptied by reset(). GLib
// caches the home directory on first use, so in-process tests cannot switch
// it. reset() leaves an empty ~/.gnome2 so gtk-lumara's start-up can proceed.
struct ProcessHome {
    static const std::string &path();
    static void reset();
    static void remove();            // at the end of the test process
    static std::string conf_dir();   // ~/.gnome2/Orvanta
    static std::string store_dir();  // ~/.gnome2/Orvanta/gtk-lumara
};

// A home of its own for the programs a test starts, set in this process's
// environment with the XDG folders inside it (none of the machine's).
struct PrivateHome {
    explicit PrivateHome(const std::string &dir);  // the home is dir/home
    std::string path;
};

// Xvfb on a display number of its own choosing, which it tells through
// -displayfd once it takes clients; throws std::runtime_error when it does
// not start. A connection is held open for its lifetime, so that with
// -noreset what a client leaves on it stays.
class XServer {
public:
    // log: where its messages go; "" for nowhere.
    XServer(int width, int height, const std::string &log = "");
    ~XServer();
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    const std::string &display() const { return display_; }

private:
    std::string start(int width, int height, const std::string &log);
    void stop();
    pid_t pid_ = -1;
    void *keeper_ = nullptr;
    std::string display_;
};

// A private D-Bus session bus for this object's lifetime, exported through
// DBUS_SESSION_BUS_ADDRESS so the programs (gconftool-2 among them) use it.
// env goes to the bus and the services it starts: a HOME there is where
// dconf keeps the GSettings store, and where the key helpers read it.
// Throws std::runtime_error when the bus does not start.
class SessionBus {
public:
    explicit SessionBus(const Environment &env = {}, const std::string &log = "");
    ~SessionBus();
    SessionBus(const SessionBus &) = delete;
    SessionBus &operator=(const SessionBus &) = delete;

    const std::string &address() const { return address_; }
    pid_t pid() const { return pid_; }

private:
    std::string address_, old_address_;
    pid_t pid_ = -1;
};

// A private bus standing in for the system bus, for the stand-ins of system
// services (NetworkManager): a session-like bus of its own, in a scratch
// folder, exported through DBUS_SYSTEM_BUS_ADDRESS for this object's
// lifetime. Throws std::runtime_error when it does not start.
class PrivateSystemBus {
public:
    PrivateSystemBus();
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus &) = delete;
    PrivateSystemBus &operator=(const PrivateSystemBus &) = delete;
    const std::string &address() const { return address_; }
private:
    TempDir dir_;
    std::string address_, old_address_;
    pid_t pid_ = -1;
};

// One line a starting program writes to fd, waiting at most timeout_s.
std::string read_ready_line(int fd, double timeout_s);

}  // namespace lumara_test
