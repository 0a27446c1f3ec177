// lumara-server on the user's own socket, as the login entry and a user
// start it: who can reach it, and every odd state of its folder and socket.
// Other users are other uids, taken on with setpriv (the test runs as root).
#include "server_support.h"
#include "programs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string kServer = LUMARA_SERVER_BIN;
const char *const kInstant = "2024-03-20T12:00:00Z";

std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string text_of(const std::string &path)
{
    std::vector<unsigned char> bytes;
    read_file(path, &bytes);
    return std::string(bytes.begin(), bytes.end());
}

// Another user: a uid of its own is all the kernel's checks look at (no
// session bus is involved here, so no account of that name is needed).
struct Account {
    // A command line run as this user, with only the given environment.
    std::string as(const std::string &env, const std::string &command) const
    {
        return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid)
               + " --clear-groups env -i PATH=/usr/bin:/bin " + env + " " + command;
    }
    uid_t uid;
};

const Account &owner()
{
    static const Account a{64731};
    return a;
}
const Account &stranger()
{
    static const Account a{64732};
    return a;
}

struct Served {
    pid_t pid = -1;
    std::string out, err;  // files
};

// Starts the server through the shell, as the given command line; its
// output goes to files in dir.
Served spawn(const std::string &dir, const std::string &command)
{
    Served s;
    s.out = dir + "/out";
    s.err = dir + "/err";
    // A run before in the same folder must not be read as this one's.
    unlink(s.out.c_str());
    unlink(s.err.c_str());
    s.pid = fork();
    if (s.pid == 0) {
        const std::string line = "exec " + command + " > " + quote(s.out) + " 2> " + quote(s.err);
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return s;
}

// Waits for the server to end; its exit status, -1 on a signal or timeout.
int wait_end(pid_t pid, double seconds)
{
    for (int i = 0; i < seconds * 20; i++) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(50000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

bool says_serving(const Served &s)
{
    for (int i = 0; i < 600; i++) {
        if (text_of(s.out).find("serving on") != std::string::npos)
            return true;
        int status;
        if (waitpid(s.pid, &status, WNOHANG) == s.pid)
            return false;
        usleep(50000);
    }
    return false;
}

void stop(Served &s)
{
    if (s.pid > 0) {
        kill(s.pid, SIGTERM);
        wait_end(s.pid, 10);
    }
    s.pid = -1;
}

// The picture curl gets over the socket, run as whoever as_prefix makes
// it; curl's exit status, the body in *body.
int fetch(const std::string &socket, const std::string &as_prefix, std::string *body)
{
    return run_command(as_prefix + "curl -q -sS --max-time 20 --unix-socket " + quote(socket)
                           + " -o - http://localhost/moon/800.jpg 2>/dev/null",
                       body);
}

bool is_picture(const std::string &body)
{
    lumara::Image image;
    return decode_jpeg(std::vector<unsigned char>(body.begin(), body.end()), &image) && image.width == 800;
}

// The process's listening TCP sockets, from its descriptors and the
// kernel's table.
int tcp_listeners(pid_t pid)
{
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(fds.c_str())) {
        while (dirent *e = readdir(d)) {
            char target[256];
            const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::strncmp(target, "socket:[", 8) == 0)
                inodes.insert(std::string(target + 8, n - 9));
        }
        closedir(d);
    }
    int count = 0;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string f[10];
            for (std::string &x : f)
                fields >> x;
            if (f[3] == "0A" && inodes.count(f[9]))
                count++;
        }
    }
    return count;
}

class OwnSocketTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir();
        chmod(dir.c_str(), 0755);
        run = dir + "/run";
        home = dir + "/home";
        mkdir(run.c_str(), 0700);
        mkdir(home.c_str(), 0700);
    }
    void TearDown() override
    {
        for (Served *s : {&first, &second})
            stop(*s);
        remove_tree(dir);
    }
    // The server as root with this runtime folder ("" for none).
    std::string root_server(const std::string &runtime, const std::string &args = "",
                            const std::string &env = "")
    {
        return "env -i HOME=" + quote(home) + (runtime.empty() ? "" : " XDG_RUNTIME_DIR=" + quote(runtime)) + " "
               + env + " " + quote(kServer) + " --time " + kInstant + " " + args;
    }
    std::string socket() const { return run + "/lumara-server.sock"; }

    std::string dir, run, home;
    Served first, second;
};

