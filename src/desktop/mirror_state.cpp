/*
 * Keeps on disk what was last passed on to each desktop, in a key file with one group per desktop,
 * and provides the lock that makes several processes take turns at it. Loading, saving and listing
 * picture names share one size-limited read of that file. Saving reads the old file again so that
 * the other desktops' groups survive, so the lock must be held from the load to the save; these
 * functions do not take it themselves. The record functions change only the state in memory, and
 * nothing reaches the disk before save_mirror_state.
 */
#include "mirror_state.h"
#include "glib_holders.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// These two names stand in the same group as the names gconf_key_name gives, so neither may equal
// one of those.
const char kPictureCopyKey[] = "picture_copy";
const char kPreviousCopyKey[] = "previous_copy";

// Lets a unique_ptr drop the reference from g_key_file_new on every way out of a function.
struct KeyFileDeleter {
    void operator()(GKeyFile *f) const { g_key_file_unref(f); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

// The whole file, when it is a regular file no larger than the state ever
// is. Opened without blocking, so that a FIFO in its place cannot hold the
// bridge, and without following a link, so that nothing outside the
// bridge's folder is taken for its state. *missing when there is none.
bool read_state_text(const std::string &file, std::string *text, bool *missing,
                     std::string *error)
{
    *missing = false;
    int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // No file yet is an ordinary first run: it succeeds with *missing set and *text untouched.
        if (errno == ENOENT) {
            *missing = true;
            return true;
        }
        *error = "cannot read " + file + ": " +
                 (errno == ELOOP ? std::string("it is a symbolic link") : g_strerror(errno));
        return false;
    }
    // Zeroed so that the message below has a defined mode to look at when fstat itself fails.
    struct stat st {};
    bool fits = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMirrorStateMaxBytes;
    if (!fits) {
        *error = "cannot read " + file + ": " +
                 (S_ISREG(st.st_mode) ? "it is larger than " +
                                            std::to_string(kMirrorStateMaxBytes / 1024) + " KB"
                                      : std::string("it is not a regular file"));
        close(fd);
        return false;
    }
    // One byte more than the limit, so that growth after fstat shows: with 262144 bytes allowed
    // the buffer holds 262145, and filling the last one proves the file too large. It also ends
    // the loop however long the file has become.
    text->assign(static_cast<size_t>(kMirrorStateMaxBytes) + 1, '\0');
    size_t have = 0;
    bool failed = false;
    while (have < text->size()) {
        ssize_t got = read(fd, &(*text)[have], text->size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file and a negative count an error; both leave the loop, so that
        // the descriptor is closed in one place.
        if (got <= 0) {
            failed = got < 0;
            if (failed)
                *error = "cannot read " + file + ": " + g_strerror(errno);
            break;
        }
        have += static_cast<size_t>(got);
    }
    close(fd);
    if (failed)
        return false;
    if (have > static_cast<size_t>(kMirrorStateMaxBytes)) {
        *error = "cannot read " + file + ": it grew while being read";
        return false;
    }
    // Cuts off the zero bytes that no read filled, which the parser would otherwise be given as
    // text.
    text->resize(have);
    return true;
}

// Comments are not kept: nothing but the bridge writes the file.
bool load_key_file(const std::string &file, GKeyFile *keys, std::string *error)
{
    std::string text;
    bool missing;
    if (!read_state_text(file, &text, &missing, error))
        return false;
    // keys stays empty, so every later lookup in it finds no value.
    if (missing)
        return true;
    GError *gerror = nullptr;
    if (g_key_file_load_from_data(keys, text.data(), text.size(), G_KEY_FILE_NONE, &gerror))
        return true;
    GErrorPtr owner(gerror);
    *error = "cannot read " + file + ": " + gerror->message;
    return false;
}

std::string state_home()
{
    // Relative values are to be ignored, as the base-directory rules say:
    // they would name a folder wherever the bridge happened to start.
    const char *set = getenv("XDG_STATE_HOME");
    if (set && g_path_is_absolute(set))
        return set;
    // $HOME as it is now: GLib keeps the first answer it gave.
    const char *home = getenv("HOME");
    // An empty HOME counts as unset. With HOME=/home/u the result is /home/u/.local/state.
    GStr fallback(g_build_filename(home && *home ? home : g_get_home_dir(), ".local", "state",
                                   nullptr));
    return fallback.get();
}

}  // namespace

// Only puts the path together, from the environment as it is at each call. The folder is created
// by save_mirror_state, or by lock_bridge_state when it falls back to it.
std::string bridge_state_dir()
{
    return state_home() + "/lumara-desktop";
}

std::string bridge_state_file()
{
    return bridge_state_dir() + "/mirrored.ini";
}

std::string bridge_picture_dir()
{
    return bridge_state_dir() + "/pictures";
}

bool load_mirror_state(const std::string &file, DesktopKind kind, MirrorState *state,
                       std::string *error)
{
    *state = MirrorState();
    KeyFilePtr keys(g_key_file_new());
    if (!load_key_file(file, keys.get(), error))
        return false;
    // Load and save must use the same group name: a desktop whose name changed would start again
    // with an empty state.
    const char *group = desktop_name(kind);
    for (BackgroundKey key : kAllBackgroundKeys) {
        // A missing group or key gives null and leaves that key without a value, so a desktop
        // never saved before looks like one with nothing mirrored. An empty text is a value and is
        // kept as one.
        GStr value(g_key_file_get_string(keys.get(), group, gconf_key_name(key), nullptr));
        if (value)
            state->mirrored[key] = value.get();
    }
    GStr copy(g_key_file_get_string(keys.get(), group, kPictureCopyKey, nullptr));
    if (copy)
        state->picture_copy = copy.get();
    GStr previous(g_key_file_get_string(keys.get(), group, kPreviousCopyKey, nullptr));
    if (previous)
        state->previous_copy = previous.get();
    return true;
}

bool save_mirror_state(const std::string &file, DesktopKind kind, const MirrorState &state,
                       std::string *error)
{
    KeyFilePtr keys(g_key_file_new());
    // An unfit old file is replaced rather than blocking every save.
    std::string ignored;
    if (!load_key_file(file, keys.get(), &ignored))
        keys.reset(g_key_file_new());
    const char *group = desktop_name(kind);
    // The group is cleared first because a key without a value is not written below, and its old
    // line would otherwise come back at the next load. A group that is not there yet is no error.
    g_key_file_remove_group(keys.get(), group, nullptr);
    for (BackgroundKey key : kAllBackgroundKeys) {
        if (state.mirrored[key])
            g_key_file_set_string(keys.get(), group, gconf_key_name(key),
                                  state.mirrored[key]->c_str());
    }
    // An empty name is left out, and loading turns a missing one back into an empty name.
    if (!state.picture_copy.empty())
        g_key_file_set_string(keys.get(), group, kPictureCopyKey, state.picture_copy.c_str());
    if (!state.previous_copy.empty())
        g_key_file_set_string(keys.get(), group, kPreviousCopyKey, state.previous_copy.c_str());
    // The mode 0700 applies only to folders created here; existing ones keep theirs.
    GStr dir(g_path_get_dirname(file.c_str()));
    if (g_mkdir_with_parents(dir.get(), 0700) != 0) {
        *error = std::string("cannot create ") + dir.get() + ": " + g_strerror(errno);
        return false;
    }
    gsize length = 0;
    GStr text(g_key_file_to_data(keys.get(), &length, nullptr));
    GError *gerror = nullptr;
    // A new file renamed over the old: a link or a FIFO in its place is
    // replaced, never written through.
    if (!g_file_set_contents_full(file.c_str(), text.get(), static_cast<gssize>(length),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, &gerror)) {
        GErrorPtr owner(gerror);
        *error = "cannot write " + file + ": " + gerror->message;
        return false;
    }
    // Newer GLib (2.84) gives the new file the mode of the one it replaces;
    // what the user's desktop shows is nobody else's business.
    if (chmod(file.c_str(), 0600) != 0) {
        *error = "cannot make " + file + " private: " + g_strerror(errno);
        return false;
    }
    return true;
}

bool recorded_copies(const std::string &file, std::vector<std::string> *names,
                     std::string *error)
{
    KeyFilePtr keys(g_key_file_new());
    if (!load_key_file(file, keys.get(), error))
        return false;
    // Every group is read, not just the running desktop's, because all desktops share one picture
    // folder.
    gchar **groups = g_key_file_get_groups(keys.get(), nullptr);
    for (gchar **group = groups; group && *group; ++group) {
        for (const char *key : {kPictureCopyKey, kPreviousCopyKey}) {
            GStr value(g_key_file_get_string(keys.get(), *group, key, nullptr));
            if (value && *value.get())
                names->push_back(value.get());
        }
    }
    g_strfreev(groups);
    return true;
}

void record_mirrored(const BackgroundValues &now, MirrorState *state)
{
    // Every key is copied, also one map_background had to leave out, so that a value that cannot
    // be passed on does not count as changed again at the next pass.
    for (BackgroundKey key : kAllBackgroundKeys)
        state->mirrored[key] = now[key];
}

void record_picture_given(const std::string &picture, MirrorState *state)
{
    // Giving the same name twice must not push out the previous one: with copy B and previous A,
    // giving B again keeps A, while giving C makes B the previous one.
    if (picture.empty() || picture == state->picture_copy)
        return;
    state->previous_copy = state->picture_copy;
    state->picture_copy = picture;
}

StateLock::~StateLock()
{
    // A negative fd means the lock was never obtained.
    if (fd >= 0)
        close(fd);  // releases the lock
}

bool lock_bridge_state(StateLock *lock, double wait_seconds, std::string *error)
{
    std::string path;
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && g_path_is_absolute(runtime)) {
        path = std::string(runtime) + "/lumara-desktop.lock";
    } else {
        std::string dir = bridge_state_dir();
        if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
            *error = "cannot create " + dir + ": " + g_strerror(errno);
            return false;
        }
        path = dir + "/lock";
    }
    // The file is left in place after use: if it were deleted, a waiting process could lock the
    // old file while another locks a new one of the same name. O_CLOEXEC keeps a started program
    // from inheriting the descriptor and holding the lock on.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                  0600);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "cannot use " + path + " as a lock: " +
                 (fd < 0 ? g_strerror(errno) : "it is not a regular file");
        if (fd >= 0)
            close(fd);
        return false;
    }
    // Monotonic time, so that setting the clock neither shortens nor stretches the wait; 2.5
    // seconds become 2500000 microseconds.
    gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(wait_seconds * G_USEC_PER_SEC);
    // The lock is tried before the deadline is looked at, so a wait of 0 means exactly one try.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *error = "cannot lock " + path + ": " + g_strerror(errno);
            close(fd);
            return false;
        }
        if (g_get_monotonic_time() >= deadline) {
            *error = "another lumara-desktop has held " + path + " for more than " +
                     std::to_string(static_cast<int>(wait_seconds)) + " s";
            close(fd);
            return false;
        }
        // A pause of 10 ms between tries, as a non-blocking flock does not wait by itself.
        g_usleep(10000);
    }
    // Handed over only once locked; each failure above has closed fd itself, which leaves the
    // caller's StateLock with nothing to release.
    lock->fd = fd;
    return true;
}
