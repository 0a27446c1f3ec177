"""With the picture server down, Apply: the status bar says why the attempt
failed and that another follows, while the window answers; after the last
attempt it gives the final outcome as before."""

import gettext
import os
import re
import socket
import subprocess
import sys
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screen_reader_session as session  # noqa: E402
from screen_reader_session import main_window, wait_for  # noqa: E402
from a11y import is_role, language_environment  # noqa: E402

GTK, LANG, LOCALE_DIR, PATH = sys.argv[1:5]
HOME = os.environ["HOME"]
PORT = 18642
FIRST_NEWS = 6   # seconds from Apply: the first attempt fails at once
BOUND = 2        # a window that answers does so well within this

TEXTS = {
    "en": {
        "moon": "Moon",
        "retry": r"The picture server could not be reached; trying again \((\d+) of 12\)…",
        "final": "Wallpaper not updated: the picture server could not be reached. "
                 "The current wallpaper was kept.",
    },
    "de": {
        "moon": "Mond",
        "retry": r"Der Bildserver war nicht erreichbar; neuer Versuch \((\d+) von 12\)…",
        "final": "Hintergrundbild nicht aktualisiert: der Bildserver war nicht erreichbar. "
                 "Das bisherige Hintergrundbild bleibt.",
    },
}[LANG]

program = None


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    for name in ("program.out", "program.err"):
        path = os.path.join(HOME, name)
        if os.path.exists(path):
            print(f"--- {name}\n" + open(path).read(), file=sys.stderr)
    if program:
        program.kill()
    sys.exit(1)


def press(obj):
    session.a11y.press(obj, fail)


def apply_names():
    """The Apply button's name in this language, whether the window uses the
    toolkit's stock button or a label of its own."""
    names = {"Apply"}
    for domain, locale_dir, context in (("gtk20", "/usr/share/locale", "Stock label"),
                                        ("gtk-lumara", LOCALE_DIR, None)):
        try:
            t = gettext.translation(domain, locale_dir, languages=[LANG])
        except OSError:
            continue
        label = t.pgettext(context, "_Apply") if context else t.gettext("_Apply")
        names.add(label.replace("_", ""))
    return names


def sensitive(obj):
    return obj.getState().contains(pyatspi.STATE_SENSITIVE)


# Connections to a bound port that does not listen are refused, and nothing
# else can take the port meanwhile.
held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)


def hold_port():
    try:
        held.bind(("127.0.0.1", PORT))
        return True
    except OSError:
        return False


if not wait_for(hold_port, 20):
    fail(f"port {PORT} stayed busy")

env = dict(language_environment(LANG), PATH=PATH,
           GTK_MODULES="gail:atk-bridge", NO_AT_BRIDGE="0")
program = subprocess.Popen([GTK], env=env, stdout=open(os.path.join(HOME, "program.out"), "w"),
                           stderr=open(os.path.join(HOME, "program.err"), "w"))


session.PID = program.pid
app, window = main_window(fail)
bars = pyatspi.findAllDescendants(window, lambda o: is_role(o, "status bar"))
if len(bars) != 1:
    fail(f"{len(bars)} status bars")
status = bars[0]
names = apply_names()
buttons = pyatspi.findAllDescendants(
    window, lambda o: is_role(o, "push button") and o.name in names)
if len(buttons) != 1:
    fail(f"no single Apply button among {names}")
apply_button = buttons[0]

pressed = time.monotonic()
press(apply_button)


def retrying_at_least(attempt):
    """The attempt the status bar says comes next, when it is at least that."""
    m = re.fullmatch(TEXTS["retry"], status.name)
    return m and int(m.group(1)) >= attempt and int(m.group(1))


if not wait_for(lambda: retrying_at_least(2), FIRST_NEWS):
    fail(f"{FIRST_NEWS} s after Apply the status bar says {status.name!r}")
news_after = time.monotonic() - pressed
if sensitive(apply_button):
    fail("Apply can be pressed again while the refresh retries")

moon = pyatspi.findAllDescendants(
    window, lambda o: is_role(o, "radio button") and o.name == TEXTS["moon"])
if len(moon) != 1:
    fail(f"no radio button {TEXTS['moon']!r}")
clicked = time.monotonic()
press(moon[0])
if not wait_for(lambda: moon[0].getState().contains(pyatspi.STATE_CHECKED), BOUND):
    fail(f"the moon radio was not chosen within {BOUND} s while the refresh retried")
answered = time.monotonic() - clicked

seen = retrying_at_least(2)
if not wait_for(lambda: retrying_at_least(seen + 1), 5 + FIRST_NEWS):
    fail(f"no word of the attempt after {seen}; the status bar says {status.name!r}")
if not wait_for(lambda: status.name == TEXTS["final"] or program.poll() is not None, 12 * 5 + 20):
    fail(f"after the last attempt the status bar says {status.name!r}")
if program.poll() is not None:
    fail(f"the program ended meanwhile (status {program.returncode})")
if not wait_for(lambda: sensitive(apply_button), BOUND):
    fail("Apply stays greyed out after the refresh")
err = open(os.path.join(HOME, "program.err")).read()
if err:
    fail("the window's program wrote to standard error")
program.terminate()
print(f"PASS: the reason came {news_after:.2f} s after Apply and the radio answered in "
      f"{answered:.2f} s while the refresh retried")
