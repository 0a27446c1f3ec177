/*
 * Finds the programs under test and prepares what they run with: environment settings, copies
 * other accounts can read, a scripted image server and a fake sleep. The choice between built and
 * installed programs follows the environment at each call, but program_for_other_accounts reads it
 * once and keeps the result, so settings must be in place before its first call. The server and
 * the fake sleep each work in a temporary folder and report calls through a log file there.
 */
#include "programs.h"

#include "processes.h"
#include "wait.h"

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace lumara_test {

namespace {

// Null means the built programs are used; a variable set to nothing counts as unset.
const char *installed_prefix()
{
    const char *prefix = getenv("LUMARA_TEST_INSTALLED");
    return prefix && *prefix ? prefix : nullptr;
}

// With the prefix /usr, the name gtk-lumara gives /usr/bin/gtk-lumara.
std::string installed_or_built(const char *name, const char *built)
{
    if (const char *prefix = installed_prefix())
        return std::string(prefix) + "/bin/" + name;
    return built;
}

}  // namespace

std::string source_dir() { return LUMARA_TEST_SOURCE_DIR; }
std::string fixture(const std::string &name) { return source_dir() + "/tests/fixtures/" + name; }
std::string gtk_lumara_program() { return installed_or_built("gtk-lumara", LUMARA_TEST_PROGRAM); }

std::string lumara_desktop_program()
{
    return installed_or_built("lumara-desktop", LUMARA_TEST_DESKTOP_PROGRAM);
}

std::string desktop_program_under_test(const char *built)
{
    return installed_or_built("lumara-desktop", built);
}

// The same list CMake gives the tests it runs as scripts, one NAME=VALUE
// each, separated by "|". Installed programs find their own files; only the
// test values (server, time limits) are handed to them.
void use_test_settings()
{
    std::istringstream lines(LUMARA_TEST_ENVIRONMENT);
    bool installed = installed_prefix() != nullptr;
    for (std::string line; std::getline(lines, line, '|');) {
        // Only the first equals sign splits, so "A=x=y" sets A to "x=y"; an entry without one is
        // skipped.
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string name = line.substr(0, equals);
        bool where_files_are = name == "GTK_LUMARA_DATA_DIR" || name == "GTK_LUMARA_LOCALE_DIR" ||
                               name == "GTK_LUMARA_CHECK_PICTURE";
        if (installed && where_files_are)
            continue;
        setenv(name.c_str(), line.c_str() + equals + 1, 1);
    }
}

namespace {

// The folder of copies for other accounts, one per test process.
const std::string &folder_for_other_accounts()
{
    static TempDir dir("lumara-for-others");
    // Static, so the mode is set once, right after the folder is made; other accounts need it to
    // enter.
    static const bool opened = chmod(dir.path.c_str(), 0755) == 0;
    (void)opened;
    return dir.path;
}

}  // namespace

std::string readable_copy(const std::string &path, const std::string &name)
{
    std::string to = folder_for_other_accounts() + "/" + name;
    // The name alone decides: a second path under a name already used gets the first copy back.
    if (exists(to))
        return to;
    RunResult r = run({"cp", "-R", "--", path, to}, {}, 60);
    if (r.status != 0)
        throw std::runtime_error("cannot copy " + path + " for other accounts: " + r.err);
    // Capital X adds execute permission only to folders and to files that already have it, so
    // plain data stays non-executable.
    run({"chmod", "-R", "a+rX", to}, {}, 20);
    return to;
}

const ProgramForOtherAccounts &program_for_other_accounts()
{
    // Built on the first call and then shared. If a copy throws, nothing is kept and the next call
    // tries again.
    static const ProgramForOtherAccounts copy = [] {
        ProgramForOtherAccounts made;
        // An installed program is used where it is, without a copy.
        made.program = installed_prefix() ? gtk_lumara_program()
                                          : readable_copy(gtk_lumara_program(), "gtk-lumara");
        const char *const names[][2] = {{"GTK_LUMARA_DATA_DIR", "data"},
                                        {"GTK_LUMARA_LOCALE_DIR", "locale"},
                                        {"GTK_LUMARA_CHECK_PICTURE", "lumara-check-picture"},
                                        {"GSETTINGS_SCHEMA_DIR", "schemas"}};
        for (const auto &name : names) {
            const char *value = getenv(name[0]);
            // Variables unset or empty get no copy and no entry in env.
            if (value && *value)
                made.env[name[0]] = readable_copy(value, name[1]);
        }
        return made;
    }();
    return copy;
}

// The final 0 keeps a value already in the environment.
void use_test_schema() { setenv("GSETTINGS_SCHEMA_DIR", LUMARA_TEST_SCHEMA_DIR, 0); }

ScriptedImageServer::ScriptedImageServer(const std::string &script_json, const std::string &image)
    : dir("lumara-server")
{
    write_file(dir.path + "/script.json", script_json);
    std::string ready = dir.path + "/ready";
    SpawnOptions options;
    options.err_path = dir.path + "/server.err";
    pid = spawn({"python3", source_dir() + "/tools/image-test-server.py", "--port", "18642",
                 "--image", image, "--script", dir.path + "/script.json", "--log",
                 dir.path + "/requests.log", "--ready-file", ready},
                options);
    // Returning only once the ready file exists keeps a test from sending requests too early; on
    // timeout the server's own error output goes into the exception.
    if (!wait_until([&] { return exists(ready); }, 20))
        throw std::runtime_error("image test server did not start: " +
                                 read_file(dir.path + "/server.err"));
}

// The server is killed and reaped here, before the dir member is destroyed, so it no longer writes
// there.
ScriptedImageServer::~ScriptedImageServer()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

std::vector<std::string> ScriptedImageServer::requests() const
{
    return read_lines(dir.path + "/requests.log");
}

FakeSleepDir::FakeSleepDir() : dir("lumara-fake-sleep")
{
    std::string script = dir.path + "/sleep";
    // Each call adds one line with its arguments joined by spaces: "sleep 5" logs "5". The folder
    // is quoted for the shell.
    write_file(script, "#!/bin/sh\n# fake sleep: records the call instead of waiting\n"
                       "echo \"$*\" >> " + shell_quote(dir.path + "/calls.log") + "\n");
    chmod(script.c_str(), 0755);
}

std::string FakeSleepDir::path_env() const
{
    const char *path = getenv("PATH");
    return dir.path + ":" + (path ? path : "/usr/bin:/bin");
}

std::vector<std::string> FakeSleepDir::calls() const
{
    return read_lines(dir.path + "/calls.log");
}

}  // namespace lumara_test
