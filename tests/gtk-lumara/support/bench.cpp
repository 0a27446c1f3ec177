/*
 * Gives tests throwaway surroundings and runs programs in them: temporary folders, a private HOME
 * and session bus, a local image server, a fake sleep and access to the stored background keys.
 * Children start through spawn(), which sends their output to files; run() waits and returns that
 * output, while Process leaves the child running and reads the files on request. Time limits are
 * kept by polling with wait_for(). PrivateBus changes this process's environment and sets
 * keys_home, from which gconf_get() and gconf_set() choose the HOME for dconf, so use one bus at a
 * time and make it before touching keys.
 */
#include "bench.h"

#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

std::string source_dir() { return LUMARA_TEST_SOURCE_DIR; }
std::string program() { return LUMARA_TEST_PROGRAM; }
std::string image_server() { return source_dir() + "/tools/image-test-server.py"; }
std::string fixture(const std::string &name) { return source_dir() + "/tests/fixtures/" + name; }

static std::string make_temp_dir(const std::string &hint)
{
    std::string tmpl = "/tmp/" + hint + "-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
    return buf.data();
}

static void remove_tree(const std::string &path)
{
    // The path goes to rm -rf, so an empty one or the root is turned away first.
    if (path.empty() || path == "/")
        return;
    // The "--" keeps a name with a leading dash from being read as an option. A failure is just
    // printed, since destructors call this and must not throw.
    std::string cmd = "rm -rf -- " + shell_quote(path);
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", path.c_str());
}

TempDir::TempDir(const std::string &hint) : path(make_temp_dir(hint)) {}
TempDir::~TempDir() { remove_tree(path); }

const std::string &Home::path()
{
    // Runs on the first call only: the folder is made and exported as HOME once, and the same path
    // is returned from then on, even after remove().
    static const std::string home = [] {
        std::string p = make_temp_dir("lumara-home");
        setenv("HOME", p.c_str(), 1);
        return p;
    }();
    return home;
}

void Home::reset()
{
    const std::string &home = path();
    // The folder is deleted and made again under the same name, so a home path GLib has already
    // cached stays right.
    remove_tree(home);
    g_mkdir(home.c_str(), 0700);
    g_mkdir((home + "/.gnome2").c_str(), 0700);
}

void Home::remove() { remove_tree(path()); }

std::string Home::conf_dir() { return path() + "/.gnome2/Orvanta"; }
std::string Home::store_dir() { return conf_dir() + "/gtk-lumara"; }

// The HOME whose dconf database holds the GSettings store: the one the
// current bus was given, else this process's.
static std::string keys_home;

PrivateBus::PrivateBus(const std::map<std::string, std::string> &env)
{
    // An empty old_address stands for "there was none"; the destructor then unsets the variable
    // instead of restoring it.
    if (const char *old = getenv("DBUS_SESSION_BUS_ADDRESS"))
        old_address = old;
    auto home = env.find("HOME");
    // Without a HOME in env this stays empty, and the dconf tool simply inherits this process's
    // HOME.
    keys_home = home != env.end() ? home->second : "";
    // With --fork the started process exits once the daemon is up, so run() returns while the bus
    // lives on. Its output is then two lines, the address and the pid.
    RunResult r = run({"dbus-daemon", "--session", "--fork", "--nopidfile",
                 "--print-address=1", "--print-pid=1"}, env, 10);
    std::istringstream lines(r.out);
    std::string pid_line;
    std::getline(lines, address);
    std::getline(lines, pid_line);
    if (r.status != 0 || address.empty() || pid_line.empty())
        throw std::runtime_error("dbus-daemon did not start: " + r.err);
    pid = std::stoi(pid_line);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

PrivateBus::~PrivateBus()
{
    // The GSettings store's dconf talks over this process's shared session
    // connection, which by default ends the process when its bus goes away.
    if (key_store() == "gsettings") {
        // This must come before the kill below: once the bus is gone, the connection would already
        // have ended the process. The unref gives back only the reference taken here.
        if (GDBusConnection *shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(shared, FALSE);
            g_object_unref(shared);
        }
    }
    keys_home.clear();
    // gconfd follows the bus away once it loses its connection.
    if (pid > 0)
        kill(pid, SIGTERM);
    if (old_address.empty())
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        setenv("DBUS_SESSION_BUS_ADDRESS", old_address.c_str(), 1);
}

static pid_t spawn(const std::vector<std::string> &argv,
                   const std::map<std::string, std::string> &env,
                   const std::string &cwd, const std::string &out_path,
                   const std::string &err_path);

ImageServer::ImageServer(const std::string &script_json, const std::string &image)
    : dir("lumara-server")
{
    write_file(dir.path + "/script.json", script_json);
    // The server's sign that it has started; waiting for it keeps a test from sending requests too
    // early. The port is fixed, so two servers cannot run side by side.
    std::string ready = dir.path + "/ready";
    std::vector<std::string> argv = {"python3", image_server(), "--port", "18642",
                                     "--image", image, "--script", dir.path + "/script.json",
                                     "--log", dir.path + "/requests.log",
                                     "--ready-file", ready};
    pid = spawn(argv, {}, "", "/dev/null", dir.path + "/server.err");
    if (!wait_for_file(ready, 20))
        throw std::runtime_error("image test server did not start: " +
                                 read_file(dir.path + "/server.err"));
}

ImageServer::~ImageServer()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        // Reaps the killed server, so no zombie stays behind. The dir member is destroyed after
        // this body, when nothing writes there any more.
        waitpid(pid, nullptr, 0);
    }
}

