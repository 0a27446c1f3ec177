/*
 * Reads and writes whole files, lists directories and manages scratch directories for tests.
 * Readers give an empty result or false on failure, while write_file and make_temp_dir throw.
 * TempDir joins make_temp_dir and remove_tree, so a directory lives as long as its object.
 */
#include "files.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lumara_test {

// A dangling link counts as existing, since lstat looks at the link itself.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Unlike the string version, this tells an unreadable file from an empty one; *out is untouched on
// false.
bool read_file(const std::string &path, std::vector<unsigned char> *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// A final newline adds no empty line: "a\nb\n" and "a\nb" both give two.
std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool write_text(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffer, so a disk that fills up only now still shows in the result.
    out.close();
    return static_cast<bool>(out);
}

void write_file(const std::string &path, const std::string &data)
{
    if (!write_text(path, data))
        throw std::runtime_error("cannot write " + path);
}

// Follows links, and gives 0 for a missing file as well as for one without permissions.
unsigned file_mode(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    // With an error code, a missing directory yields an empty list instead of an exception.
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(path, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string shell_quote(const std::string &text)
{
    char *quoted = g_shell_quote(text.c_str());
    std::string result(quoted);
    g_free(quoted);
    return result;
}

std::string make_temp_dir(const std::string &hint)
{
    const char *base = getenv("TMPDIR");
    // mkdtemp writes the final name over the X's, so the pattern must be a writable string. An
    // empty TMPDIR counts as unset.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + hint + ".XXXXXX";
    if (!mkdtemp(&pattern[0]))
        throw std::runtime_error("cannot make a directory like " + pattern + ": " + strerror(errno));
    return pattern;
}

void remove_tree(const std::string &path)
{
    if (path.empty() || path == "/")
        return;
    // TempDir's destructor calls this and must not throw, so failures are only printed.
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error)
        fprintf(stderr, "could not remove %s: %s\n", path.c_str(), error.message().c_str());
}

TempDir::TempDir(const std::string &hint) : path(make_temp_dir(hint)) {}
TempDir::~TempDir() { remove_tree(path); }

}  // namespace lumara_test
