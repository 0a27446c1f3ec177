/*
 * Runs one round of cloud fetching against a cache folder that holds a map and a small state file.
 * cloud_round loads the state, stops early if the map is young or the connection metered, then
 * asks the sources in turn until one answers well. fetch_source streams an answer through libcurl
 * callbacks into a temporary file and checks it; only then does cloud_round rename it over the
 * map, and it saves the state at the end. load_cloud_map reads both back, and cloud_next_round
 * works out from the same state when the next round is due.
 */
#include "cloud_fetch.h"

#include "cloud_composite.h"
#include "cloud_sources.h"
#include "curl_loaded.h"
#include "validators.h"

#include <algorithm>
#include <gio/gio.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace lumara {

// Written beside the old one and renamed over it, as the map is.
static bool save_cloud_state(const std::string &dir, const CloudState &state, double now, std::string *log)
{
    std::ostringstream out;
    out.precision(17);
    out << "# lumara-server's cloud map: rewritten after every fetch\n";
    out << "status " << cloud_status(state, now) << "\n";
    // Without a held map there is nothing to describe, but the tried lines below are still
    // written, so sources that failed are left alone for a period even after a restart.
    if (state.map_time > 0) {
        out << "map-time " << static_cast<long long>(state.map_time) << "\n";
        out << "fetched " << static_cast<long long>(state.fetched) << "\n";
        out << "source " << state.source << "\n";
        if (!state.etag.empty())
            out << "etag " << state.etag << "\n";
        if (state.last_modified >= 0)
            out << "last-modified " << static_cast<long long>(state.last_modified) << "\n";
    }
    for (const auto &t : state.tried)
        out << "tried " << static_cast<long long>(t.second) << " " << t.first << "\n";
    const std::string text = out.str(), path = cloud_state_path(dir), part = path + ".part";
    // O_TRUNC clears what an interrupted save may have left, and O_NOFOLLOW refuses to write
    // through a symbolic link at that name.
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the condition so that it runs even after a failed write; its own
    // failure also counts, since some file systems report write errors only then.
    if (fd >= 0)
        ok = close(fd) == 0 && ok;
    ok = ok && rename(part.c_str(), path.c_str()) == 0;
    if (!ok) {
        *log += "cannot write '" + path + "': " + std::strerror(errno) + "\n";
        unlink(part.c_str());
    }
    return ok;
}

