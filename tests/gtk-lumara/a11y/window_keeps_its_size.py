"""The window keeps its size, read over the accessibility bus: at rest, while
a picture is fetched (busy sign showing), after it landed, and after a
failure whose reason takes two lines; the status line wraps within the
window's width. Run in the user's language (argument 2)."""

import os
import shutil
import sys

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from screen_reader_session import find, main_window, press, wait_for  # noqa: E402
import screen_reader_session as session  # noqa: E402
from a11y import is_role  # noqa: E402

LANG = sys.argv[2] if len(sys.argv) > 2 else "en"
APPLY = {"en": "Apply", "de": "Anwenden", "fr": "Appliquer"}[LANG]
HOME = os.environ["HOME"]


def fail(message):
    session.fail(f"({LANG}) {message}")


def extents(obj):
    e = obj.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


def lines(obj):
    """How many lines the status line's text takes on screen."""
    text = obj.queryText()
    tops = {text.getCharacterExtents(i, pyatspi.DESKTOP_COORDS)[1]
            for i in range(text.characterCount)}
    return len(tops)


def sensitive(obj):
    return obj.getState().contains(pyatspi.STATE_SENSITIVE)


app, window = main_window(fail)
bars = pyatspi.findAllDescendants(window, lambda o: is_role(o, "status bar"))
if len(bars) != 1:
    fail(f"{len(bars)} status bars")
status = bars[0]
apply_button = find(window, "push button", APPLY)

# The first frame may still be settling; the size at rest is the one it
# keeps for half a second.
size = None
for _ in range(50):
    now = extents(window)[2:]
    if now == size:
        break
    size = now
    wait_for(lambda: False, 0.5)
print(f"{LANG}: window {size[0]}x{size[1]} at rest: {status.name!r}")
sizes = {"at rest": size}


def check(state):
    seen = extents(window)[2:]
    sizes[state] = seen
    if seen != size:
        fail(f"the window is {seen[0]}x{seen[1]} {state}, {size[0]}x{size[1]} at rest "
             f"(status: {status.name!r})")
    wx, _, ww, _ = extents(window)
    sx, _, sw, _ = extents(status)
    if sx < wx or sx + sw > wx + ww:
        fail(f"the status line runs from x={sx} to {sx + sw}, the window from {wx} to {wx + ww}")


# The server holds the picture back for 3 s (see CMakeLists.txt).
rest_text = status.name
press(apply_button)
if not wait_for(lambda: not sensitive(apply_button) and status.name != rest_text, 5):
    fail(f"no sign of fetching: {status.name!r}")
check("while fetching")
if not wait_for(lambda: sensitive(apply_button), 30):
    fail(f"the fetch never ended: {status.name!r}")
fetched_text = status.name
check("after the picture landed")

# The download script cannot be written where a folder takes its place: the
# refresh fails at once, with a reason long enough to take two lines.
script = os.path.join(HOME, ".gnome2", "Orvanta", "get_image.sh")
if os.path.isdir(script):
    shutil.rmtree(script)
elif os.path.exists(script):
    os.remove(script)
os.mkdir(script)
press(apply_button)
if not wait_for(lambda: status.name != fetched_text and sensitive(apply_button), 10):
    fail(f"no failure shown: {status.name!r}")
wrapped = lines(status)
if wrapped < 2:
    fail(f"the failure reason takes {wrapped} line(s), not the two this checks: {status.name!r}")
check("after a failure in two lines")
print(f"PASS: {LANG} window stays {size[0]}x{size[1]}: " +
      "; ".join(f"{state} {w}x{h}" for state, (w, h) in sizes.items()))
