#!/usr/bin/python3
"""lumara-desktop as the bridge to the real KDE Plasma 6 (plasmashell on
Xvfb, a private session bus, a throw-away home), run by plasma.sh in a PID
namespace of its own.

The installed lumara-desktop is started before plasmashell, as at a login
where it wins the race; the background keys are set in the store the build
uses (GSettings on Debian 13, GConf where gconftool-2 is installed); the
screen is read back with xwd, away from the panel on the bottom 56 rows:

  * a fresh account, no key ever set: Plasma's picture plugin keeps nothing
    of ours (read through Plasma's own scripting);
  * the quadrant picture centred over the primary colour of a gradient,
    then stretched, then a new picture;
  * a second activity shows it too;
  * draw_background off shows the primary colour alone;
  * a picture the user then sets through Plasma's own tool stays when the
    bridge restarts and a key Plasma cannot show changes; a new picture from
    the keys replaces it;
  * with widgets locked, Plasma refuses the script: one line, the screen as
    it was, and the change arrives once plasmashell takes scripts again.

Then, for docs/desktop.md, it measures (INFO lines, nothing asserted): the
time from a key change to Plasma's screen over 20 changes, and the bridge's
wake-ups in 10 s beside a running Plasma.

With LUMARA_DESKTOP_SHOTS=DIR it leaves what Plasma drew at the end, the
Earth map of docs/ scaled over the primary colour, in DIR/plasma.png.

With the bridge replaced, LUMARA_PLASMA_BRIDGE=/bin/true, the first check
fails and the test with it (tried on 2026-12-16; Plasma's own wallpaper):

  FAIL: plasma: the bridge started before plasmashell: centred over the
  primary colour: (255,195) #9d3d8b want #ff0000; (380,195) #d88a88 want
  #00ff00; ...

State folder: the bridge's pictures go to a folder whose name holds a
quote, double quotes, a backslash, a newline and U+2028, so the picture's
URI goes through the script's JavaScript literal with them.
"""

import os
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

BRIDGE = os.environ.get("LUMARA_PLASMA_BRIDGE", "/usr/bin/lumara-desktop")
WIDTH, HEIGHT = 1024, 768  # lib.sh's screen
PANEL = 56  # rows at the bottom that Plasma's panel covers
FIRST = 40.0  # plasmashell starting up included
LATER = 10.0  # "within seconds"; a wait ends as soon as the screen is right

RED, GREEN, BLUE, YELLOW = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)
WHITE, MAGENTA = (255, 255, 255), (255, 0, 255)

failures = 0


def say(kind, text):
    print(f"{kind}: plasma: {text}", flush=True)


def check(ok, text, detail=""):
    global failures
    if ok:
        say("PASS", text)
    else:
        failures += 1
        say("FAIL", f"{text}: {detail}" if detail else text)
    return ok


