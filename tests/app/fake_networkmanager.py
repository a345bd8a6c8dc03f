#!/usr/bin/env python3
"""A minimal NetworkManager for the tests: the service
org.freedesktop.NetworkManager on the system bus (the tests' private one),
with what Qt's NetworkManager backend of QNetworkInformation asks of its
object /org/freedesktop/NetworkManager (seen with dbus-monitor, Qt 6.4): one
org.freedesktop.DBus.Properties.GetAll of the org.freedesktop.NetworkManager
interface when the backend loads, then the
org.freedesktop.DBus.Properties.PropertiesChanged signals of that object.
The properties: State (NMState: 0 unknown, 20 disconnected, 50 local, 60
site, 70 global), Connectivity (NMConnectivityState: 0 unknown, 1 none, 4
full), PrimaryConnection ("/": none), PrimaryConnectionType, Metered,
NetworkingEnabled, Version. It starts disconnected, or in the state given on
the command line.

The test method org.mavik.test.NetworkManager.SetState(u state, u
connectivity) sets both and announces them in PropertiesChanged before its
reply, even when nothing changed. Prints "ready" once the name is owned.

Usage: fake_networkmanager.py [STATE CONNECTIVITY]
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "org.freedesktop.NetworkManager"
PATH = "/org/freedesktop/NetworkManager"
INTERFACE = "org.freedesktop.NetworkManager"
PROPERTIES = "org.freedesktop.DBus.Properties"
CONTROL = "org.mavik.test.NetworkManager"


class Manager(dbus.service.Object):
    def __init__(self, bus, state, connectivity):
        super().__init__(bus, PATH)
        self.values = {
            "State": dbus.UInt32(state),
            "Connectivity": dbus.UInt32(connectivity),
            "PrimaryConnection": dbus.ObjectPath("/"),
            "PrimaryConnectionType": dbus.String(""),
            "Metered": dbus.UInt32(0),  # NM_METERED_UNKNOWN
            "NetworkingEnabled": dbus.Boolean(True),
            "Version": dbus.String("1.42.4"),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != INTERFACE or name not in self.values:
            raise dbus.exceptions.DBusException("No such property " + name,
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return self.values[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self.values if interface == INTERFACE else {}, signature="sv")

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    @dbus.service.method(CONTROL, in_signature="uu")
    def SetState(self, state, connectivity):
        self.values["State"] = dbus.UInt32(state)
        self.values["Connectivity"] = dbus.UInt32(connectivity)
        self.PropertiesChanged(INTERFACE, dbus.Dictionary({"State": self.values["State"],
                                                           "Connectivity": self.values["Connectivity"]},
                                                          signature="sv"),
                               dbus.Array([], signature="s"))


def main():
    state, connectivity = (int(sys.argv[1]), int(sys.argv[2])) if len(sys.argv) == 3 else (20, 1)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    manager = Manager(bus, state, connectivity)
    name = dbus.service.BusName(SERVICE, bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, manager


if __name__ == "__main__":
    sys.exit(main())