bool load_cloud_map(const std::string &dir, CloudMap *out)
{
    // The picture file does not carry the time its clouds were seen. That is only in the state
    // file, so a map without a recorded time is not loaded.
    const CloudState state = load_cloud_state(dir);
    if (state.map_time <= 0)
        return false;
    const int fd = open(cloud_map_path(dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    std::string error;
    const bool ok = read_cloud_map(fd, out, &error);
    close(fd);
    if (ok)
        out->time = state.map_time;
    return ok;
}

bool connection_is_metered()
{
    // Each failure on the way to an answer returns false, so a machine without a system bus
    // fetches as if unmetered. The GError must be cleared each time, as it is owned here.
    GError *error = nullptr;
    gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!address) {
        g_clear_error(&error);
        return false;
    }
    // A connection of our own for each question: the shared one would keep
    // the first bus it met for the life of the process.
    GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                          | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // NO_AUTO_START keeps the question from launching the service, and the wait is bounded to 3
    // seconds because this call blocks the thread.
    GVariant *reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.freedesktop.NetworkManager", "Metered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &error);
    // The reply has its own reference, so the connection can go before the reply is read.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    GVariant *value = nullptr;
    g_variant_get(reply, "(v)", &value);
    guint32 metered = 0;
    // g_variant_get_uint32 requires exactly this type; any other leaves metered at 0, which counts
    // as not metered.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
        metered = g_variant_get_uint32(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    // NMMetered: 1 yes, 3 guessed yes.
    return metered == 1 || metered == 3;
}

namespace {

// What the curl callbacks share during one transfer. It lives on fetch_source's stack, and the two
// failure flags tell fetch_source why write_body stopped, which curl's own code would not. The
// descriptor belongs to the caller.
struct Transfer {
    int fd = -1;
    long bytes = 0;
    long max_bytes = 0;
    bool too_large = false;
    bool write_failed = false;
    std::string etag;
    const std::atomic<bool> *stop = nullptr;
};

size_t write_body(char *data, size_t size, size_t count, void *user)
{
    Transfer *t = static_cast<Transfer *>(user);
    const size_t n = size * count;
    // Tested before writing, so the file never grows past max_bytes even when the server announced
    // no length. Returning fewer bytes than were offered makes curl abort the transfer.
    if (t->bytes + static_cast<long>(n) > t->max_bytes) {
        t->too_large = true;
        return 0;
    }
    // write may take only part of the block or be interrupted by a signal, so it goes on from done
    // until the whole block is stored.
    for (size_t done = 0; done < n;) {
        const ssize_t w = write(t->fd, data + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            t->write_failed = true;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    t->bytes += static_cast<long>(n);
    return n;
}

size_t read_header(char *data, size_t size, size_t count, void *user)
{
    Transfer *t = static_cast<Transfer *>(user);
    const size_t n = size * count;
    // curl passes one header line a call, without a terminating zero, so it is copied by length.
    std::string line(data, n);
    // A redirect's headers come first; only the last answer's count.
    if (line.rfind("HTTP/", 0) == 0)
        t->etag.clear();
    if (line.size() > 5 && strncasecmp(line.c_str(), "etag:", 5) == 0) {
        // Trims the blanks and the line ending: a line of ETag: "abc" with CR LF leaves "abc",
        // quotes included, as it must be sent back. The value later goes into a request header and
        // a line of the state file, so only one that header_safe accepts is kept.
        std::string v = line.substr(5);
        v.erase(0, v.find_first_not_of(" \t"));
        v.erase(v.find_last_not_of(" \t\r\n") + 1);
        if (header_safe(v))
            t->etag = v;
    }
    return n;
}

// curl calls this regularly during a transfer, and a nonzero result aborts it. That is how a stop
// request ends a slow or stalled download before its timeout.
int check_stop(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const Transfer *t = static_cast<const Transfer *>(user);
    return t->stop && t->stop->load() ? 1 : 0;
}

enum class Answer { map, not_modified, refused };

// Starts as refused, so each early return in fetch_source needs only a reason. The map, etag and
// last_modified are meaningful only when answer is map; a last_modified of -1 means the server
// gave no date.
struct Fetched {
    Answer answer = Answer::refused;
    std::string reason;
    std::string etag;
    double last_modified = -1;
    CloudMap map;
};

// One source, within the round's remaining time. A good map is left in
// part_fd's file, which the caller renames into place.
Fetched fetch_source(const std::string &url, const CloudState &state, bool conditional, double seconds_left,
                     const CloudTiming &timing, int part_fd, const std::atomic<bool> *stop)
{
    Fetched f;
    const CurlLib *lib = curl_lib(&f.reason);
    if (!lib)
        return f;
    CURL *curl = lib->easy_init();
    if (!curl) {
        f.reason = "no HTTP client";
        return f;
    }
    Transfer t;
    t.fd = part_fd;
    t.max_bytes = timing.max_bytes;
    t.stop = stop;
    // curl takes a timeout of 0 as no limit at all, so the last fraction of a millisecond is
    // raised to 1.
    const long ms = std::max(1L, static_cast<long>(seconds_left * 1000));
    curl_slist *headers = nullptr;
    // Both validators are sent when known. The list stays null otherwise, which curl takes as no
    // extra headers.
    if (conditional && !state.etag.empty())
        headers = lib->slist_append(headers, ("If-None-Match: " + state.etag).c_str());
    if (conditional && state.last_modified >= 0)
        headers = lib->slist_append(headers, ("If-Modified-Since: " + http_date(static_cast<time_t>(state.last_modified))).c_str());
    char curl_error[CURL_ERROR_SIZE] = "";
    lib->easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Restricted for redirects as well as for the first address, so that a redirect cannot lead to
    // a local file or another protocol.
    lib->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    lib->easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    lib->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    lib->easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Without this, curl may use signals for name lookup timeouts, which does not suit a process
    // with several threads.
    lib->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib->easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
    lib->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(ms, 30000L));
    // Refuses at once an answer whose announced length is too large; write_body's count covers
    // those that announce none.
    lib->easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(timing.max_bytes));
    lib->easy_setopt(curl, CURLOPT_USERAGENT, "lumara-server (cloud maps every 3 hours)");
    lib->easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Makes curl parse Last-Modified, which CURLINFO_FILETIME_T reports below; without it the time
    // stays -1.
    lib->easy_setopt(curl, CURLOPT_FILETIME, 1L);
    lib->easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    lib->easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    lib->easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_header);
    lib->easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    lib->easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_stop);
    lib->easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    // Progress reporting is off by default in curl, and check_stop would not be called.
    lib->easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    lib->easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_error);
    const CURLcode code = lib->easy_perform(curl);
    long status = 0;
    lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t filetime = -1;
    lib->easy_getinfo(curl, CURLINFO_FILETIME_T, &filetime);
    lib->easy_cleanup(curl);
    // curl keeps a pointer to the list rather than a copy, so it is freed only after the transfer
    // is over and the handle gone.
    lib->slist_free_all(headers);
    // The size and write flags are examined before the general code, because write_body's aborts
    // reach curl as a plain write error with a less useful message.
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        f.reason = "the answer is larger than " + std::to_string(timing.max_bytes >> 20) + " MiB";
        return f;
    }
    if (t.write_failed) {
        f.reason = "the cache folder is full or cannot be written";
        return f;
    }
    if (code != CURLE_OK) {
        f.reason = code == CURLE_OPERATION_TIMEDOUT ? "no whole answer before the deadline"
                                                    : std::string(curl_error[0] ? curl_error : lib->easy_strerror(code));
        return f;
    }
    // A 304 makes sense only if validators were offered; otherwise it falls through and is refused
    // like any other status but 200.
    if (status == 304 && conditional) {
        f.answer = Answer::not_modified;
        return f;
    }
    if (status != 200) {
        f.reason = "the server answered " + std::to_string(status);
        return f;
    }
    // The same descriptor is read back: read_cloud_map seeks to the start itself and fills in the
    // reason if it rejects the picture.
    if (!read_cloud_map(part_fd, &f.map, &f.reason))
        return f;
    f.answer = Answer::map;
    f.etag = t.etag;
    f.last_modified = filetime;
    return f;
}

