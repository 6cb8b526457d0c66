#!/usr/bin/python3
"""A desktop notification service for the tests, on the session bus it is
started in: org.freedesktop.Notifications at /org/freedesktop/Notifications,
the Desktop Notifications Specification's interface, which GLib's
GNotification uses outside a sandbox when nobody owns org.gtk.Notifications.

  notify-sim.py [--silent]     --silent: Notify is never answered (a service that hangs)

Standard output: one JSON line per happening
  {"event": "ready"}
  {"event": "notify", "id", "app_name", "replaces_id", "summary", "body", "actions", "hints"}
and one line answering each command read from standard input:
  {"cmd": "invoke", "id": N, "action": "default"}  -> {"reply": "invoke"}   the user clicked it
"""
import json
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" name="capabilities" direction="out"/></method>
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" name="id" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u" name="id"/><arg type="u" name="reason"/></signal>
    <signal name="ActionInvoked"><arg type="u" name="id"/><arg type="s" name="action_key"/></signal>
  </interface>
</node>
"""


def say(**line):
    sys.stdout.write(json.dumps(line, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def main():
    silent = "--silent" in sys.argv[1:]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    interface = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    state = {"last": 0, "held": []}

    def on_call(_bus, _sender, _path, _iface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("notify-sim", "Nurelo tests", "1", "1.2")))
        elif method == "Notify":
            app_name, replaces_id, _icon, summary, body, actions, hints, _timeout = params.unpack()
            if silent:
                state["held"].append(invocation)  # never answered
                say(event="notify", id=0, app_name=app_name, replaces_id=replaces_id, summary=summary, body=body,
                    actions=actions, hints={k: v for k, v in hints.items() if isinstance(v, (str, int))})
                return
            if replaces_id:
                nid = replaces_id
            else:
                state["last"] += 1
                nid = state["last"]
            invocation.return_value(GLib.Variant("(u)", (nid,)))
            say(event="notify", id=nid, app_name=app_name, replaces_id=replaces_id, summary=summary, body=body,
                actions=actions, hints={k: v for k, v in hints.items() if isinstance(v, (str, int))})
        elif method == "CloseNotification":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    bus.register_object(PATH, interface, on_call, None, None)
    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, lambda *_: say(event="ready"), None)
    loop = GLib.MainLoop()

    def on_input(channel, condition):
        if condition & (GLib.IO_HUP | GLib.IO_ERR):
            loop.quit()
            return False
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        try:
            request = json.loads(line)
        except ValueError:
            return True
        if request.get("cmd") == "invoke":
            nid = int(request["id"])
            bus.emit_signal(None, PATH, NAME, "ActionInvoked", GLib.Variant("(us)", (nid, request.get("action", "default"))))
            bus.emit_signal(None, PATH, NAME, "NotificationClosed", GLib.Variant("(uu)", (nid, 2)))
            say(reply="invoke")
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    channel.set_encoding("utf-8")
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_input)
    loop.run()


if __name__ == "__main__":
    main()
