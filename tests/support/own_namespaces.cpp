// lumara-test-namespaces COMMAND [ARG...]
//
// Runs one test in namespaces of its own: its own process numbers, so that
// gtk-lumara's "end the older instances by name" sees only the instances of
// this test; its own network, so that the loopback ports a test listens on
// are its own; and its own mounts, for the /proc that goes with those
// process numbers and the shared memory named after them. Tests that would
// otherwise wait for each other then run side by side. The X server and
// session bus the test was given stay reachable: both are sockets in the
// file system.
//
// Exits with the test's status (128 + N when a signal N ended it).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "lumara-test-namespaces: %s: %s\n", what, std::strerror(errno));
    _exit(125);
}

// A new network namespace starts with its loopback down.
void loopback_up()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket for the loopback interface");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0)
        die("reading the loopback interface");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
        die("bringing the loopback interface up");
    close(fd);
}

int status_of(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 125;
}

// The first process of the namespace: it adopts every process a test
// leaves behind and reaps it, as init would (a test that waits for a
// process to be gone must not find it a zombie), and when the test ends
// everything else in the namespace ends with it.
[[noreturn]] void be_init(char **command)
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        die("making the mounts private");
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        die("mounting /proc");
    // Names there are often made from process numbers (faketime's
    // semaphore is /faketime_sem_PID), which repeat from one namespace to
    // the next.
    if (mount("lumara-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        die("mounting /dev/shm");
    const pid_t test = fork();
    if (test < 0)
        die("fork");
    if (test == 0) {
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        execvp(command[0], command);
        die(command[0]);
    }
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended == test)
            _exit(status_of(status));
        if (ended < 0 && errno != EINTR)
            die("waiting for the test");
    }
}

pid_t init_pid = 0;

extern "C" void pass_on(int sig)
{
    // The namespace's first process ignores signals it has no handler
    // for; ending it ends the whole namespace.
    if (init_pid > 0)
        kill(init_pid, SIGKILL);
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: lumara-test-namespaces COMMAND [ARG...]\n");
        return 2;
    }
    if (unshare(CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWNS) != 0)
        die("new namespaces (this needs root)");
    loopback_up();
    signal(SIGTERM, pass_on);
    signal(SIGINT, pass_on);
    signal(SIGHUP, pass_on);
    init_pid = fork();
    if (init_pid < 0)
        die("fork");
    if (init_pid == 0) {
        // Whatever ends this launcher (CTest's timeout kills it) ends the
        // namespace too.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        be_init(argv + 1);
    }
    int status = 0;
    while (waitpid(init_pid, &status, 0) < 0)
        if (errno != EINTR)
            die("waiting for the namespace");
    return status_of(status);
}
