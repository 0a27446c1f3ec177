"""While the server holds back its answer, the window still answers: a radio
pressed over the accessibility bus takes effect at once, the status bar says
what is being fetched, and once the picture lands it says when."""

import os
import re
import sys
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from screen_reader_session import fail, find, main_window, press, wait_for  # noqa: E402
from a11y import is_role  # noqa: E402

STALL = 8  # seconds; the server's answer for the one request (see CMakeLists.txt)
BOUND = 2  # a window that answers does so well within this

app, window = main_window(fail)
bars = pyatspi.findAllDescendants(window, lambda o: is_role(o, "status bar"))
if len(bars) != 1:
    fail(f"{len(bars)} status bars")
status = bars[0]
apply_button = find(window, "push button", "Apply")

started = time.monotonic()
press(apply_button)
if not wait_for(lambda: status.name.startswith("Fetching the world map in the Mercator"), BOUND):
    fail(f"while fetching the status bar says {status.name!r}")
if apply_button.getState().contains(pyatspi.STATE_SENSITIVE):
    fail("Apply can be pressed again while a refresh runs")

moon = find(window, "radio button", "Moon")
pressed = time.monotonic()
press(moon)
if not wait_for(lambda: moon.getState().contains(pyatspi.STATE_CHECKED), BOUND):
    fail(f"the moon radio was not chosen within {BOUND} s")
took = time.monotonic() - pressed
if time.monotonic() - started >= STALL:
    fail("the stall was over before the radio could be checked")
preview = find(window, "icon", "Wallpaper preview")
if preview.description != "The moon":
    fail(f"preview says {preview.description!r}")

landed = wait_for(lambda: re.fullmatch(r"Wallpaper updated at \d\d:\d\d", status.name), STALL + 20)
if not landed:
    fail(f"after the stall the status bar says {status.name!r}")
if time.monotonic() - started < STALL - 1:
    fail("the picture landed before the server answered")
if status.name != "Wallpaper updated at " + time.strftime("%H:%M") and \
        status.name != "Wallpaper updated at " + time.strftime("%H:%M", time.localtime(time.time() - 60)):
    fail(f"status bar shows {status.name!r}, not the time now")
if not apply_button.getState().contains(pyatspi.STATE_SENSITIVE):
    fail("Apply stays greyed out after the refresh")

store = os.path.join(os.environ["HOME"], ".gnome2", "Orvanta", "gtk-lumara")
if len(os.listdir(store)) != 1:
    fail(f"store holds {os.listdir(store)}")
requests = open(os.path.join(os.environ["HOME"], "requests.log")).read().splitlines()
if requests != ["GET /earth/mercator/1600.jpg"]:
    fail(f"server saw {requests}")
print(f"PASS: the radio answered in {took:.2f} s while the download stalled for {STALL} s")