std::vector<std::string> ImageServer::requests() const
{
    return read_lines(dir.path + "/requests.log");
}

static pid_t spawn(const std::vector<std::string> &argv,
                   const std::map<std::string, std::string> &env,
                   const std::string &cwd, const std::string &out_path,
                   const std::string &err_path)
{
    // The parent returns at once with the child's pid; everything below runs in the child, which
    // leaves only through execvp or _exit. The latter skips the exit handlers and buffered output
    // copied from the test process.
    pid_t child = fork();
    if (child != 0)
        return child;
    // Own process group, so a timeout can end whatever the child started.
    setpgid(0, 0);
    // Adds to the inherited environment or overrides it. As execvp searches PATH afterwards, a
    // PATH given here also decides which argv[0] is found.
    for (auto &kv : env)
        setenv(kv.first.c_str(), kv.second.c_str(), 1);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
        _exit(126);
    int in = open("/dev/null", O_RDONLY);
    // Opened after the chdir, so a relative path would land in cwd; callers pass absolute ones.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // A program that could not be started shows up as exit status 127, as in a shell, not as an
    // exception.
    _exit(127);
}

// Exit code 3 gives 3; death by SIGKILL gives -1 with 9 in signal_out, if the caller passed one.
static int decode_status(int raw, int *signal_out)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (signal_out && WIFSIGNALED(raw))
        *signal_out = WTERMSIG(raw);
    return -1;
}

RunResult run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
        double timeout_s, const std::string &cwd)
{
    // Files rather than pipes: a child with much output cannot block on a full pipe, and a daemon
    // it leaves behind does not hold up the return.
    TempDir io("lumara-run");
    std::string out = io.path + "/out", err = io.path + "/err";
    pid_t child = spawn(argv, env, cwd, out, err);
    RunResult result;
    int raw = 0;
    // waitpid gives 0 while the child runs and its pid once it has ended, which also reaps it and
    // fills raw.
    bool done = wait_for([&] { return waitpid(child, &raw, WNOHANG) == child; }, timeout_s);
    if (!done) {
        // The negative pid reaches the whole group; the second kill covers a child that has not
        // yet got to setpgid. The result then has status -1 and signal 9.
        kill(-child, SIGKILL);
        kill(child, SIGKILL);
        waitpid(child, &raw, 0);
    }
    result.status = decode_status(raw, &result.signal);
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
}

Process::Process(const std::vector<std::string> &argv,
                 const std::map<std::string, std::string> &env, const std::string &cwd)
{
    char tmpl[] = "/tmp/lumara-proc-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    out_path = dir + "/out";
    err_path = dir + "/err";
    pid = spawn(argv, env, cwd, out_path, err_path);
}

Process::~Process()
{
    if (!reaped && pid > 0) {
        kill(pid, SIGTERM);
        // -2 means still running after 3 seconds, and only then does SIGKILL follow.
        if (wait_exit(3) == -2) {
            kill(pid, SIGKILL);
            wait_exit(3);
        }
    }
    // Whatever the child left running in its group goes with it.
    if (pid > 0)
        kill(-pid, SIGKILL);
    // Both output files lie in one temporary folder, found by cutting out_path at its last slash.
    remove_tree(out_path.substr(0, out_path.rfind('/')));
}

bool Process::alive() const
{
    if (reaped)
        return false;
    int raw = 0;
    // A child can be reaped only once, so its status is kept here for later calls. Without the
    // reaped flag, the next waitpid would fail and the ended child would count as alive.
    pid_t r = waitpid(pid, &raw, WNOHANG);
    if (r == pid) {
        reaped = true;
        status = decode_status(raw, nullptr);
        return false;
    }
    return true;
}

int Process::wait_exit(double timeout_s)
{
    // A timeout leaves the child running, so the call may be repeated.
    if (!wait_for([&] { return !alive(); }, timeout_s))
        return -2;
    return status;
}

std::string Process::out() const { return read_file(out_path); }
std::string Process::err() const { return read_file(err_path); }

bool wait_for_file(const std::string &path, double timeout_s)
{
    return wait_for([&] { return exists(path); }, timeout_s);
}

