// What may change without building again: the picture server's address, a
// setting of the user's, and, for running the program from its build tree
// in tests, where its files are and how long one download may take.
#include "config.h"
#include "lumara.h"
#include "gutil.h"

#include "own_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// An address is a line of a few dozen bytes; anything much longer is not one.
#define SERVER_FILE_MAX_BYTES 1024
#define HOST_MAX_BYTES 253

// A testing aid from the environment, or nullptr: only absolute paths count,
// so that a stray relative value cannot depend on the working directory.
static const char *test_path(const char *variable)
{
    const char *value = g_getenv(variable);
    return value && g_path_is_absolute(value) ? value : nullptr;
}

const char *lumara_data_dir(void)
{
    const char *dir = test_path("GTK_LUMARA_DATA_DIR");
    return dir ? dir : LUMARA_INSTALLED_DATA_DIR;
}

const char *lumara_ui_file(void)
{
    static char *path = g_build_filename(lumara_data_dir(), "lumara.glade", nullptr);
    return path;
}

const char *lumara_images_dir(void)
{
    static char *path = g_build_filename(lumara_data_dir(), "images", nullptr);
    return path;
}

// A data folder given at run time holds the icon file beside the UI file,
// as the source tree does.
const char *lumara_icon_path(void)
{
    static char *path = test_path("GTK_LUMARA_DATA_DIR")
                            ? g_build_filename(lumara_data_dir(), "gtk-lumara.png", nullptr)
                            : g_strdup(LUMARA_INSTALLED_ICON_PATH);
    return path;
}

const char *lumara_locale_dir(void)
{
    const char *dir = test_path("GTK_LUMARA_LOCALE_DIR");
    return dir ? dir : LUMARA_INSTALLED_LOCALE_DIR;
}

const char *lumara_check_picture(void)
{
    const char *path = test_path("GTK_LUMARA_CHECK_PICTURE");
    return path ? path : LUMARA_INSTALLED_CHECK_PICTURE;
}

// Whole seconds from 1 to an hour; anything else is named once and the
// default holds.
static int seconds_from_environment(const char *variable, int fallback)
{
    const char *value = g_getenv(variable);
    if (!value)
        return fallback;
    char *end = nullptr;
    errno = 0;
    long seconds = strtol(value, &end, 10);
    if (end == value || *end != '\0' || errno != 0 || seconds < 1 || seconds > 3600 ||
        !g_ascii_isdigit(*value)) {
        g_printerr("gtk-lumara: %s is not a number of seconds from 1 to 3600; using %d\n",
                   variable, fallback);
        return fallback;
    }
    return (int)seconds;
}

int lumara_connect_timeout(void)
{
    static int seconds = seconds_from_environment("GTK_LUMARA_CONNECT_TIMEOUT", 20);
    return seconds;
}

int lumara_download_timeout(void)
{
    static int seconds = seconds_from_environment("GTK_LUMARA_DOWNLOAD_TIMEOUT", 120);
    return seconds;
}

static gboolean is_host_char(char c)
{
    return g_ascii_isalnum(c) || c == '-' || c == '.';
}

// http or https, a host name or address, an optional port, nothing else: the
// address reaches curl's command line and the script, so what it may hold is
// kept to what an address needs. A slash at the end is allowed and dropped.
char *parse_server_address(const char *text)
{
    GStr trimmed(g_strdup(text));
    size_t length = strlen(trimmed.get());
    if (length > 0 && trimmed.get()[length - 1] == '\n')
        trimmed.get()[--length] = '\0';
    if (length > 0 && trimmed.get()[length - 1] == '/')
        trimmed.get()[--length] = '\0';
    const char *p = trimmed.get();
    if (g_str_has_prefix(p, "http://"))
        p += strlen("http://");
    else if (g_str_has_prefix(p, "https://"))
        p += strlen("https://");
    else
        return nullptr;

    const char *host = p;
    if (*p == '[') {
        // Brackets hold an IPv6 address and nothing else: curl would read
        // what is not one some other way, or not at all.
        p++;
        while (g_ascii_isxdigit(*p) || *p == ':' || *p == '.')
            p++;
        if (*p != ']' || p == host + 1)
            return nullptr;
        GStr inside(g_strndup(host + 1, p - host - 1));
        in6_addr ignored;
        if (inet_pton(AF_INET6, inside.get(), &ignored) != 1)
            return nullptr;
        p++;
    } else {
        while (is_host_char(*p))
            p++;
        if (p == host || *host == '.' || *host == '-')
            return nullptr;
    }
    if (p - host > HOST_MAX_BYTES)
        return nullptr;
    if (*p == ':') {
        p++;
        const char *digits = p;
        while (g_ascii_isdigit(*p))
            p++;
        if (p == digits || p - digits > 5)
            return nullptr;
        long port = strtol(digits, nullptr, 10);
        if (port < 1 || port > 65535)
            return nullptr;
    }
    if (*p != '\0')
        return nullptr;
    return g_strdup(trimmed.get());
}

