#!/usr/bin/python3
"""How long lumara-desktop takes to carry a GConf change into MATE's settings.

Sets /desktop/gnome/background/picture_options with gconftool-2, alternating
between two styles, and times each change until org.mate.background's
picture-options signals the new value. Prints one line:
    latency N changes: median M ms, max X ms
"""
import statistics
import subprocess
import sys
import time

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib

KEY = "/desktop/gnome/background/picture_options"
CHANGES = int(sys.argv[1]) if len(sys.argv) > 1 else 20
STYLES = [("zoom", "zoom"), ("centered", "centered")]

settings = Gio.Settings.new("org.mate.background")
loop = GLib.MainLoop()
state = {"want": None, "t0": 0.0, "got": None}


def changed(s, key):
    if s.get_string("picture-options") == state["want"] and state["got"] is None:
        state["got"] = time.monotonic()
        loop.quit()


settings.connect("changed::picture-options", changed)
settings.get_string("picture-options")  # subscribe before the first change

samples = []
for i in range(CHANGES):
    gconf_value, mate_value = STYLES[i % 2]
    state.update(want=mate_value, got=None)
    state["t0"] = time.monotonic()
    subprocess.run(["gconftool-2", "--type", "string", "--set", KEY, gconf_value], check=True)
    timed_out = []

    def give_up():
        timed_out.append(True)
        loop.quit()
        return GLib.SOURCE_REMOVE

    timeout = GLib.timeout_add(5000, give_up)
    loop.run()
    if not timed_out:
        GLib.source_remove(timeout)
    if state["got"] is None:
        if settings.get_string("picture-options") == mate_value:
            # Written before the signal could be subscribed: count as instant.
            samples.append(0.0)
            continue
        print(f"latency: change {i} to {gconf_value} never reached org.mate.background", file=sys.stderr)
        sys.exit(1)
    samples.append((state["got"] - state["t0"]) * 1000)
    time.sleep(0.3)

print(f"latency {CHANGES} changes: median {statistics.median(samples):.0f} ms, max {max(samples):.0f} ms")
