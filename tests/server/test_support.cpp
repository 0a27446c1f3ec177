/*
 * Supports the server tests: it decodes and reads files, runs shell commands and starts the server
 * as a child process. start_server sends the child's standard output to a log in the given
 * directory and polls that log with read_file until the port appears. remove_tree relies on the
 * name that make_temp_dir gives its directories. Nothing is remembered between calls, so the
 * caller keeps track of directories and pids.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

double at(const std::string &iso)
{
    double t = 0;
    EXPECT_TRUE(lumara::parse_iso8601(iso, &t)) << iso;
    return t;
}

bool decode_jpeg(const std::vector<unsigned char> &data, lumara::Image *out)
{
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    int w, h, ss, cs;
    if (!tj || data.empty()
        || tjDecompressHeader3(tj.get(), data.data(), data.size(), &w, &h, &ss, &cs) != 0)
        return false;
    out->width = w;
    out->height = h;
    out->rgb.assign(static_cast<size_t>(w) * h * 3, 0);
    // Any warning (a truncated stream) counts as a failure here.
    return tjDecompress2(tj.get(), data.data(), data.size(), out->rgb.data(), w, 0, h, TJPF_RGB, 0) == 0;
}

bool read_file(const std::string &path, std::vector<unsigned char> *out)
{
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f)
        return false;
    out->clear();
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0)
        out->insert(out->end(), buf, buf + n);
    return true;
}

int run_command(const std::string &cmd, std::string *out)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    out->clear();
    // Reads to end of file before pclose, so a command with much output is not left blocked on a
    // full pipe.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string make_temp_dir()
{
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/lumara-test.XXXXXX";
    char *d = mkdtemp(&templ[0]);
    EXPECT_NE(d, nullptr);
    return templ;
}

void remove_tree(const std::string &dir)
{
    // Refuses a path without make_temp_dir's prefix, so an empty one never reaches rm -rf; a path
    // below a test directory still passes.
    if (dir.find("lumara-test.") == std::string::npos)
        return;
    std::string out;
    run_command("rm -rf '" + dir + "'", &out);
}

pid_t start_server(const std::string &dir, std::vector<std::string> args, int *port, unsigned long max_files)
{
    const std::string server = LUMARA_SERVER_BIN;
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit files = {max_files, max_files};
        if (max_files > 0 && setrlimit(RLIMIT_NOFILE, &files) != 0)
            _exit(97);
        std::string log = dir + "/log";
        if (!std::freopen(log.c_str(), "w", stdout))
            _exit(99);
        // Must come before the pointers are taken: inserting can move the strings that argv points
        // into.
        args.insert(args.begin(), {server, "--port", "0"});
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(server.c_str(), argv.data());
        _exit(98);
    }
    *port = 0;
    // Polls up to 300 times, 100 ms apart, so for about 30 seconds; a failed fork skips the loop
    // and leaves the port 0.
    for (int i = 0; i < 300 && *port == 0 && pid > 0; i++) {
        std::vector<unsigned char> log;
        read_file(dir + "/log", &log);
        std::string s(log.begin(), log.end());
        size_t p = s.find("http://127.0.0.1:");
        // The prefix is 17 characters long, and atoi stops at the first non-digit, so "8123/"
        // after it gives 8123.
        if (p != std::string::npos)
            *port = std::atoi(s.c_str() + p + 17);
        else
            usleep(100000);
    }
    return pid;
}