// The settings file's rules: a small regular file, opened without blocking,
// so that a FIFO or a link to a device cannot hold a refresh. Sets *reason
// when the file is there but unusable.
static char *read_server_file(const char *path, const char **reason)
{
    *reason = nullptr;
    GStatBuf st;
    if (g_stat(path, &st) != 0) {
        if (errno != ENOENT)
            *reason = g_strerror(errno);
        else if (g_file_test(path, G_FILE_TEST_IS_SYMLINK))
            *reason = "a link to nothing";
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = "not a regular file";
        return nullptr;
    }
    if (st.st_size > SERVER_FILE_MAX_BYTES) {
        *reason = "too large for an address";
        return nullptr;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *reason = g_strerror(errno);
        return nullptr;
    }
    char *text = nullptr;
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        *reason = "not a regular file";
    } else {
        char buffer[SERVER_FILE_MAX_BYTES + 1];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0)
            *reason = g_strerror(errno);
        else if (got > SERVER_FILE_MAX_BYTES)
            *reason = "too large for an address";
        else if (memchr(buffer, '\0', got))
            *reason = "not an address of the form http://host[:port]";
        else
            text = g_strndup(buffer, got);
    }
    close(fd);
    return text;
}

// The host of an address parse_server_address() took.
static char *host_of(const char *url)
{
    const char *host = strstr(url, "://") + 3;
    if (*host == '[')
        return g_strndup(host + 1, strchr(host, ']') - host - 1);
    const char *end = strchr(host, ':');
    return end ? g_strndup(host, end - host) : g_strdup(host);
}

// Whether the address is this machine's own, as curl reads it (127.1 and
// 0x7f000001 are 127.0.0.1 to it too): such a server is never asked
// through a proxy, where a refresh would leave the machine.
gboolean server_is_loopback(const char *url)
{
    GStr host(host_of(url));
    GStr lower(g_ascii_strdown(host.get(), -1));
    const char *name = lower.get();
    size_t length = strlen(name);
    if (length > 0 && name[length - 1] == '.')
        lower.get()[--length] = '\0';
    if (strcmp(name, "localhost") == 0 || g_str_has_suffix(name, ".localhost"))
        return TRUE;
    in_addr v4;
    if (inet_aton(name, &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6;
    if (inet_pton(AF_INET6, name, &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) ||
               (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return FALSE;
}

// The user's own lumara-server: its socket, or FALSE with one line saying
// why there is none to ask (a runtime folder another account could
// enter must not be trusted to hold it).
static gboolean own_server(char **url, char **own_socket)
{
    std::string path, error;
    if (!lumara::own_socket_path(&path, &error, false)) {
        g_printerr("gtk-lumara: no picture server to ask: %s\n", error.c_str());
        return FALSE;
    }
    *url = g_strdup(LUMARA_OWN_SERVER_URL);
    *own_socket = g_strdup(path.c_str());
    return TRUE;
}

// An address that is no other server's: the former default, kept in many
// a picture_server file, names the user's own server now.
static gboolean named_server(char *address, char **url, char **own_socket)
{
    if (strcmp(address, LUMARA_FORMER_SERVER) == 0) {
        g_free(address);
        return own_server(url, own_socket);
    }
    *url = address;
    return TRUE;
}

// The test support names its loopback server in the environment, ahead of
// the user's file.
gboolean picture_server_address(char **url, char **own_socket)
{
    *url = nullptr;
    *own_socket = nullptr;
    if (const char *given = g_getenv("GTK_LUMARA_PICTURE_SERVER")) {
        if (char *address = parse_server_address(given))
            return named_server(address, url, own_socket);
        g_printerr("gtk-lumara: GTK_LUMARA_PICTURE_SERVER is not an address of the form "
                   "http://host[:port]; using your own lumara-server\n");
        return own_server(url, own_socket);
    }
    GStr path = home_path(LUMARA_SERVER_SUFFIX);
    const char *reason = nullptr;
    GStr text(read_server_file(path.get(), &reason));
    if (text) {
        if (char *address = parse_server_address(text.get()))
            return named_server(address, url, own_socket);
        reason = "not an address of the form http://host[:port]";
    }
    if (reason)
        g_printerr("gtk-lumara: ~/.gnome2/Orvanta/picture_server: %s; using your own lumara-server\n",
                   reason);
    return own_server(url, own_socket);
}
