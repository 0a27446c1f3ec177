#!/usr/bin/python3
"""Reads GNOME's screen through gnome-shell's own screenshot call and checks
pixels. gnome-shell answers that call only for a caller holding one of the
names its screenshot tools use, so this script takes org.gnome.Screenshot
first; the shell also starts in the overview, which is closed.

Usage: gnome_shell_screen.py OUTPUT.png SECONDS X,Y=RRGGBB|!RRGGBB...
Retries until every point matches (=) or differs from (!) its colour, within
SECONDS; exits 1 naming the points that never did. A tolerance of 40 per
channel absorbs scaling and the shell's colour handling."""
import sys
import time

import gi
gi.require_version("Gio", "2.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import Gio, GLib, GdkPixbuf

out, seconds, points = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def call(dest, path, iface, method, args, reply=None):
    return bus.call_sync(dest, path, iface, method, args,
                         GLib.VariantType(reply) if reply else None, 0, 10000, None).unpack()


call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
     GLib.Variant("(su)", ("org.gnome.Screenshot", 4)))


def parse(point):
    where, colour = point.split("=") if "=" in point else point.split("!")
    x, y = (int(v) for v in where.split(","))
    want = tuple(int(colour[i:i + 2], 16) for i in (0, 2, 4))
    return x, y, want, "=" in point


def close(a, b):
    return all(abs(p - q) <= 40 for p, q in zip(a, b))


end = time.monotonic() + seconds
wrong = points
while True:
    try:
        call("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
             GLib.Variant("(ssv)", ("org.gnome.Shell", "OverviewActive", GLib.Variant("b", False))))
        ok, _ = call("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                     "org.gnome.Shell.Screenshot", "Screenshot",
                     GLib.Variant("(bbs)", (False, False, out)), "(bs)")
    except GLib.Error as error:
        ok, last_error = False, error.message
    if ok:
        shot = GdkPixbuf.Pixbuf.new_from_file(out)
        pixels, stride, n = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
        wrong = []
        for point in points:
            x, y, want, same = parse(point)
            got = tuple(pixels[y * stride + x * n + i] for i in range(3))
            if close(got, want) != same:
                wrong.append(f"{point} (got {bytes(got).hex()})")
        if not wrong:
            sys.exit(0)
    else:
        wrong = [f"no screenshot: {last_error if 'last_error' in dir() else 'refused'}"]
    if time.monotonic() > end:
        print("FAIL: " + "; ".join(wrong), file=sys.stderr)
        sys.exit(1)
    time.sleep(0.5)