std::string key_store()
{
    // A variable set to nothing counts as unset.
    const char *store = getenv("LUMARA_KEY_STORE");
    if (store && *store)
        return store;
#ifdef LUMARA_HAVE_GCONF
    return "gconf";
#else
    return "gsettings";
#endif
}

// GConf's path of a background key as its place in our GSettings schema,
// where dconf keeps it: "/desktop/gnome/background/primary_color" is
// "/org/orvanta/lumara/background/primary-color".
static std::string dconf_path(const std::string &gconf_key)
{
    const std::string dir = "/desktop/gnome/background/";
    // True only when the key starts with dir; keys from elsewhere have no place in the schema.
    if (gconf_key.rfind(dir, 0) != 0)
        throw std::runtime_error("not a background key: " + gconf_key);
    std::string name = gconf_key.substr(dir.size());
    std::replace(name.begin(), name.end(), '_', '-');
    return "/org/orvanta/lumara/background/" + name;
}

// dconf's own tool, not the program's code: it reads and writes what dconf
// stores, and tells an unset key (no output) from one set to its default.
std::string gconf_get(const std::string &key)
{
    if (key_store() == "gsettings") {
        std::map<std::string, std::string> env;
        // dconf reads its database file under HOME directly, while writes go through the service
        // on the bus; both must mean the same HOME.
        if (!keys_home.empty())
            env["HOME"] = keys_home;
        RunResult r = run({"dconf", "read", dconf_path(key)}, env, 20);
        std::string text = r.out;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        if (text.empty())
            return "";
        // dconf prints GVariant text, so a string arrives in quotes: '#102030' has to be parsed to
        // yield #102030.
        GVariant *value = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, nullptr);
        if (!value)
            throw std::runtime_error("dconf read gave no value: " + text);
        // Stays empty for types other than string and boolean.
        std::string result;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
            result = g_variant_get_string(value, nullptr);
        else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            result = g_variant_get_boolean(value) ? "true" : "false";
        g_variant_unref(value);
        return result;
    }
    RunResult r = run({"gconftool-2", "--get", key}, {}, 20);
    std::string v = r.out;
    if (!v.empty() && v.back() == '\n')
        v.pop_back();
    return v;
}

void gconf_set(const std::string &key, const std::string &value)
{
    if (key_store() == "gsettings") {
        // A new GVariant has a floating reference; sinking it makes it ours to unref below.
        // Printing adds the quotes dconf expects, so fill is passed as 'fill'.
        GVariant *text = g_variant_ref_sink(g_variant_new_string(value.c_str()));
        char *printed = g_variant_print(text, FALSE);
        std::map<std::string, std::string> env;
        if (!keys_home.empty())
            env["HOME"] = keys_home;
        RunResult r = run({"dconf", "write", dconf_path(key), printed}, env, 20);
        g_free(printed);
        g_variant_unref(text);
        if (r.status != 0)
            throw std::runtime_error("dconf write failed: " + r.err);
        return;
    }
    RunResult r = run({"gconftool-2", "--type", "string", "--set", key, value}, {}, 20);
    if (r.status != 0)
        throw std::runtime_error("gconftool-2 --set failed: " + r.err);
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symlink exists too.
    return lstat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened reads as "", the same as an empty one.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    // A final newline adds no empty line: "a\nb\n" gives two entries.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

unsigned file_mode(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;
    // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
    // Unlike exists(), this follows links.
    return st.st_mode & 07777;
}

std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list. GDir leaves out "." and ".." and
    // promises no order, hence the sort.
    GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
    if (!dir)
        return names;
    while (const char *name = g_dir_read_name(dir))
        names.push_back(name);
    g_dir_close(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string shell_quote(const std::string &s)
{
    // Wraps the text in single quotes, so the shell expands nothing in it. The result is GLib's to
    // free, so it is copied first.
    char *q = g_shell_quote(s.c_str());
    std::string r(q);
    g_free(q);
    return r;
}

FakeSleepDir::FakeSleepDir() : dir("lumara-fake-sleep")
{
    std::string script = dir.path + "/sleep";
    // The log's path is written into the script, so it works from any folder; "sleep 5" appends
    // the line "5".
    write_file(script, "#!/bin/sh\n# fake sleep: records the call instead of waiting\n"
                       "echo \"$*\" >> " + shell_quote(dir.path + "/calls.log") + "\n");
    // write_file leaves the script without execute permission, and a PATH search would pass it
    // over.
    chmod(script.c_str(), 0755);
}

std::string FakeSleepDir::path_env() const
{
    const char *path = getenv("PATH");
    return dir.path + ":" + (path ? path : "/usr/bin:/bin");
}

std::vector<std::string> FakeSleepDir::calls() const
{
    // Before the first call there is no log, which reads as an empty list.
    return read_lines(dir.path + "/calls.log");
}

}  // namespace bench
