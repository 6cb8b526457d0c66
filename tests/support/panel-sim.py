#!/usr/bin/python3
"""A panel's status area for the tests, on the session bus it is started in.

It is the StatusNotifierWatcher (org.kde.StatusNotifierWatcher at
/StatusNotifierWatcher, as KDE's kded module publishes it) and a host that
reads the registered items as a panel does: their org.kde.StatusNotifierItem
properties, and their menu through com.canonical.dbusmenu (AboutToShow, then
GetLayout of the whole tree), clicking an entry with Event(id, "clicked").

Standard output: one JSON line per happening
  {"event": "ready"}                          the watcher's name is owned
  {"event": "registered", "item": ID}         ID is the sender's name and the item's path
  {"event": "unregistered", "item": ID}
  {"event": "menu-changed", "item": ID}       the item's menu said its layout or entries changed
  {"event": "lost"}                           the name was taken from us
and one JSON line answering each command read from standard input:
  {"cmd": "read"}                  -> {"reply": "read", "items": [{"item", "properties", "menu"}]}
  {"cmd": "click", "label": TEXT}  -> {"reply": "click", "ok": bool}   the first item's entry
  {"cmd": "release"}               -> {"reply": "release"}             the watcher goes away (a panel quitting)
  {"cmd": "own"}                   -> {"reply": "own"}                 and comes back, empty
"""
import json
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""


def say(**line):
    sys.stdout.write(json.dumps(line, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def plain(value):
    """A property's value as JSON can hold it (an icon's pixels are left out)."""
    if isinstance(value, (bytes, bytearray)):
        return None
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


class Panel:
    def __init__(self, bus):
        self.bus = bus
        self.items = []  # (id, service, path) in the order they registered
        self.watches = {}  # service -> watch id
        self.signal_subscriptions = {}  # item id -> [subscription ids]
        self.registration = None
        self.owner = None
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.interface = node.interfaces[0]

    # ---- the watcher ----------------------------------------------------------

    def own(self):
        self.registration = self.bus.register_object(WATCHER_PATH, self.interface, self.on_call, self.on_get, None)
        self.owner = Gio.bus_own_name_on_connection(
            self.bus, WATCHER, Gio.BusNameOwnerFlags.NONE, self.on_acquired, self.on_lost)

    def release(self):
        for item in list(self.items):
            self.forget(item[0], announce=False)
        if self.owner is not None:
            Gio.bus_unown_name(self.owner)
            self.owner = None
        if self.registration is not None:
            self.bus.unregister_object(self.registration)
            self.registration = None

    def on_acquired(self, _bus, _name):
        say(event="ready")

    def on_lost(self, _bus, _name):
        say(event="lost")

    def on_get(self, _bus, _sender, _path, _iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [item[0] for item in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def on_call(self, bus, sender, _path, _iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            # As KDE's watcher takes it: a path means the sender's own object.
            path = "/StatusNotifierItem"
            if service.startswith("/"):
                path, service = service, sender
            item = service + path
            invocation.return_value(None)
            if any(i[0] == item for i in self.items):
                return
            self.items.append((item, service, path))
            if service not in self.watches:
                self.watches[service] = Gio.bus_watch_name_on_connection(
                    bus, service, Gio.BusNameWatcherFlags.NONE, None, self.on_vanished)
            self.follow_menu(item, service, path)
            bus.emit_signal(None, WATCHER_PATH, WATCHER, "StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
            say(event="registered", item=item)
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_vanished(self, _bus, service):
        for item in [i for i in self.items if i[1] == service]:
            self.forget(item[0], announce=True)
        watch = self.watches.pop(service, None)
        if watch is not None:
            Gio.bus_unwatch_name(watch)

    def forget(self, item, announce):
        self.items = [i for i in self.items if i[0] != item]
        for sub in self.signal_subscriptions.pop(item, []):
            self.bus.signal_unsubscribe(sub)
        if announce and self.registration is not None:
            self.bus.emit_signal(None, WATCHER_PATH, WATCHER, "StatusNotifierItemUnregistered",
                                 GLib.Variant("(s)", (item,)))
            say(event="unregistered", item=item)

    # ---- the host ---------------------------------------------------------------

    def call(self, service, path, iface, method, args, reply):
        return self.bus.call_sync(service, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                                  Gio.DBusCallFlags.NONE, 10000, None)

    def properties(self, service, path):
        all_ = self.call(service, path, "org.freedesktop.DBus.Properties", "GetAll",
                         GLib.Variant("(s)", (ITEM_IFACE,)), "(a{sv})").unpack()[0]
        return {name: plain(value) for name, value in all_.items()}

    def follow_menu(self, item, service, path):
        try:
            menu = self.properties(service, path).get("Menu")
        except GLib.Error:
            return
        if not menu or menu == "/":
            return

        def changed(*_):
            say(event="menu-changed", item=item)

        self.signal_subscriptions[item] = [
            self.bus.signal_subscribe(service, MENU_IFACE, signal, menu, None, Gio.DBusSignalFlags.NONE, changed)
            for signal in ("LayoutUpdated", "ItemsPropertiesUpdated")
        ]

    @staticmethod
    def shown(label):
        """A label as a panel draws it: dbusmenu labels mark a mnemonic with
        "_", and a "_" of the text itself is written "__"."""
        out, i = [], 0
        while i < len(label):
            if label[i] == "_" and i + 1 < len(label):
                i += 1
            out.append(label[i])
            i += 1
        return "".join(out)

    @staticmethod
    def entries(node):
        """A menu tree, flattened in order: each entry's id and properties,
        its label as the panel shows it."""
        out = []
        for child in node[2]:
            entry_id, props, _children = child
            entry = {"id": entry_id}
            entry.update({k: plain(v) for k, v in props.items()})
            if "label" in entry:
                entry["label"] = Panel.shown(entry["label"])
            out.append(entry)
            out.extend(Panel.entries(child))
        return out

    def menu(self, service, path):
        menu = self.properties(service, path).get("Menu")
        self.call(service, menu, MENU_IFACE, "AboutToShow", GLib.Variant("(i)", (0,)), "(b)")
        _revision, layout = self.call(service, menu, MENU_IFACE, "GetLayout",
                                      GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()
        return menu, self.entries(layout)

    def read(self):
        items = []
        for item, service, path in self.items:
            properties = self.properties(service, path)
            _menu, entries = self.menu(service, path)
            items.append({"item": item, "properties": properties, "menu": entries})
        return items

    def click(self, label):
        if not self.items:
            return False
        _item, service, path = self.items[0]
        menu, entries = self.menu(service, path)
        for entry in entries:
            if entry.get("label") == label:
                self.call(service, menu, MENU_IFACE, "Event",
                          GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0), 0)), None)
                return True
        return False


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    panel = Panel(bus)
    panel.own()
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
        cmd = request.get("cmd")
        try:
            if cmd == "read":
                say(reply="read", items=panel.read())
            elif cmd == "click":
                say(reply="click", ok=panel.click(request.get("label")))
            elif cmd == "release":
                panel.release()
                say(reply="release")
            elif cmd == "own":
                panel.own()
                say(reply="own")
        except GLib.Error as e:
            say(reply=cmd, error=e.message)
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    channel.set_encoding("utf-8")
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_input)
    loop.run()


if __name__ == "__main__":
    main()
