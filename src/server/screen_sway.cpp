// sway and its kin: the i3 IPC protocol on $SWAYSOCK. GET_OUTPUTS gives
// each output's mode in physical pixels; a sway that has the output event
// tells of changes through it, one without (1.7) is watched through its
// Wayland outputs.
#include "screen_parts.h"

#include "glib_holders.h"

#include <json-glib/json-glib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace lumara {

// Asks sway for its outputs and keeps the largest active one, turned as it is shown. Each
// sway_read opens a connection of its own through ask, sends one request, and hands the reply to
// sway_outputs_largest. Changes arrive on a second, long-lived connection made by
// subscribe_outputs; its events carry no size into the watch but only make sway_event call
// screen_watch_reread, which comes back through sway_read. That split keeps events from landing
// between a request and its reply. sway_open must run before the others, as it stores the socket's
// path.
static const char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
static const uint32_t kSubscribe = 2, kGetOutputs = 3;
// The top bit sets events apart from replies; a reply carries the type of its request, which ask
// and subscribe_outputs check.
static const uint32_t kOutputEvent = 0x80000001u;
// Far more than the outputs of any desk; a longer reply is no sway's.
static const uint32_t kMaxReply = 4u << 20;

// Loops because send may take only part of the bytes. With n at 0, as for the empty GET_OUTPUTS
// payload, it succeeds without a call.
static bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed socket into an EPIPE error; the default SIGPIPE
        // would end the program.
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

