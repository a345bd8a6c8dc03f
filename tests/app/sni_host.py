#!/usr/bin/env python3
"""A minimal StatusNotifierItem tray for the tests: the watcher service
org.kde.StatusNotifierWatcher with one host of its own, on the session bus.

It owns the watcher's name, says a host is registered, accepts the items that
register, and, as a host does, reads each item back: its tool tip and the
labels of its menu (com.canonical.dbusmenu). Each time something changes it
rewrites REPORT (JSON): {"items": [{"service", "path", "tooltip": [title,
text], "menu": [labels], "icon": a digest of its picture}]}. READY is created once the name is owned.

An item goes from REPORT when its program leaves the bus.

Usage: sni_host.py REPORT READY
"""
import hashlib
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"


INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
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
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""


class Watcher(dbus.service.Object):
    def __init__(self, bus, report):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.report = report
        self.items = {}  # "service/path" -> what was read of it

    # -- the watcher's interface
    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # A path alone names an object of the caller; a name, its /StatusNotifierItem.
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        key = name + path
        self.items[key] = {"service": name, "path": path, "tooltip": None, "menu": []}
        # An item whose program ends goes with it, as in a real tray.
        self.bus.watch_name_owner(name, lambda owner, key=key: owner or self.drop(key))
        self.StatusNotifierItemRegistered(key)
        self.write()
        GLib.timeout_add(300, self.read_item, key)

    def drop(self, key):
        if self.items.pop(key, None) is not None:
            self.StatusNotifierItemUnregistered(key)
            self.write()

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, key):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, key):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def props(self):
        return {"RegisteredStatusNotifierItems": dbus.Array(list(self.items), signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.props()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props() if interface == WATCHER else {}

    # Qt reads the properties through an interface built from introspection,
    # which must therefore list them (dbus-python lists methods only).
    @dbus.service.method("org.freedesktop.DBus.Introspectable", out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    # -- the host's part: what the item shows
    def read_item(self, key):
        item = self.items.get(key)
        if item is None:
            return False
        try:
            proxy = self.bus.get_object(item["service"], item["path"])
            props = proxy.GetAll(ITEM, dbus_interface=PROPERTIES)
            tip = props.get("ToolTip")
            item["tooltip"] = [str(tip[2]), str(tip[3])] if tip else None
            # The picture: a digest of its pixmaps, or the icon's name.
            pixmaps = props.get("IconPixmap") or []
            item["icon"] = (hashlib.sha1(b"".join(bytes(p[2]) for p in pixmaps)).hexdigest()[:12]
                            if pixmaps else str(props.get("IconName", "")))
            menu_path = props.get("Menu")
            if menu_path:
                menu = self.bus.get_object(item["service"], menu_path)
                _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                                           dbus_interface=MENU)
                item["menu"] = labels(layout)
        except dbus.DBusException as error:
            item["error"] = str(error)
        self.write()
        return True  # again: the tip and the menu may change

    def write(self):
        temporary = self.report + ".tmp"
        with open(temporary, "w") as out:
            json.dump({"items": list(self.items.values())}, out)
        os.replace(temporary, self.report)


def labels(layout):
    """Labels of a dbusmenu layout (id, properties, children), depth first."""
    _, properties, children = layout
    found = []
    if "label" in properties:
        found.append(str(properties["label"]))
    for child in children:
        found += labels(child)
    return found


def main():
    report, ready = sys.argv[1], sys.argv[2]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, report)
    watcher.write()
    names = [dbus.service.BusName(WATCHER, bus),
             dbus.service.BusName("org.kde.StatusNotifierHost-%d" % os.getpid(), bus)]
    watcher.StatusNotifierHostRegistered()
    open(ready, "w").close()
    GLib.MainLoop().run()
    del names


if __name__ == "__main__":
    main()