// Makes the parents first, by recursion: /a/b/c tries /a, then /a/b, then itself. The parents'
// results are ignored, since a missing parent makes the last mkdir fail, and that one decides and
// leaves errno for the caller's message.
bool make_private_dir(const std::string &dir)
{
    const size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0)
        make_private_dir(dir.substr(0, slash));
    return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Used for the round's deadline, so that setting the system clock neither stretches nor cuts it.
// Values compare only with each other, not with now.
double monotonic_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

double cloud_next_round(const CloudState &state, const CloudSettings &settings, double now,
                        const CloudTiming &timing)
{
    double earliest = -1;
    // Finds when the first source is free again; one never asked is free now. With a period of
    // 10800, sources tried at 1000 and 5000 give 11800, and a map fetched at 5000 then moves the
    // result to 15800. The -1 marks that no source has been seen yet.
    for (const CloudSource &s : cloud_sources(settings.sources)) {
        const auto t = state.tried.find(s.url);
        const double free_at = t == state.tried.end() ? now : t->second + timing.period;
        earliest = earliest < 0 ? free_at : std::min(earliest, free_at);
    }
    double due = std::max(earliest, now);
    if (state.map_time > 0)
        due = std::max(due, state.fetched + timing.period);
    return due;
}

CloudOutcome cloud_round(const CloudSettings &settings, const std::string &dir, double now,
                         const CloudTiming &timing, CloudMap *fresh, std::string *log,
                         const std::atomic<bool> *stop)
{
    CloudState state = load_cloud_state(dir);
    // The state may describe a map whose file is gone. Clearing map_time then makes the round
    // fetch again, and without validators, since a 304 would leave nothing to show.
    const bool held = state.map_time > 0 && access(cloud_map_path(dir).c_str(), R_OK) == 0;
    if (!held)
        state.map_time = 0;
    // A fetch time later than now, as after the clock was set back, does not hold up the round;
    // the same goes for the sources' times below.
    if (held && now - state.fetched < timing.period && now >= state.fetched) {
        *log += "the cloud map is younger than the period; nothing fetched\n";
        return CloudOutcome::not_due;
    }
    // Asked only once a fetch is due and the setting does not already allow it, because the
    // question may block on the bus.
    if (!settings.metered_allowed && connection_is_metered()) {
        *log += "the connection is metered; nothing fetched (clouds-metered allow fetches anyway)\n";
        return CloudOutcome::metered;
    }
    if (!make_private_dir(dir)) {
        *log += "cannot make the cache folder '" + dir + "': " + std::strerror(errno) + "\n";
        return CloudOutcome::all_failed;
    }
    // One end for the whole round: with 120 seconds, a first source that uses 50 leaves the second
    // at most 70.
    const double end = monotonic_seconds() + timing.deadline;
    // Stays not_due if every source is skipped as asked too recently; the first real attempt
    // changes it to all_failed until something better comes.
    CloudOutcome outcome = CloudOutcome::not_due;
    for (const CloudSource &source : cloud_sources(settings.sources)) {
        const auto last = state.tried.find(source.url);
        if (last != state.tried.end() && now - last->second < timing.period && now >= last->second)
            continue;
        const double left = end - monotonic_seconds();
        if (left <= 0 || (stop && stop->load())) {
            *log += "the round's deadline passed; the other sources wait for the next round\n";
            break;
        }
        outcome = CloudOutcome::all_failed;
        // Noted before the transfer, so a failure also counts as asking and the source is not
        // tried again within the period.
        state.tried[source.url] = now;
        const std::string url = cloud_request_url(source, kCloudWidth, kCloudHeight);
        // mkostemp replaces the X's with a unique suffix. The file must lie in the map's own
        // folder, because rename works only within one file system.
        std::string part = cloud_map_path(dir) + ".part-XXXXXX";
        const int fd = mkostemp(&part[0], O_CLOEXEC);
        if (fd < 0) {
            *log += "cannot write in the cache folder '" + dir + "': " + std::strerror(errno) + "\n";
            break;
        }
        // ETag and Last-Modified mean something only to the source that issued them, so the others
        // are asked unconditionally.
        const bool conditional = held && state.source == source.url;
        Fetched f = fetch_source(url, state, conditional, left, timing, fd, stop);
        // fsync goes before rename so that a crash cannot leave the map's name on data that never
        // reached the disk. If either fails the answer is demoted to refused, so the part file is
        // removed below and the next source is tried.
        if (f.answer == Answer::map && (fsync(fd) != 0 || rename(part.c_str(), cloud_map_path(dir).c_str()) != 0)) {
            f.answer = Answer::refused;
            f.reason = std::string("it cannot be kept: ") + std::strerror(errno);
        }
        close(fd);
        if (f.answer != Answer::map)
            unlink(part.c_str());
        if (f.answer == Answer::refused) {
            *log += url + ": " + f.reason + "\n";
            continue;
        }
        // An unchanged answer renews this too, so the next request waits a full period, while
        // map_time keeps the age of the clouds themselves.
        state.fetched = now;
        if (f.answer == Answer::not_modified) {
            *log += url + ": unchanged since the held map\n";
            outcome = CloudOutcome::unchanged;
            break;
        }
        // The answer's own Last-Modified, else the download; never later
        // than now.
        const double seen = f.last_modified >= 0 ? f.last_modified : now;
        // A server clock running ahead would otherwise give the map a time in the future and delay
        // its fading.
        state.map_time = std::min(seen, now);
        state.source = source.url;
        state.etag = f.etag;
        state.last_modified = f.last_modified;
        f.map.time = state.map_time;
        *fresh = std::move(f.map);
        *log += url + ": a good map\n";
        outcome = CloudOutcome::new_map;
        break;
    }
    // Reached however the loop ended, so failed attempts are remembered too. The early returns
    // above leave the state file as it was.
    save_cloud_state(dir, state, now, log);
    return outcome;
}

std::string cloud_status(const CloudState &state, double now)
{
    switch (cloud_standing(state, now)) {
    case CloudStanding::none: return "No cloud map yet";
    case CloudStanding::too_old: return "Cloud map too old: not shown";
    case CloudStanding::shown: break;
    }
    // Hours and minutes are in UTC whatever the local zone: a map_time of 32400 reads 09:00.
    // gmtime_r fills the caller's struct, so threads do not share a buffer.
    const time_t t = static_cast<time_t>(state.map_time);
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "Clouds of %H:%M UTC", &tm);
    return buf;
}

} // namespace lumara
