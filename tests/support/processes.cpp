/*
 * Starts programs with fork and exec, waits for them, stops them and reads their figures from
 * /proc. The child side of spawn does all the set-up before exec; run and run_merged share
 * run_to_end, which waits with a time limit and then reads the output from temporary files. An
 * ended child can be reaped just once, so whichever waitpid succeeds must record that: Process
 * does it in reaped and status, stop_process_group in a local flag.
 */
#include "processes.h"

#include "files.h"
#include "wait.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace lumara_test {

namespace {

// Runs in the forked child, so failure leaves through _exit, which skips the exit handlers and
// stdio buffers copied from the test process.
void redirect(int fd, const std::string &path, bool append)
{
    int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    int file = open(path.c_str(), flags, 0644);
    if (file < 0)
        _exit(126);
    dup2(file, fd);
    close(file);
}

// Exit code 3 gives 3; death by SIGKILL gives -1 with 9 in *signal_out. A normal exit leaves
// *signal_out alone, so the caller presets it.
int decode_status(int raw, int *signal_out)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (signal_out && WIFSIGNALED(raw))
        *signal_out = WTERMSIG(raw);
    return -1;
}

RunResult run_to_end(const std::vector<std::string> &argv, SpawnOptions options,
                     double timeout_s, bool merged)
{
    TempDir io("lumara-run");
    options.out_path = io.path + "/out";
    options.err_path = merged ? options.out_path : io.path + "/err";
    RunResult result;
    pid_t child = spawn(argv, options);
    if (child < 0)
        return result;
    int raw = 0;
    // The condition itself reaps the child and fills raw; WNOHANG yields 0 while it still runs.
    if (!wait_until([&] { return waitpid(child, &raw, WNOHANG) == child; }, timeout_s, 10)) {
        kill(-child, SIGKILL);
        kill(child, SIGKILL);
        // Collects the killed child, so no zombie stays and raw holds its end: SIGKILL makes
        // code() 137.
        waitpid(child, &raw, 0);
    }
    result.status = decode_status(raw, &result.signal);
    result.out = read_file(options.out_path);
    if (options.err_path != options.out_path)
        result.err = read_file(options.err_path);
    return result;
}

}  // namespace

// The child never returns from here: it becomes the program or exits with 97 (descriptor limit),
// 126 (folder or output file) or 127 (exec failed).
pid_t spawn(const std::vector<std::string> &argv, const SpawnOptions &options)
{
    pid_t child = fork();
    if (child != 0) {
        // Set on both sides, so that it holds whichever runs first.
        if (child > 0 && options.own_group)
            setpgid(child, child);
        return child;
    }
    if (options.own_group)
        setpgid(0, 0);
    if (options.max_files > 0) {
        struct rlimit files = {options.max_files, options.max_files};
        if (setrlimit(RLIMIT_NOFILE, &files) != 0)
            _exit(97);
    }
    for (const auto &kv : options.env)
        setenv(kv.first.c_str(), kv.second.c_str(), 1);
    // After the additions, so a name in both env and unset ends up unset.
    for (const auto &name : options.unset)
        unsetenv(name.c_str());
    // Before the output files are opened, so relative output paths start from cwd.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
        _exit(126);
    if (!options.out_path.empty())
        redirect(1, options.out_path, options.append);
    // One shared open file has one offset; opening the path twice would let the two streams
    // overwrite each other.
    if (options.err_path == options.out_path && !options.out_path.empty())
        dup2(1, 2);
    else if (!options.err_path.empty())
        redirect(2, options.err_path, options.append);
    // With ready_fd already 3 there is nothing to move, and the close would shut the very
    // descriptor the child needs.
    if (options.ready_fd >= 0 && options.ready_fd != 3) {
        dup2(options.ready_fd, 3);
        close(options.ready_fd);
    }
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) {
        dup2(in, 0);
        close(in);
    }
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails; the message lands in the child's redirected standard error.
    fprintf(stderr, "cannot run %s: %s\n", args[0], strerror(errno));
    _exit(127);
}