static bool read_all(int fd, char *p, size_t n)
{
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        // 0 is the other side closing; a receive limit that runs out comes as -1 with EAGAIN. Both
        // end the read, and what had arrived is lost to the caller.
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A message is a 14-byte header and the payload: 6 bytes of magic, 4 of length, 4 of type, the
// numbers in the machine's own byte order. The payload ["output"] is 10 bytes long, so 24 go out.
// A failure sets no error text; ask fills one in.
static bool send_message(int fd, uint32_t type, const std::string &payload)
{
    char header[14];
    const uint32_t length = static_cast<uint32_t>(payload.size());
    std::memcpy(header, kMagic, 6);
    std::memcpy(header + 6, &length, 4);
    std::memcpy(header + 10, &type, 4);
    return write_all(fd, header, sizeof header) && write_all(fd, payload.data(), payload.size());
}

static bool read_message(int fd, uint32_t *type, std::string *payload, std::string *error)
{
    char header[14];
    uint32_t length = 0;
    if (!read_all(fd, header, sizeof header)) {
        *error = "sway's IPC closed or did not answer";
        return false;
    }
    std::memcpy(&length, header + 6, 4);
    std::memcpy(type, header + 10, 4);
    // Checked before the payload is allocated, so a garbled length cannot ask for up to 4 GiB.
    if (std::memcmp(header, kMagic, 6) != 0 || length > kMaxReply) {
        *error = "sway's IPC answered something that is not an i3 IPC message";
        return false;
    }
    payload->assign(length, '\0');
    if (!read_all(fd, &(*payload)[0], length)) {
        *error = "sway's IPC reply was cut off";
        return false;
    }
    return true;
}

// A connection to the socket; a compositor that hangs holds nobody for
// more than a few seconds.
static int connect_ipc(const std::string &path, std::string *error)
{
    sockaddr_un addr{};
    // Equal is already too long, since the terminating null must fit as well: a 108-byte sun_path
    // holds 107 characters.
    if (path.size() >= sizeof addr.sun_path) {
        *error = "the path in SWAYSOCK is too long";
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Three seconds for each blocking call, not for the whole exchange. Set before connect,
    // because on Linux the send limit also bounds a connect that waits for a busy listener.
    const timeval limit = {3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *error = "cannot reach sway at '" + path + "': " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// One question on one short-lived connection, closed whatever the outcome. reply may be filled
// even when this returns false, so use it only on true.
static bool ask(const std::string &path, uint32_t type, const std::string &payload, std::string *reply,
                std::string *error)
{
    const int fd = connect_ipc(path, error);
    if (fd < 0)
        return false;
    uint32_t got = 0;
    const bool ok = send_message(fd, type, payload) && read_message(fd, &got, reply, error);
    close(fd);
    if (ok && got != type) {
        *error = "sway's IPC answered another question";
        return false;
    }
    // Only a failed send gets here without a reason; connect_ipc and read_message give their own.
    if (!ok && error->empty())
        *error = "cannot ask sway at '" + path + "'";
    return ok;
}

// Takes only a JSON integer. A missing member, a null, a string or a number with a fraction gives
// false and leaves *out alone.
static bool member_int(JsonObject *o, const char *name, gint64 *out)
{
    JsonNode *n = json_object_get_member(o, name);
    if (!n || !JSON_NODE_HOLDS_VALUE(n) || json_node_get_value_type(n) != G_TYPE_INT64)
        return false;
    *out = json_node_get_int(n);
    return true;
}

static bool member_true(JsonObject *o, const char *name)
{
    JsonNode *n = json_object_get_member(o, name);
    return n && JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_BOOLEAN
        && json_node_get_boolean(n);
}

// "90", "270", "flipped-90", "flipped-270": the mode stands on its side.
static bool turned(JsonObject *o)
{
    JsonNode *n = json_object_get_member(o, "transform");
    if (!n || !JSON_NODE_HOLDS_VALUE(n) || json_node_get_value_type(n) != G_TYPE_STRING)
        return false;
    const std::string t = json_node_get_string(n);
    return t == "90" || t == "270" || t == "flipped-90" || t == "flipped-270";
}

// *out is written only on success. For example, an upright 1920x1080 and a 2560x1440 with
// transform "90" give 1440x2560, whose 3686400 pixels beat 2073600. On equal areas the earlier
// output stays.
bool sway_outputs_largest(const std::string &json, ScreenSize *out, std::string *error)
{
    GObj<JsonParser> parser(json_parser_new());
    GError *raw = nullptr;
    if (!json_parser_load_from_data(parser.get(), json.data(), static_cast<gssize>(json.size()), &raw)) {
        GErrorPtr e(raw);
        *error = std::string("sway's list of outputs is not JSON: ") + e->message;
        return false;
    }
    JsonNode *root = json_parser_get_root(parser.get());
    if (!root || !JSON_NODE_HOLDS_ARRAY(root)) {
        *error = "sway's list of outputs is not a list";
        return false;
    }
    // The array, and each node taken from it below, belongs to the parser and must not be freed or
    // used after it.
    JsonArray *outputs = json_node_get_array(root);
    ScreenSize best;
    for (guint i = 0; i < json_array_get_length(outputs); i++) {
        JsonNode *node = json_array_get_element(outputs, i);
        if (!JSON_NODE_HOLDS_OBJECT(node))
            continue;
        JsonObject *output = json_node_get_object(node);
        JsonNode *mode = json_object_get_member(output, "current_mode");
        gint64 w = 0, h = 0;
        // An output that is off, or has no usable current mode, is passed over without failing the
        // whole list.
        if (!member_true(output, "active") || !mode || !JSON_NODE_HOLDS_OBJECT(mode)
            || !member_int(json_node_get_object(mode), "width", &w)
            || !member_int(json_node_get_object(mode), "height", &h))
            continue;
        // No screen is this large; a number like it is no screen's.
        if (w <= 0 || h <= 0 || w > 65535 || h > 65535)
            continue;
        ScreenSize size{static_cast<int>(w), static_cast<int>(h)};
        if (turned(output))
            size = {size.height, size.width};
        best = larger_screen(best, size);
    }
    if (best.width <= 0) {
        *error = "sway has no active output";
        return false;
    }
    *out = best;
    return true;
}

bool sway_read(ScreenWatch *watch, ScreenSize *size, std::string *error)
{
    std::string reply;
    return ask(watch->sway_socket, kGetOutputs, "", &reply, error) && sway_outputs_largest(reply, size, error);
}

// Runs in the watch's context when the event connection has data or ends. The whole message is
// read even if its type is of no interest, or the next read would start in the middle of it.
static gboolean sway_event(gint fd, GIOCondition cond, gpointer data)
{
    auto *watch = static_cast<ScreenWatch *>(data);
    uint32_t type = 0;
    std::string payload, error;
    if ((cond & (G_IO_HUP | G_IO_ERR)) || !read_message(fd, &type, &payload, &error)) {
        // sway has ended: the last size stays.
        g_source_unref(watch->sway_events);
        // With the pointer cleared, sway_close finds nothing left to do and the descriptor is
        // closed only once. G_SOURCE_REMOVE then makes the main loop drop its own reference.
        watch->sway_events = nullptr;
        close(fd);
        watch->sway_fd = -1;
        return G_SOURCE_REMOVE;
    }
    if (type == kOutputEvent)
        screen_watch_reread(watch);
    return G_SOURCE_CONTINUE;
}

// {"success": true}: sway 1.7 says false to the output event.
static bool succeeded(const std::string &reply)
{
    GObj<JsonParser> parser(json_parser_new());
    if (!json_parser_load_from_data(parser.get(), reply.data(), static_cast<gssize>(reply.size()), nullptr))
        return false;
    JsonNode *root = json_parser_get_root(parser.get());
    return root && JSON_NODE_HOLDS_OBJECT(root) && member_true(json_node_get_object(root), "success");
}

// A connection that hears of every output change; false when this sway
// has no such event.
static bool subscribe_outputs(ScreenWatch *watch)
{
    std::string error, reply;
    const int fd = connect_ipc(watch->sway_socket, &error);
    if (fd < 0)
        return false;
    uint32_t type = 0;
    if (!send_message(fd, kSubscribe, "[\"output\"]") || !read_message(fd, &type, &reply, &error)
        || type != kSubscribe || !succeeded(reply)) {
        close(fd);
        return false;
    }
    // A zero limit means none: this connection may stay silent for hours between events.
    const timeval none = {0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    watch->sway_fd = fd;
    // The source does not own the descriptor, so whoever drops the source also closes fd. The
    // reference kept in sway_events is ours, apart from the one the context takes on attaching.
    watch->sway_events = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(watch->sway_events, G_SOURCE_FUNC(sway_event), watch, nullptr);
    g_source_attach(watch->sway_events, watch->context);
    return true;
}

// SWAYSOCK must be set, as a null from getenv cannot become a string; open_source checks it first.
// Once the size is read this succeeds, even if no way to hear of changes is found.
bool sway_open(ScreenWatch *watch, ScreenSize *size, std::string *error)
{
    watch->sway_socket = std::getenv("SWAYSOCK");
    if (!sway_read(watch, size, error))
        return false;
    ScreenSize ignored;
    std::string why;
    if (!subscribe_outputs(watch) && !wayland_open(watch, false, &ignored, &why))
        std::fprintf(stderr, "lumara-server: sway tells no output changes and %s; the size stays as it is\n",
                     why.c_str());
    return true;
}

// Does nothing if no subscription stands, so it can be called for a watch on another source.
// screen_watch_close joins the thread first, so sway_event cannot be running here. The source goes
// before the descriptor, which must not be polled once closed.
void sway_close(ScreenWatch *watch)
{
    if (watch->sway_events) {
        g_source_destroy(watch->sway_events);
        g_source_unref(watch->sway_events);
        watch->sway_events = nullptr;
        close(watch->sway_fd);
        watch->sway_fd = -1;
    }
}

} // namespace lumara
