#pragma once
// Files and scratch directories of a test.

#include <string>
#include <vector>

namespace lumara_test {

bool exists(const std::string &path);  // any kind of entry, not following a link
std::string read_file(const std::string &path);  // "" when it cannot be read
bool read_file(const std::string &path, std::vector<unsigned char> *out);
std::vector<std::string> read_lines(const std::string &path);  // without newlines
// False when the file could not be written whole.
bool write_text(const std::string &path, const std::string &data);
// The same, for tests that cannot go on without the file: throws instead.
void write_file(const std::string &path, const std::string &data);
unsigned file_mode(const std::string &path);  // permission bits
std::vector<std::string> list_dir(const std::string &path);  // sorted names
std::string shell_quote(const std::string &text);

// A fresh directory under $TMPDIR (else /tmp) named after hint; throws when
// none can be made.
std::string make_temp_dir(const std::string &hint = "lumara-test");
// Removes a tree made by make_temp_dir; never "" or "/".
void remove_tree(const std::string &path);

// A directory of make_temp_dir's, removed with what it holds at the end.
struct TempDir {
    explicit TempDir(const std::string &hint = "lumara");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path;
};

}  // namespace lumara_test
