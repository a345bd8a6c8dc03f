#!/usr/bin/env python3
"""A minimal systemd-logind for the tests: the service org.freedesktop.login1
on the system bus (the tests' private one), whose Manager object at
/org/freedesktop/login1 emits PrepareForSleep(true), then
PrepareForSleep(false), as a suspend and the wake after it do, each time its
test method org.mavik.test.Logind.SleepAndWake is called (the signals are
sent before the reply). Prints "ready" once the name is owned.

Usage: fake_logind.py
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "org.freedesktop.login1"
PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"
CONTROL = "org.mavik.test.Logind"


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForSleep(self, start):
        pass

    @dbus.service.method(CONTROL)
    def SleepAndWake(self):
        self.PrepareForSleep(True)
        self.PrepareForSleep(False)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    manager = Manager(bus)
    name = dbus.service.BusName(SERVICE, bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, manager


if __name__ == "__main__":
    sys.exit(main())
