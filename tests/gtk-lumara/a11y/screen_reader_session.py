"""Pick the moon and press OK using only what the accessibility bus shows."""

import os
import sys
import time

import pyatspi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import a11y  # noqa: E402
from a11y import is_role, showing, wait_for  # noqa: E402, F401

# The program's process; scripts that start the program themselves set it.
PID = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 0
HOME = os.environ["HOME"]


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    for name in ("program.out", "program.err"):
        path = os.path.join(HOME, name)
        if os.path.exists(path):
            print(f"--- {name}\n" + open(path).read(), file=sys.stderr)
    sys.exit(1)


def our_app():
    return a11y.app_of(PID)


def find(root, role, name):
    return a11y.find(root, role, name, fail)


def press(obj):
    a11y.press(obj, fail)


def main_window(fail_with=None):
    """The program on the bus and its main window, waiting for both."""
    report = fail_with or fail
    app = wait_for(our_app)
    if app is None:
        report("gtk-lumara never appeared on the accessibility bus")
    window = wait_for(lambda: next((c for c in app if c is not None and is_role(c, "frame")), None))
    if window is None:
        report("no preferences window")
    return app, window


def main():
    app, window = main_window()
    if window.name != "Orvanta Preferences":
        fail("no preferences window")

    # Every control a user must reach announces a name.
    for role, name in [("radio button", "World map"), ("radio button", "Realistic globe"),
                       ("radio button", "Moon"), ("radio button", "Mercator"),
                       ("radio button", "Peters"), ("radio button", "Mollweide"),
                       ("radio button", "Equirectangular"), ("push button", "Primary colour"),
                       ("push button", "Secondary colour"),
                       ("check box", "Start automatically at login"),
                       ("push button", "OK"), ("push button", "Apply"), ("push button", "Cancel")]:
        find(window, role, name)
    unnamed = pyatspi.findAllDescendants(
        window, lambda o: is_role(o, "push button", "radio button", "check box") and not o.name)
    if unnamed:
        fail(f"{len(unnamed)} controls have no name")

    # The status line is a status bar that reads out what it says.
    bars = pyatspi.findAllDescendants(window, lambda o: is_role(o, "status bar"))
    if len(bars) != 1 or bars[0].name != "No wallpaper fetched yet":
        fail(f"status bars: {[b.name for b in bars]}")

    preview = find(window, "icon", "Wallpaper preview")
    if "Mercator" not in preview.description:
        fail(f"preview described as {preview.description!r} for the Mercator map")

    press(find(window, "radio button", "Moon"))
    if not wait_for(lambda: preview.description == "The moon", 10):
        fail(f"after choosing the moon the preview says {preview.description!r}")
    mercator = find(window, "radio button", "Mercator")
    if mercator.getState().contains(pyatspi.STATE_SENSITIVE):
        fail("projection buttons still available with the moon chosen")

    press(find(window, "push button", "OK"))
    store = os.path.join(HOME, ".gnome2", "Orvanta", "gtk-lumara")
    if not wait_for(lambda: os.path.isdir(store) and os.listdir(store), 20):
        fail("no wallpaper stored after OK")
    if not wait_for(lambda: not showing(window), 10):
        fail("window still showing after OK")

    options = open(os.path.join(HOME, ".gnome2", "Orvanta", "lumara_options")).read()
    if options != "3 1":
        fail(f"settings file holds {options!r}")
    requests = open(os.path.join(HOME, "requests.log")).read().splitlines()
    if requests != ["GET /moon/800.jpg"]:
        fail(f"server saw {requests}")
    print("PASS: moon chosen and saved through the accessibility bus")


if __name__ == "__main__":
    main()