TEST_F(OwnSocketTest, ServesItsUserAloneAndNothingOverTcp)
{
    const Account &a = owner();
    const Account &b = stranger();
    ASSERT_EQ(chown(run.c_str(), a.uid, a.uid), 0);
    ASSERT_EQ(chown(home.c_str(), a.uid, a.uid), 0);
    const std::string env = "HOME=" + quote(home) + " XDG_RUNTIME_DIR=" + quote(run);
    // The build tree may lie where only root reaches (a clone in /root).
    const std::string server = lumara_test::readable_copy(kServer, "lumara-server");
    first = spawn(dir, a.as(env, quote(server) + " --time " + kInstant));
    ASSERT_TRUE(says_serving(first)) << text_of(first.err);
    EXPECT_EQ(text_of(first.out).find("lumara-server: serving on " + socket() + ", for this user alone\n"),
              text_of(first.out).size() - ("lumara-server: serving on " + socket() + ", for this user alone\n").size());

    struct stat st;
    ASSERT_EQ(lstat(socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, a.uid);
    EXPECT_EQ(tcp_listeners(first.pid), 0);

    std::string body;
    const std::string as_a = "setpriv --reuid=" + std::to_string(a.uid) + " --regid=" + std::to_string(a.uid)
                             + " --clear-groups ";
    const std::string as_b = "setpriv --reuid=" + std::to_string(b.uid) + " --regid=" + std::to_string(b.uid)
                             + " --clear-groups ";
    EXPECT_EQ(fetch(socket(), as_a, &body), 0);
    EXPECT_TRUE(is_picture(body));
    // The folder keeps another account out; were it open, the socket's mode
    // would; and root, whom neither stops, is not answered.
    EXPECT_EQ(fetch(socket(), as_b, &body), 7);
    EXPECT_EQ(body, "");
    ASSERT_EQ(chmod(run.c_str(), 0711), 0);
    EXPECT_EQ(fetch(socket(), as_b, &body), 7);
    ASSERT_EQ(chmod(run.c_str(), 0700), 0);
    EXPECT_NE(fetch(socket(), "", &body), 0);
    EXPECT_FALSE(is_picture(body));
    // Still serving its user after those.
    EXPECT_EQ(fetch(socket(), as_a, &body), 0);
    EXPECT_TRUE(is_picture(body));

    kill(first.pid, SIGTERM);
    EXPECT_EQ(wait_end(first.pid, 10), 0);
    first.pid = -1;
    EXPECT_NE(lstat(socket().c_str(), &st), 0) << "the socket outlived its server";
}

struct FolderCase {
    const char *name;
    std::function<std::string(const std::string &run)> prepare;  // the XDG_RUNTIME_DIR to give
    const char *line;  // what the one line on standard error must hold
};

// A folder that is not the user's alone, or a path a socket cannot have:
// one line, status 1, and no socket made anywhere.
TEST_F(OwnSocketTest, RefusesFoldersOthersCouldEnterAndPathsTooLong)
{
    const uid_t other = owner().uid;
    const FolderCase cases[] = {
        {"another user's folder",
         [&](const std::string &r) { EXPECT_EQ(chown(r.c_str(), other, other), 0); return r; },
         "belongs to uid 64731, not to this user (uid 0)"},
        {"open to everyone",
         [](const std::string &r) { EXPECT_EQ(chmod(r.c_str(), 01777), 0); return r; },
         "is open to other users (mode 1777; it must be 0700)"},
        {"open to its group", [](const std::string &r) { EXPECT_EQ(chmod(r.c_str(), 0750), 0); return r; },
         "is open to other users (mode 0750; it must be 0700)"},
        {"not absolute", [](const std::string &) { return std::string("run/user/0"); },
         "the runtime folder XDG_RUNTIME_DIR='run/user/0' is not an absolute path"},
        {"missing", [](const std::string &r) { return r + "/gone"; }, "No such file or directory"},
        {"a file", [](const std::string &r) { std::ofstream(r + "/file") << "x"; return r + "/file"; },
         "is not a folder"},
        {"too long",
         [](const std::string &r) {
             std::string deep = r;
             while (deep.size() < 100) {
                 deep += "/abcdefghijklmnopqrstuvwxyz";
                 EXPECT_EQ(mkdir(deep.c_str(), 0700), 0);
             }
             return deep;
         },
         "bytes long, more than the 107 this system allows"},
    };
    for (const FolderCase &c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(run);
        mkdir(run.c_str(), 0700);
        const std::string runtime = c.prepare(run);
        Served s = spawn(dir, root_server(runtime));
        EXPECT_EQ(wait_end(s.pid, 60), 1);
        const std::string err = text_of(s.err);
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_EQ(err.rfind("lumara-server: ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("; not serving\n"), std::string::npos) << err;
        std::string found;
        run_command("find " + quote(dir) + " -type s", &found);
        EXPECT_EQ(found, "");
    }
}

// Without a runtime folder: a folder of the user's own in the home, made
// 0700; one of that name open to others is refused, not taken.
TEST_F(OwnSocketTest, WithoutARuntimeFolderUsesAPrivateFolderInTheHome)
{
    const std::string folder = home + "/.cache/lumara-server";
    first = spawn(dir, root_server(""));
    ASSERT_TRUE(says_serving(first)) << text_of(first.err);
    EXPECT_NE(text_of(first.out).find("serving on " + folder + "/lumara-server.sock"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string body;
    EXPECT_EQ(fetch(folder + "/lumara-server.sock", "", &body), 0);
    EXPECT_TRUE(is_picture(body));
    stop(first);

    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    second = spawn(dir, root_server(""));
    EXPECT_EQ(wait_end(second.pid, 60), 1);
    second.pid = -1;
    EXPECT_NE(text_of(second.err).find("the socket's folder '" + folder + "' is open to other users"),
              std::string::npos)
        << text_of(second.err);
}

// A socket left by a server that died is replaced; one that answers is
// left to its server, and the second server ends at once with status 0;
// anything else in its place stays as it is.
TEST_F(OwnSocketTest, StaleSocketIsReplacedAndALiveServerKept)
{
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket().c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        close(fd);
    }
    first = spawn(dir, root_server(run));
    ASSERT_TRUE(says_serving(first)) << text_of(first.err);
    EXPECT_EQ(text_of(first.err),
              "lumara-server: replacing the socket '" + socket() + "' left by a server that is gone\n");

    // A server of the same user, by hand: the one serving stays.
    const std::string second_dir = dir + "/second";
    mkdir(second_dir.c_str(), 0700);
    second = spawn(second_dir, root_server(run, "--longitude 135"));
    EXPECT_EQ(wait_end(second.pid, 30), 0);
    second.pid = -1;
    EXPECT_EQ(text_of(second_dir + "/out"),
              "lumara-server: centred on longitude 135.00\n"
              "lumara-server: a server of this user already answers on " + socket() + "; leaving it to that one\n");
    EXPECT_EQ(text_of(second_dir + "/err"), "");
    EXPECT_TRUE(first.pid > 0 && kill(first.pid, 0) == 0);
    struct stat st;
    EXPECT_EQ(lstat(socket().c_str(), &st), 0);
    stop(first);

    // Something of the user's in the socket's place.
    std::ofstream(socket()) << "notes";
    second = spawn(dir, root_server(run));
    EXPECT_EQ(wait_end(second.pid, 30), 1);
    second.pid = -1;
    EXPECT_EQ(text_of(second.err), "lumara-server: '" + socket() + "' is in the way and is not a socket; not "
                                                                     "replacing it; not serving\n");
    EXPECT_EQ(text_of(socket()), "notes");
}

// The memory files a process holds for the frames it serves.
int frame_files(pid_t pid)
{
    int count = 0;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(fds.c_str())) {
        while (dirent *e = readdir(d)) {
            char target[256];
            const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind("/memfd:lumara-frame", 0) == 0)
                count++;
        }
        closedir(d);
    }
    return count;
}

// Whole pictures go out on the socket from the rendered frame's memory
// file. Clients that leave in the middle of them (their answers waiting for
// room) end only their own connections: the server goes on, and curl gets
// the same picture whole after them.
TEST_F(OwnSocketTest, ClientsLeavingMidPictureLeaveItServing)
{
    first = spawn(dir, root_server(run));
    ASSERT_TRUE(says_serving(first)) << text_of(first.err);
    std::string before;
    ASSERT_EQ(fetch(socket(), "", &before), 0);
    ASSERT_TRUE(is_picture(before));
    EXPECT_GE(frame_files(first.pid), 1);
    std::string requests;
    for (int i = 0; i < 12; i++)
        requests += "GET /moon/800.jpg HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (int round = 1; round <= 4; round++) {
        for (int i = 0; i < 4; i++) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strcpy(addr.sun_path, socket().c_str());
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
            const timeval wait{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            ASSERT_EQ(send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(requests.size()));
            char some[4096];
            EXPECT_GT(recv(fd, some, sizeof some, 0), 0);
            close(fd);
        }
        std::string after;
        EXPECT_EQ(fetch(socket(), "", &after), 0) << "round " << round;
        EXPECT_EQ(after, before) << "round " << round;
    }
    EXPECT_TRUE(kill(first.pid, 0) == 0);
    EXPECT_EQ(text_of(first.err), "");
}

// --port, on the command line or in the options file, serves over TCP as
// before, and then no socket is made.
TEST_F(OwnSocketTest, PortServesOverTcpInstead)
{
    const std::string config = dir + "/config/lumara-server";
    std::string made;
    ASSERT_EQ(run_command("mkdir -p " + quote(config), &made), 0) << made;
    for (const char *how : {"command line", "options file"}) {
        SCOPED_TRACE(how);
        const bool file = std::strcmp(how, "options file") == 0;
        std::ofstream(config + "/options") << (file ? "port 0\n" : "");
        Served s = spawn(dir, root_server(run, file ? "" : "--port 0", "XDG_CONFIG_HOME=" + quote(dir + "/config")));
        ASSERT_TRUE(says_serving(s)) << text_of(s.err);
        EXPECT_NE(text_of(s.out).find("serving on http://127.0.0.1:"), std::string::npos);
        EXPECT_EQ(tcp_listeners(s.pid), 1);
        struct stat st;
        EXPECT_NE(lstat(socket().c_str(), &st), 0);
        stop(s);
    }
}

// A systemd socket unit's way: the socket exists first, and the server
// starts on the first request and serves on what it was handed.
TEST_F(OwnSocketTest, StartsOnTheFirstRequestToASocketItIsHanded)
{
    if (access("/usr/bin/systemd-socket-activate", X_OK) != 0)
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    first = spawn(dir, "env -i HOME=" + quote(home) + " /usr/bin/systemd-socket-activate -l " + quote(socket()) + " "
                           + quote(kServer) + " --time " + kInstant);
    struct stat st;
    for (int i = 0; i < 100 && lstat(socket().c_str(), &st) != 0; i++)
        usleep(50000);
    ASSERT_EQ(lstat(socket().c_str(), &st), 0) << text_of(first.err);
    std::string body;
    EXPECT_EQ(fetch(socket(), "", &body), 0) << text_of(first.err);
    EXPECT_TRUE(is_picture(body));
    EXPECT_NE(text_of(first.out).find("lumara-server: serving on " + socket() + ", for this user alone\n"),
              std::string::npos)
        << text_of(first.out);
}

} // namespace
