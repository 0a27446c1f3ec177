"""Checks what gtk-lumara's window shows for the desktop background.

Usage: window.py PID STYLE SHADING PRIMARY SECONDARY
The two combo boxes are read by their selected item's text on the
accessibility bus; each colour button must show its colour on the screen
(read back with ImageMagick's import) in the middle of the button.
"""

import os
import sys

import pyatspi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from a11y import pixel, shown_frame, wait_for  # noqa: E402

pid, style, shading, primary, secondary = int(sys.argv[1]), *sys.argv[2:]
failed = False


def fail(message):
    global failed
    print("FAIL: " + message)
    failed = True


def our_window():
    return shown_frame(pid)


window = wait_for(our_window, 30, 0.2)
if window is None:
    print("FAIL: gtk-lumara's window never showed on the accessibility bus")
    sys.exit(1)

# Roles by number: Debian 13's AT-SPI names a push button "button".
def combos_shown():
    combos = pyatspi.findAllDescendants(window, lambda o: o.getRole() == pyatspi.ROLE_COMBO_BOX)
    return sorted(c.name for c in combos)


if not wait_for(lambda: combos_shown() == sorted([style, shading]), 10, 0.2):
    fail(f"the combo boxes show {combos_shown()}, not {sorted([style, shading])}")
else:
    print(f"PASS: the combo boxes show {style} and {shading}")

for name, colour in (("Primary colour", primary), ("Secondary colour", secondary)):
    buttons = pyatspi.findAllDescendants(
        window, lambda o, n=name: o.getRole() == pyatspi.ROLE_PUSH_BUTTON and o.name == n)
    if len(buttons) != 1:
        fail(f"{len(buttons)} buttons named {name!r}")
        continue
    box = buttons[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    x, y = box.x + box.width // 2, box.y + box.height // 2
    # The window may still be drawing when it first shows.
    seen = wait_for(lambda: pixel(x, y) == colour, 10, 0.2)
    if not seen:
        fail(f"{name} shows {pixel(x, y)} at {x},{y}, not {colour}")
    else:
        print(f"PASS: {name} shows {colour}")

sys.exit(1 if failed else 0)
