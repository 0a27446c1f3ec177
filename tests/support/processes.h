#pragma once
// Programs a test starts: run to the end with what they printed, or kept
// running in the background and stopped with whatever they started.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace lumara_test {

using Environment = std::map<std::string, std::string>;

struct SpawnOptions {
    Environment env;                  // set in the child on top of ours
    std::vector<std::string> unset;   // taken out of the child's environment
    std::string cwd;                  // "" = ours
    std::string out_path = "/dev/null";  // "" = ours
    std::string err_path = "/dev/null";  // "" = ours; out_path's value = merged
    bool append = false;              // add to the files rather than empty them
    bool own_group = true;            // so that stopping it stops what it started
    unsigned long max_files = 0;      // descriptors it may open, hard limit too; 0 = ours
    int ready_fd = -1;                // handed to the child as descriptor 3, to say it is ready
};

// Starts argv (looked up in PATH); -1 when it cannot fork. A program that
// cannot be run exits with 127.
pid_t spawn(const std::vector<std::string> &argv, const SpawnOptions &options);

struct RunResult {
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
    // As a shell reports it: the exit status, or 128 and the signal.
    int code() const { return signal ? 128 + signal : status; }
};

// Runs argv to its end (after timeout_s its group is killed). Output goes
// through files, not pipes: programs it starts in the background may keep
// them open long after argv itself is done.
RunResult run(const std::vector<std::string> &argv, const Environment &env = {},
              double timeout_s = 30, const std::string &cwd = "");
// The same with standard error merged into out, in the order written.
RunResult run_merged(const std::vector<std::string> &argv, double timeout_s = 120);
// A shell command line; its exit status (-1 on a signal), output in *out.
int run_command(const std::string &command, std::string *out);

// Ends a process group: SIGTERM, then after grace_s SIGKILL. True when its
// leader ended on SIGTERM. The leader is reaped if it is our child.
bool stop_process_group(pid_t group, double grace_s);

// A background program in a group of its own, its output in files of its
// own; stopped (SIGTERM, then SIGKILL) with its group at the end.
struct Process {
    Process(const std::vector<std::string> &argv, const Environment &env = {},
            const std::string &cwd = "");
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    bool alive() const;
    int wait_exit(double timeout_s);  // exit status, -1 on signal, -2 timeout
    std::string out() const;
    std::string err() const;
    std::string out_path, err_path;
    int pid = -1;
    mutable int status = -1;
    mutable bool reaped = false;
};

// What /proc tells of a running process.
long peak_memory_kb(pid_t pid);  // VmHWM; -1 if unknown
long cpu_ticks(pid_t pid);       // user and system time so far, in clock ticks
std::vector<pid_t> child_processes(pid_t pid);  // started and not yet reaped

}  // namespace lumara_test
