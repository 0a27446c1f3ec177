/*
 * Turns a list of desktop writes into one "output * bg" command and sends it over sway's IPC
 * socket. write_sway builds the text first and connects only when there is some; sway_run_command
 * then makes one round trip, header and command out, header and JSON back, and closes the socket.
 * The answer is searched for the two names needed rather than parsed as a whole. No state is kept
 * between calls, and a failure comes back as false or -1 with the reason in *error.
 */
#include "write_sway.h"
#include "fd_io.h"

#include <glib.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

const char kMagic[] = "i3-ipc";
const size_t kMagicLength = 6;
// The magic is followed by two four-byte numbers, payload length and message type, which makes 14
// bytes.
const size_t kHeaderLength = kMagicLength + 8;
const uint32_t kRunCommand = 0;
// Far more than any answer to one command; a longer one is not sway's.
const uint32_t kLongestReply = 1 << 20;

// The text after `"name":` in a JSON object, whitespace skipped; npos when
// the name is not there.
size_t value_after(const std::string &json, const char *name)
{
    // In [{"success": true}] the quoted name starts at 2 and is 9 long, so the colon is at 11 and
    // the result is 13. Only the first occurrence is looked at. The result can equal json.size()
    // when nothing follows the colon, so callers check it before indexing.
    std::string quoted = std::string("\"") + name + "\"";
    size_t at = json.find(quoted);
    if (at == std::string::npos)
        return at;
    at += quoted.size();
    while (at < json.size() && g_ascii_isspace(json[at]))
        ++at;
    if (at >= json.size() || json[at] != ':')
        return std::string::npos;
    ++at;
    while (at < json.size() && g_ascii_isspace(json[at]))
        ++at;
    return at;
}

// A JSON string starting at at (its opening quote), with the escapes sway
// uses undone; \u escapes are kept as they are.
bool json_string_at(const std::string &json, size_t at, std::string *out)
{
    // Also catches the npos that value_after gives for a missing name, so its result can be passed
    // in unchecked.
    if (at >= json.size() || json[at] != '"')
        return false;
    out->clear();
    for (size_t i = at + 1; i < json.size(); ++i) {
        char c = json[i];
        if (c == '"')
            return true;
        if (c == '\\' && i + 1 < json.size()) {
            char e = json[++i];
            switch (e) {
            case 'n': *out += '\n'; break;
            case 't': *out += '\t'; break;
            case 'u': *out += "\\u"; break;
            default: *out += e; break;  // \" \\ \/
            }
        } else {
            *out += c;
        }
    }
    // Without a closing quote *out holds only a part, which the caller must not use.
    return false;
}

}  // namespace

std::string sway_quote_path(const std::string &path)
{
    std::string out = "\"";
    for (char c : path) {
        auto u = static_cast<unsigned char>(c);
        if (!(g_ascii_isalnum(c) || u >= 0x80 || c == '/' || c == '.' || c == '_' || c == '-'))
            out += '\\';
        out += c;
    }
    return out + "\"";
}

bool sway_background_command(const std::vector<DesktopWrite> &writes, std::string *command,
                             std::string *error)
{
    std::string picture, mode, colour;
    // A key that comes twice keeps its last value; other keys are ignored.
    for (const auto &write : writes) {
        if (write.key == "picture")
            picture = write.value.text;
        else if (write.key == "mode")
            mode = write.value.text;
        else if (write.key == "color")
            colour = write.value.text;
    }
    command->clear();
    if (mode.empty())
        return true;
    // Returns before the picture is checked, so an unusable path does not stop a plain colour.
    if (mode == "solid_color") {
        *command = "output * bg " + colour + " solid_color";
        return true;
    }
    for (char c : picture) {
        // A shell word cannot carry a newline through sway's expansion.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            *error = "sway cannot be given the picture '" + picture +
                     "': its path holds control characters";
            return false;
        }
    }
    *command = "output * bg " + sway_quote_path(picture) + " " + mode;
    if (!colour.empty())
        *command += " " + colour;
    return true;
}

bool sway_reply_succeeded(const std::string &reply, std::string *error)
{
    size_t at = value_after(reply, "success");
    if (at != std::string::npos && reply.compare(at, 4, "true") == 0)
        return true;
    std::string message;
    // Replaces a half-read message too, so *error is either sway's complete text or the raw
    // answer.
    if (!json_string_at(reply, value_after(reply, "error"), &message))
        message = reply;
    *error = message;
    return false;
}

int sway_connect(const std::string &socket_path, std::string *error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps room for the terminating NUL, which the memcpy below copies along.
    if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path) {
        *error = "no usable sway IPC socket path '" + socket_path + "'";
        return -1;
    }
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The message is made before close, which could change errno.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        *error = "cannot connect to sway at " + socket_path + ": " + g_strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

bool sway_run_command(const std::string &socket_path, const std::string &command,
                      std::string *error)
{
    int fd = sway_connect(socket_path, error);
    if (fd < 0)
        return false;
    // A sway that hangs must not hang the bridge with it.
    timeval limit{5, 0};
    // The limit holds for each blocking send or receive, not for the whole exchange.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    // The header's numbers are in the machine's own byte order.
    char header[kHeaderLength];
    memcpy(header, kMagic, kMagicLength);
    uint32_t length = static_cast<uint32_t>(command.size()), type = kRunCommand;
    memcpy(header + kMagicLength, &length, 4);
    memcpy(header + kMagicLength + 4, &type, 4);
    // Cleared so that a failure that sets no errno, such as a wrong magic, is not blamed on an
    // older error.
    errno = 0;
    bool ok = write_all(fd, header, sizeof header) &&
              write_all(fd, command.data(), command.size()) &&
              read_all(fd, header, sizeof header);
    std::string reply;
    if (ok) {
        memcpy(&length, header + kMagicLength, 4);
        memcpy(&type, header + kMagicLength + 4, 4);
        // The length comes from the other side, so it is checked before reply is resized to it.
        ok = memcmp(header, kMagic, kMagicLength) == 0 && type == kRunCommand &&
             length <= kLongestReply;
        if (ok) {
            reply.resize(length);
            ok = read_all(fd, &reply[0], length);
        }
    }
    // Kept before close can overwrite it; the message below needs the reason for the failed
    // exchange.
    int saved = errno;
    close(fd);
    if (!ok) {
        *error = "sway at " + socket_path + " gave no answer to '" + command + "'" +
                 (saved ? std::string(": ") + g_strerror(saved) : std::string());
        return false;
    }
    std::string refusal;
    if (!sway_reply_succeeded(reply, &refusal)) {
        *error = "sway refused '" + command + "': " + refusal;
        return false;
    }
    return true;
}

bool write_sway(const std::string &socket_path, const std::vector<DesktopWrite> &writes,
                std::string *error)
{
    std::string command;
    if (!sway_background_command(writes, &command, error))
        return false;
    // No command means no mode was among the writes: that counts as success, and no socket is
    // opened.
    return command.empty() || sway_run_command(socket_path, command, error);
}
