#pragma once
// The programs under test and what they are handed at run time: built in
// this tree, or with LUMARA_TEST_INSTALLED=PREFIX in the environment the
// ones installed under PREFIX.

#include "files.h"
#include "processes.h"

#include <string>
#include <vector>

namespace lumara_test {

std::string source_dir();
std::string fixture(const std::string &name);  // tests/fixtures/NAME
std::string gtk_lumara_program();
std::string lumara_desktop_program();
// For tests that name the built program themselves.
std::string desktop_program_under_test(const char *built);

// Hands the programs under test their test settings through the environment
// (see gtk-lumara(1)): the loopback test server, short time limits, and,
// unless they are the installed ones, the files in the source and build trees.
void use_test_settings();
// The GSettings store's schema as compiled into the build tree, unless the
// run points elsewhere (at an installed one).
void use_test_schema();

// gtk-lumara for a test that starts it as another account: the program and
// what it reads beside itself (its data files, catalogs, picture checker,
// the GSettings schema) copied once per test process into a folder any
// account can read, since the trees may lie where only their owner reaches
// (a clone in root's home, mode 0700). env points the program at the copies.
// path (a file or a folder) copied as name into that folder; the same copy
// for every later call with that name.
std::string readable_copy(const std::string &path, const std::string &name);
struct ProgramForOtherAccounts {
    std::string program;
    Environment env;
};
const ProgramForOtherAccounts &program_for_other_accounts();

// tools/image-test-server.py on the port the test build asks for.
struct ScriptedImageServer {
    // script: JSON list of answers (see the tool); empty means every
    // request gets the default picture.
    explicit ScriptedImageServer(const std::string &script_json = "[]",
                                 const std::string &image = fixture("picture.jpg"));
    ~ScriptedImageServer();
    ScriptedImageServer(const ScriptedImageServer &) = delete;
    ScriptedImageServer &operator=(const ScriptedImageServer &) = delete;
    std::vector<std::string> requests() const;  // "GET /path" lines
    TempDir dir;
    int pid = -1;
};

// A directory holding a fake `sleep` that returns at once and appends its
// arguments to calls.log there; put it first on PATH.
struct FakeSleepDir {
    FakeSleepDir();
    TempDir dir;
    std::string path_env() const;  // dir + ":" + $PATH
    std::vector<std::string> calls() const;
};

}  // namespace lumara_test
