#!/usr/bin/python3
# A stand-in for the desktop's screen saver on a private session bus: it owns
# org.freedesktop.ScreenSaver, answers Inhibit with a cookie and prints one line per call, so a test
# can see what the program asked of the desktop.
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit">
      <arg type="s" name="application" direction="in"/>
      <arg type="s" name="reason" direction="in"/>
      <arg type="u" name="cookie" direction="out"/>
    </method>
    <method name="UnInhibit">
      <arg type="u" name="cookie" direction="in"/>
    </method>
  </interface>
</node>
"""

cookies = [0]


def on_call(_conn, _sender, _path, _iface, method, params, invocation):
    if method == "Inhibit":
        cookies[0] += 1
        print(f"Inhibit {cookies[0]}", flush=True)
        invocation.return_value(GLib.Variant("(u)", (cookies[0],)))
    else:
        print(f"UnInhibit {params.unpack()[0]}", flush=True)
        invocation.return_value(None)


def on_bus(conn, _name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    conn.register_object("/org/freedesktop/ScreenSaver", info, on_call, None, None)


def on_name(_conn, _name):
    print("ready", flush=True)


def on_lost(_conn, _name):
    print("name lost", flush=True)
    sys.exit(1)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.ScreenSaver", Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
GLib.MainLoop().run()
