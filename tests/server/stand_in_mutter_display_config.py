#!/usr/bin/python3
# A stand-in for GNOME's Mutter on the session bus, for the tests that
# cannot start gnome-shell: it owns org.gnome.Mutter.DisplayConfig and
# answers GetCurrentState with replies recorded from a real gnome-shell
# (files in GVariant text form, as `gdbus call` prints them). SIGUSR1 moves
# on to the next reply and emits MonitorsChanged, as Mutter does after a
# monitor is plugged in or out. Prints "ready" once the name is its own.
# Usage: stand_in_mutter_display_config.py REPLY_FILE...
import signal
import sys

from gi.repository import Gio, GLib

NAME = "org.gnome.Mutter.DisplayConfig"
PATH = "/org/gnome/Mutter/DisplayConfig"
STATE_TYPE = "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"
INTERFACE = """
<node>
  <interface name="org.gnome.Mutter.DisplayConfig">
    <method name="GetCurrentState">
      <arg name="serial" direction="out" type="u"/>
      <arg name="monitors" direction="out" type="a((ssss)a(siiddada{sv})a{sv})"/>
      <arg name="logical_monitors" direction="out" type="a(iiduba(ssss)a{sv})"/>
      <arg name="properties" direction="out" type="a{sv}"/>
    </method>
    <signal name="MonitorsChanged"/>
  </interface>
</node>
"""

replies = []
for path in sys.argv[1:]:
    with open(path, encoding="utf-8") as f:
        replies.append(GLib.Variant.parse(GLib.VariantType.new(STATE_TYPE), f.read().strip(), None, None))
current = 0
connection = None


def on_call(conn, sender, path, interface, method, params, invocation):
    if method == "GetCurrentState":
        invocation.return_value(replies[current])
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def next_reply():
    global current
    current = min(current + 1, len(replies) - 1)
    connection.emit_signal(None, PATH, NAME, "MonitorsChanged", None)
    return GLib.SOURCE_CONTINUE


def on_bus(conn, name):
    global connection
    connection = conn
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    conn.register_object(PATH, info, on_call, None, None)


def on_name(conn, name):
    print("ready", flush=True)


loop = GLib.MainLoop()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, next_reply)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, lambda *a: loop.quit())
loop.run()