class Session:
    """The X server, session bus and throw-away home lib.sh made; everything
    the test starts is stopped at the end (and the PID namespace takes what
    escapes)."""

    def __init__(self):
        self.home = os.environ["HOME"]
        self.dir = tempfile.mkdtemp(prefix="lumara-plasma-", dir=self.home)
        os.makedirs(os.path.join(self.home, ".config"), exist_ok=True)
        # Plasma reads the animation factor at start only: no cross-fade.
        self.write_kdeglobals(locked=False)
        self.state = os.path.join(self.home, "state 'q' \"d\" b\\s\nl\u2028x")
        self.env = dict(os.environ)
        self.env.update({
            "XDG_STATE_HOME": self.state,
            "XDG_CURRENT_DESKTOP": "KDE",
            "KDE_FULL_SESSION": "true",
            "XDG_SESSION_TYPE": "x11",
        })
        self.procs = []

    def write_kdeglobals(self, locked):
        text = "[KDE]\nAnimationDurationFactor=0\n"
        if locked:  # the administrator's lock, which Plasma's scripts obey
            text += "\n[KDE Action Restrictions][$i]\nplasma/plasmashell/unlockedDesktop=false\n"
        with open(os.path.join(self.home, ".config", "kdeglobals"), "w") as f:
            f.write(text)

    def log(self, name):
        return os.path.join(self.dir, name + ".log")

    def spawn(self, argv, name):
        out = open(self.log(name), "ab")
        proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=self.env,
                                start_new_session=True)
        self.procs.append(proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()

    def run(self, argv):
        return subprocess.run(argv, env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)

    def close(self):
        for proc in reversed(self.procs):
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            proc.wait()


# --- The keys, in the store this installation uses ---------------------------

GCONF = subprocess.run(["sh", "-c", "command -v gconftool-2"],
                       stdout=subprocess.DEVNULL).returncode == 0


def set_key(session, name, value):
    if GCONF:
        kind = "bool" if name == "draw_background" else "string"
        argv = ["gconftool-2", "--type", kind, "--set", "/desktop/gnome/background/" + name,
                value]
    else:
        gvalue = value if name == "draw_background" else "'" + value.replace("'", "\\'") + "'"
        argv = ["gsettings", "set", "org.orvanta.lumara.background", name.replace("_", "-"),
                gvalue]
    result = session.run(argv)
    if result.returncode != 0:
        raise RuntimeError(" ".join(argv) + ": " + result.stdout)


# --- The screen -----------------------------------------------------------------

def xwd_root(session):
    """The root window's image in xwd's format. xwd looks at every top-level
    window for its visual, and plasmashell replaces its windows while it
    starts: a window gone between the listing and the look is BadWindow,
    and the next reading sees the new one."""
    for _ in range(10):
        result = subprocess.run(["xwd", "-root", "-silent"], env=session.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if result.returncode == 0:
            return result.stdout
        error = result.stderr.decode(errors="replace")
        if "BadWindow" not in error:
            break
    raise RuntimeError("xwd: " + error)


def read_screen(session):
    """The root window as xwd reads it: a function (x, y) -> (r, g, b)."""
    data = xwd_root(session)
    header = struct.unpack(">25I", data[:100])
    (size, _, _, depth, width, height, _, byte_order, _, _, _, bpp, line, _, rmask, gmask,
     bmask, _, _, ncolors) = header[:20]
    if depth != 24 or bpp not in (24, 32):
        raise RuntimeError(f"xwd: {depth}-bit depth, {bpp} bits a pixel")
    if (width, height) != (WIDTH, HEIGHT):
        raise RuntimeError(f"the screen is {width}x{height}, not {WIDTH}x{HEIGHT}")
    pixels = data[size + 12 * ncolors:]
    order = "little" if byte_order == 0 else "big"
    step = bpp // 8

    def channel(value, mask):
        shift = (mask & -mask).bit_length() - 1
        return (value & mask) >> shift

    def at(x, y):
        start = y * line + step * x
        value = int.from_bytes(pixels[start:start + step], order)
        return (channel(value, rmask), channel(value, gmask), channel(value, bmask))

    return at


def shows(session, probes, tolerance=8):
    """Whether every (x, y, colour) probe shows; and what the screen showed."""
    at = read_screen(session)
    ok, seen = True, []
    for x, y, want in probes:
        assert y < HEIGHT - PANEL
        got = at(x, y)
        good = all(abs(a - b) <= tolerance for a, b in zip(got, want))
        ok = ok and good
        seen.append(f"({x},{y}) #{got[0]:02x}{got[1]:02x}{got[2]:02x}" +
                    ("" if good else f" want #{want[0]:02x}{want[1]:02x}{want[2]:02x}"))
    return ok, "; ".join(seen)


def wait_shows(session, probes, seconds):
    end = time.monotonic() + seconds
    while True:
        ok, seen = shows(session, probes)
        if ok or time.monotonic() > end:
            return ok, seen
        time.sleep(0.05)


# Away from the panel.
BOTTOM = HEIGHT - PANEL - 24


def centred(around):
    # The 160x120 quadrant picture in the middle of the screen, split 40
    # pixels right of and below its top left corner.
    left, top = WIDTH // 2 - 80, HEIGHT // 2 - 60
    return [(left + 15, top + 15, RED), (left + 140, top + 15, GREEN),
            (left + 15, top + 110, BLUE), (left + 140, top + 110, YELLOW),
            (20, 20, around), (WIDTH // 2, top - 40, around), (20, BOTTOM, around),
            (WIDTH - 40, HEIGHT // 2, around), (WIDTH // 2, BOTTOM, around)]


# Stretched over the screen: split at a quarter of the width, a third of the
# height.
STRETCHED = [(WIDTH // 8, HEIGHT // 6, RED), (WIDTH * 7 // 8, HEIGHT // 6, GREEN),
             (WIDTH // 8, BOTTOM, BLUE), (WIDTH * 7 // 8, BOTTOM, YELLOW),
             (WIDTH // 2, HEIGHT * 2 // 3, YELLOW)]


def everywhere(colour):
    return [(20, 20, colour), (WIDTH // 2, HEIGHT // 2, colour), (WIDTH - 40, BOTTOM, colour),
            (WIDTH // 2 - 65, HEIGHT // 2 - 45, colour)]


def write_quadrants(session, path):
    # 40x30 split at (10, 10), four times as large: red, green / blue, yellow.
    result = session.run(["convert", "-size", "160x120", "xc:yellow",
                          "-fill", "red", "-draw", "rectangle 0,0 39,39",
                          "-fill", "lime", "-draw", "rectangle 40,0 159,39",
                          "-fill", "blue", "-draw", "rectangle 0,40 39,119", "PNG24:" + path])
    assert result.returncode == 0, result.stdout


def write_solid(session, path, colour):
    result = session.run(["convert", "-size", "160x120", "xc:#%02x%02x%02x" % colour,
                          "PNG24:" + path])
    assert result.returncode == 0, result.stdout


# --- Plasma and its activities ---------------------------------------------------

def gdbus(session, dest, path, method, *args):
    return session.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                        "--method", method, *args])


def on_bus(session, name):
    out = gdbus(session, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus.NameHasOwner", name).stdout
    return "true" in out


def process_on_bus(session, pid):
    """Whether the process has a connection to the session bus: the bridge
    watches for plasmashell from there."""
    names = gdbus(session, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus.ListNames").stdout
    for name in (n for n in names.replace("'", " ").replace(",", " ").split()
                 if n.startswith(":")):
        out = gdbus(session, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.GetConnectionUnixProcessID", name).stdout
        if out.strip() == f"(uint32 {pid},)":
            return True
    return False


def wait_until(predicate, seconds, step=0.1):
    end = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > end:
            return False
        time.sleep(step)
    return True


def start_plasma(session):
    proc = session.spawn(["plasmashell", "--no-respawn"], "plasmashell")
    end = time.monotonic() + FIRST
    while not on_bus(session, "org.kde.plasmashell") and time.monotonic() < end:
        time.sleep(0.1)
    return proc


def plasma_wallpapers(session):
    """What every desktop's picture plugin holds, read through Plasma's own
    scripting: "plugin Image FillMode Color" a desktop; None while Plasma
    has no desktop yet."""
    script = ('print(desktops().map(function (d) {'
              ' d.currentConfigGroup = ["Wallpaper", "org.kde.image", "General"];'
              ' return [d.wallpaperPlugin, d.readConfig("Image"), d.readConfig("FillMode"),'
              ' d.readConfig("Color")].join(" "); }).join("; "))')
    out = gdbus(session, "org.kde.plasmashell", "/PlasmaShell",
                "org.kde.PlasmaShell.evaluateScript", script)
    answer = unquote(out.stdout) if out.returncode == 0 and "'" in out.stdout else ""
    return answer or None


def desktops_of(session, activity):
    """How many desktops Plasma has made for the activity."""
    script = 'print(desktopsForActivity("%s").length)' % activity.replace('"', "")
    out = gdbus(session, "org.kde.plasmashell", "/PlasmaShell",
                "org.kde.PlasmaShell.evaluateScript", script)
    try:
        return int(unquote(out.stdout)) if out.returncode == 0 else 0
    except (IndexError, ValueError):
        return 0


def activities_call(session, method, *args):
    out = gdbus(session, "org.kde.ActivityManager", "/ActivityManager/Activities",
                "org.kde.ActivityManager.Activities." + method, *args)
    if out.returncode != 0:
        raise RuntimeError(method + ": " + out.stdout)
    return out.stdout.strip()


def unquote(reply):
    # gdbus prints ('text',)
    return reply.split("'")[1]


def bridge_log(session):
    with open(session.log("lumara-desktop"), errors="replace") as f:
        return f.read()


# --- The test ---------------------------------------------------------------------

def behaviour(session):
    # A fresh account: no key was ever set, and Plasma keeps its own wallpaper.
    bridge = session.spawn([BRIDGE], "lumara-desktop")
    plasma = start_plasma(session)
    end = time.monotonic() + FIRST
    while plasma_wallpapers(session) is None and time.monotonic() < end:
        time.sleep(0.2)
    wait_until(lambda: process_on_bus(session, bridge.pid), LATER)
    # Nothing may arrive, so nothing can be waited for: a bridge that took
    # the unset keys for a wallpaper would have handed it over well within
    # this.
    time.sleep(2)
    own = plasma_wallpapers(session)
    # Plasma's own default: its picture plugin with nothing set in it.
    check(own is not None and own.split() == ["org.kde.image"] and bridge_log(session) == "",
          "a fresh account keeps Plasma's own wallpaper", f"{own!r}, {bridge_log(session)!r}")
    session.stop(plasma)
    session.stop(bridge)

    pictures = os.path.join(session.dir, "Bilder über")
    os.makedirs(pictures)
    first = os.path.join(pictures, "Erde 1.png")
    write_quadrants(session, first)
    set_key(session, "picture_filename", first)
    set_key(session, "picture_options", "centered")
    # A gradient: Plasma shows its primary colour alone.
    set_key(session, "color_shading_type", "vertical-gradient")
    set_key(session, "primary_color", "#ffff0000ffff")
    set_key(session, "secondary_color", "#0ff")

    # The bridge wins the race at login: plasmashell is not on the bus yet.
    bridge = session.spawn([BRIDGE], "lumara-desktop")
    check(wait_until(lambda: process_on_bus(session, bridge.pid), LATER),
          "the bridge is on the session bus before plasmashell starts")
    plasma = start_plasma(session)
    ok, seen = wait_shows(session, centred(MAGENTA), FIRST)
    if not check(ok, "the bridge started before plasmashell: centred over the primary colour",
                 seen):
        return bridge, plasma  # nothing further can be told apart

    handed = os.listdir(os.path.join(session.state, "lumara-desktop", "pictures"))
    check(len(handed) == 1, "one picture in the state folder after the first delivery", str(handed))

    set_key(session, "picture_options", "stretched")
    ok, seen = wait_shows(session, STRETCHED, LATER)
    check(ok, "stretched", seen)

    # A second activity: Plasma makes its desktop when it is first shown.
    home_activity = unquote(activities_call(session, "CurrentActivity"))
    second = unquote(activities_call(session, "AddActivity", "Second"))
    activities_call(session, "SetCurrentActivity", second)
    check(wait_until(lambda: desktops_of(session, second) > 0, LATER, 0.2),
          "Plasma makes a desktop for a second activity once it is shown")
    activities_call(session, "SetCurrentActivity", home_activity)
    wait_shows(session, STRETCHED, LATER)

    new = os.path.join(pictures, "Erde 2.png")
    write_solid(session, new, WHITE)
    set_key(session, "picture_filename", new)
    ok, seen = wait_shows(session, everywhere(WHITE), LATER)
    check(ok, "a new picture", seen)
    activities_call(session, "SetCurrentActivity", second)
    ok, seen = wait_shows(session, everywhere(WHITE), LATER)
    check(ok, "a second activity shows it too", seen)
    activities_call(session, "SetCurrentActivity", home_activity)

    # Colours only, then a new primary colour there, then the picture again.
    set_key(session, "draw_background", "false")
    ok, seen = wait_shows(session, everywhere(MAGENTA), LATER)
    check(ok, "draw_background off: Plasma's plain colour, the primary one", seen)
    set_key(session, "primary_color", "#00ff00")
    ok, seen = wait_shows(session, everywhere(GREEN), LATER)
    check(ok, "a new primary colour while colours only", seen)
    set_key(session, "draw_background", "true")
    ok, seen = wait_shows(session, everywhere(WHITE), LATER)
    check(ok, "draw_background on: the picture again", seen)

    # The user picks a picture of their own through Plasma.
    own = os.path.join(session.dir, "own.png")
    write_solid(session, own, BLUE)
    result = session.run(["plasma-apply-wallpaperimage", own])
    check(result.returncode == 0, "the user sets a picture through plasma-apply-wallpaperimage",
          result.stdout)
    ok, seen = wait_shows(session, everywhere(BLUE), LATER)
    check(ok, "Plasma shows the user's picture", seen)
    session.stop(bridge)
    bridge = session.spawn([BRIDGE], "lumara-desktop")
    check(wait_until(lambda: process_on_bus(session, bridge.pid), LATER),
          "the restarted bridge is on the session bus")
    set_key(session, "secondary_color", "#123456")  # nothing Plasma shows
    # Again nothing may change: the time a change takes, twice over.
    time.sleep(2)
    ok, seen = shows(session, everywhere(BLUE))
    check(ok, "the user's picture stays after a restart of the bridge and a change of the "
              "secondary colour", seen)
    set_key(session, "picture_filename", first)
    ok, seen = wait_shows(session, STRETCHED, LATER)
    check(ok, "a new picture from the keys replaces it", seen)

    # Widgets locked: Plasma refuses every script.
    session.stop(plasma)
    session.write_kdeglobals(locked=True)
    plasma = start_plasma(session)
    ok, seen = wait_shows(session, STRETCHED, FIRST)
    check(ok, "plasmashell with widgets locked shows what it had", seen)
    before = bridge_log(session)
    set_key(session, "picture_options", "centered")
    wait_until(lambda: "Widgets are locked" in bridge_log(session)[len(before):], LATER, 0.2)
    # A second line would come at once after the first.
    time.sleep(1)
    said = bridge_log(session)[len(before):]
    check(said.count("\n") == 1 and "Widgets are locked" in said,
          "widgets locked: one line says so", repr(said))
    ok, seen = shows(session, STRETCHED)
    check(ok, "widgets locked: the screen as it was", seen)
    session.stop(plasma)
    session.write_kdeglobals(locked=False)
    plasma = start_plasma(session)
    ok, seen = wait_shows(session, centred(GREEN), FIRST)
    check(ok, "once plasmashell takes scripts again, the refused change arrives", seen)
    check(bridge_log(session) == before + said, "nothing else said",
          repr(bridge_log(session)[len(before + said):]))
    return bridge, plasma


def measure(session, bridge):
    """Figures for docs/desktop.md; nothing asserted."""
    colours = [(0x20, 0x40, 0x60), (0x60, 0x40, 0x20)]
    delays = []
    for i in range(20):
        colour = colours[i % 2]
        start = time.monotonic()
        set_key(session, "primary_color", "#%02x%02x%02x" % colour)
        ok, _ = wait_shows(session, [(20, 20, colour), (WIDTH - 40, HEIGHT // 2, colour)],
                           LATER)
        if ok:
            delays.append(time.monotonic() - start)
    if delays:
        say("INFO", f"key change to Plasma's screen: median {statistics.median(delays):.3f} s, "
                    f"max {max(delays):.3f} s over {len(delays)} of 20 changes")
    time.sleep(1)

    def switches():
        with open(f"/proc/{bridge.pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f)
        return (int(fields["voluntary_ctxt_switches"]) +
                int(fields["nonvoluntary_ctxt_switches"]))

    with open(f"/proc/{bridge.pid}/stat") as f:
        cpu_before = sum(int(v) for v in f.read().rsplit(")", 1)[1].split()[11:13])
    before = switches()
    time.sleep(10)
    with open(f"/proc/{bridge.pid}/stat") as f:
        cpu_after = sum(int(v) for v in f.read().rsplit(")", 1)[1].split()[11:13])
    say("INFO", f"the bridge beside a running Plasma, 10 s with nothing changing: "
                f"{switches() - before} wake-ups, {(cpu_after - cpu_before) * 10} ms of CPU")


def leave_shot(session, folder):
    """What Plasma draws for a person to look at."""
    earth = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "docs",
                         "earth-december.jpg")
    set_key(session, "picture_filename", os.path.realpath(earth))
    set_key(session, "picture_options", "scaled")
    set_key(session, "primary_color", "#1d2a3e")
    # Scaled, the map leaves bands of the primary colour above and below.
    wait_shows(session, [(20, 20, (0x1d, 0x2a, 0x3e))], LATER)
    shot = os.path.join(folder, "plasma.png")
    subprocess.run(["convert", "xwd:-", shot], input=xwd_root(session), env=session.env)
    say("INFO", "what Plasma drew: " + shot)


def show_logs(session):
    """The ends of the logs that tell why; a log that was never written is
    said to be missing, so that the reasons are never lost to the report."""
    logs = [("lumara-desktop", session.log("lumara-desktop")),
            ("plasmashell", session.log("plasmashell")),
            ("Xvfb", os.path.join(session.home, "xvfb.log"))]
    for name, path in logs:
        print(f"--- {name}: {path} (end)")
        try:
            with open(path, errors="replace") as f:
                print(f.read()[-3000:])
        except OSError as error:
            print(f"(not readable: {error.strerror})")


def main():
    global failures
    session = Session()
    try:
        bridge, plasma = behaviour(session)
        if failures == 0 and bridge.poll() is None:
            measure(session, bridge)
        if failures == 0 and os.environ.get("LUMARA_DESKTOP_SHOTS"):
            leave_shot(session, os.environ["LUMARA_DESKTOP_SHOTS"])
    except Exception as error:  # one FAIL line, and the logs below
        failures += 1
        say("FAIL", f"{type(error).__name__}: {error}")
    finally:
        if failures:
            show_logs(session)
        session.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