RunResult run(const std::vector<std::string> &argv, const Environment &env, double timeout_s,
              const std::string &cwd)
{
    SpawnOptions options;
    options.env = env;
    options.cwd = cwd;
    return run_to_end(argv, options, timeout_s, false);
}

RunResult run_merged(const std::vector<std::string> &argv, double timeout_s)
{
    return run_to_end(argv, SpawnOptions(), timeout_s, true);
}

int run_command(const std::string &command, std::string *out)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    size_t n;
    out->clear();
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out->append(buffer, n);
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool stop_process_group(pid_t group, double grace_s)
{
    // Zero would signal our own group, and a failed spawn's -1 would turn into process 1.
    if (group <= 0)
        return true;
    bool leader_gone = false;
    auto leader_ended = [&] {
        if (!leader_gone) {
            pid_t r = waitpid(group, nullptr, WNOHANG);
            // waitpid fails for a leader that is not our child; signal 0 then tests whether it
            // exists.
            leader_gone = r == group || (r < 0 && kill(group, 0) != 0);
        }
        return leader_gone;
    };
    auto group_gone = [&] {
        // An unreaped leader still counts as a group member, so without this the group would never
        // look gone.
        leader_ended();
        return kill(-group, 0) != 0;
    };
    if (group_gone())
        return true;
    kill(-group, SIGTERM);
    if (wait_until(group_gone, grace_s, 20))
        return true;
    // Taken before SIGKILL: the result is true if the leader ended in time, even when others in
    // the group had to be killed.
    bool ended = leader_ended();
    kill(-group, SIGKILL);
    if (!leader_gone)
        waitpid(group, nullptr, 0);
    return ended;
}

Process::Process(const std::vector<std::string> &argv, const Environment &env,
                 const std::string &cwd)
{
    std::string dir = make_temp_dir("lumara-proc");
    SpawnOptions options;
    options.env = env;
    options.cwd = cwd;
    options.out_path = out_path = dir + "/out";
    options.err_path = err_path = dir + "/err";
    pid = spawn(argv, options);
}

Process::~Process()
{
    if (!reaped && pid > 0) {
        kill(pid, SIGTERM);
        if (wait_exit(3) == -2) {
            kill(pid, SIGKILL);
            wait_exit(3);
        }
    }
    // Whatever the child left running in its group goes with it.
    if (pid > 0)
        kill(-pid, SIGKILL);
    remove_tree(out_path.substr(0, out_path.rfind('/')));
}

// Reaps the child when it finds it ended, hence the mutable fields. Later calls stop at reaped,
// since the pid may by then belong to another process.
bool Process::alive() const
{
    if (reaped)
        return false;
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) == pid) {
        reaped = true;
        status = decode_status(raw, nullptr);
        return false;
    }
    return true;
}

int Process::wait_exit(double timeout_s)
{
    if (!wait_until([&] { return !alive(); }, timeout_s))
        return -2;
    return status;
}

std::string Process::out() const { return read_file(out_path); }
std::string Process::err() const { return read_file(err_path); }

long peak_memory_kb(pid_t pid)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        // "VmHWM:   5120 kB" gives 5120: stol skips the blanks and stops at the unit.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

long cpu_ticks(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold spaces; the fields after it do not.
    size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos)
        return -1;
    // Skips the parenthesis and the space: "12 (a b) S 1" leaves "S 1", starting at the state.
    std::istringstream fields(stat.substr(end_of_name + 2));
    std::string field;
    long utime = 0, stime = 0;
    // After the name: state is field 3, utime 14 and stime 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

std::vector<pid_t> child_processes(pid_t pid)
{
    std::vector<pid_t> children;
    std::error_code error;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // The kernel lists children under the thread that started them, so every thread is read. If
    // the process is gone, error is set and the list stays empty.
    for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
        std::istringstream list(read_file(task.path().string() + "/children"));
        pid_t child;
        while (list >> child)
            children.push_back(child);
    }
    return children;
}

}  // namespace lumara_test
