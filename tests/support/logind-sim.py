#!/usr/bin/python3
"""logind's sleep signal for the tests, on the bus at the address given as
its argument (the test's own stand-in of the system bus):
org.freedesktop.login1 at /org/freedesktop/login1, whose
org.freedesktop.login1.Manager sends PrepareForSleep(true) before the machine
sleeps and PrepareForSleep(false) once it has woken, as systemd-logind does.

Standard output: {"event": "ready"} once the name is owned, and one line
answering each command read from standard input:
  {"cmd": "sleep", "start": true|false}  -> {"reply": "sleep"}
"""
import json
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.login1"
PATH = "/org/freedesktop/login1"
IFACE = "org.freedesktop.login1.Manager"
XML = """
<node>
  <interface name="org.freedesktop.login1.Manager">
    <signal name="PrepareForSleep"><arg type="b" name="start"/></signal>
  </interface>
</node>
"""


def say(**line):
    sys.stdout.write(json.dumps(line) + "\n")
    sys.stdout.flush()


def main():
    bus = Gio.DBusConnection.new_for_address_sync(
        sys.argv[1],
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    interface = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    bus.register_object(PATH, interface, None, None, None)
    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, lambda *_: say(event="ready"), None)
    loop = GLib.MainLoop()

    def on_input(channel, condition):
        line = channel.readline() if condition & GLib.IO_IN else ""
        if not line:
            loop.quit()
            return False
        request = json.loads(line)
        if request.get("cmd") == "sleep":
            bus.emit_signal(None, PATH, IFACE, "PrepareForSleep", GLib.Variant("(b)", (bool(request["start"]),)))
            bus.flush_sync(None)
            say(reply="sleep")
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    channel.set_encoding("utf-8")
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_input)
    loop.run()


if __name__ == "__main__":
    main()
