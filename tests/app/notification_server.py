#!/usr/bin/env python3
"""A minimal desktop notification server for the tests: the service
org.freedesktop.Notifications on the session bus. It records every Notify
call as one JSON line in RECORD (app_name, replaces_id, app_icon, summary,
body, actions, hints, expire_timeout, and the id it answered) and answers as
a server does: a new id, or the replaced one. READY is created once the name
is owned. Its test method org.mavik.test.Notifications.Invoke(u id, s key)
emits ActionInvoked(id, key), as a server does when the user chooses an
action of that notification.

Usage: notification_server.py RECORD READY
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

INTERFACE = "org.freedesktop.Notifications"
CONTROL = "org.mavik.test.Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.record = record
        self.last = 0

    @dbus.service.method(INTERFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        if replaces_id:
            answer = int(replaces_id)
        else:
            self.last += 1
            answer = self.last
        with open(self.record, "a") as out:
            out.write(json.dumps({"app_name": str(app_name), "replaces_id": int(replaces_id),
                                  "app_icon": str(app_icon), "summary": str(summary),
                                  "body": str(body), "actions": [str(a) for a in actions],
                                  "hints": {str(k): str(v) for k, v in hints.items()},
                                  "expire_timeout": int(timeout), "id": answer}) + "\n")
        return dbus.UInt32(answer)

    @dbus.service.method(INTERFACE, out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(INTERFACE, out_signature="ssss")
    def GetServerInformation(self):
        return ["test", "mavik", "1", "1.2"]

    @dbus.service.method(INTERFACE, in_signature="u")
    def CloseNotification(self, notification):
        pass

    @dbus.service.signal(INTERFACE, signature="us")
    def ActionInvoked(self, notification, key):
        pass

    @dbus.service.method(CONTROL, in_signature="us")
    def Invoke(self, notification, key):
        self.ActionInvoked(notification, key)


def main():
    record, ready = sys.argv[1], sys.argv[2]
    open(record, "w").close()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus, record)
    name = dbus.service.BusName(INTERFACE, bus)
    open(ready, "w").close()
    GLib.MainLoop().run()
    del name, server


if __name__ == "__main__":
    main()
