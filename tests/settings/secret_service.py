#!/usr/bin/env python3
"""A minimal Secret Service for the tests: org.freedesktop.secrets on the
session bus, in memory, with what libsecret needs to store, look up and clear
a password: sessions with the "plain" algorithm only, one collection (the
"default" alias, never locked, at its own path and at the alias's), its items
with their label and attributes, CreateItem (with replace), the searches,
Unlock (nothing is locked: every object given is unlocked, no prompt),
GetSecrets, an item's GetSecret and Delete.

With --other-secret every secret it gives back differs from the one stored:
the stored bytes with "-other" appended (a store that accepts a write and
reads back another secret).

It prints "ready" on standard output once the name is owned, and ends when
standard input closes.

Usage: secret_service.py [--other-secret]
"""
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.secrets"
SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
SESSION = "org.freedesktop.Secret.Session"
PROPERTIES = "org.freedesktop.DBus.Properties"
ROOT = "/org/freedesktop/secrets"
COLLECTION_PATH = ROOT + "/collection/login"
ALIAS_PATH = ROOT + "/aliases/default"
NO_PROMPT = dbus.ObjectPath("/")


class NotSupported(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.NotSupported"


class NoSuchObject(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.NoSuchObject"


class WithProperties(dbus.service.Object):
    """An object whose read-only properties are what properties() gives."""

    def properties(self, interface):
        return {}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties(interface)[str(name)]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self.properties(interface), signature="sv")

    @dbus.service.method(PROPERTIES, in_signature="ssv")
    def Set(self, interface, name, value):
        pass  # labels and attributes are fixed once made


class Session(dbus.service.Object):
    @dbus.service.method(SESSION)
    def Close(self):
        self.remove_from_connection()


class Item(WithProperties):
    def __init__(self, store, path, label, attributes, secret, content_type):
        super().__init__(store.bus, path)
        self.store = store
        self.path = path
        self.label = label
        self.attributes = attributes
        self.secret = secret
        self.content_type = content_type
        self.created = int(time.time())

    def properties(self, interface):
        if interface != ITEM:
            return {}
        return {
            "Locked": dbus.Boolean(False),
            "Label": dbus.String(self.label),
            "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
            "Created": dbus.UInt64(self.created),
            "Modified": dbus.UInt64(self.created),
        }

    def secret_struct(self, session):
        return self.store.given_back(self, session)

    @dbus.service.method(ITEM, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        return self.secret_struct(session)

    @dbus.service.method(ITEM, in_signature="(oayays)")
    def SetSecret(self, secret):
        self.secret = bytes(secret[2])
        self.content_type = str(secret[3])

    @dbus.service.method(ITEM, out_signature="o")
    def Delete(self):
        self.store.forget(self)
        return NO_PROMPT


class Collection(WithProperties):
    def __init__(self, store, path):
        super().__init__(store.bus, path)
        self.store = store

    def properties(self, interface):
        if interface != COLLECTION:
            return {}
        return {
            "Items": dbus.Array([i.path for i in self.store.items], signature="o"),
            "Label": dbus.String("Login"),
            "Locked": dbus.Boolean(False),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        label = str(properties.get(ITEM + ".Label", ""))
        attributes = {str(k): str(v) for k, v in properties.get(ITEM + ".Attributes", {}).items()}
        value, content_type = bytes(secret[2]), str(secret[3])
        if replace:
            for item in self.store.matching(attributes):
                if item.attributes == attributes:
                    item.label, item.secret, item.content_type = label, value, content_type
                    return item.path, NO_PROMPT
        item = self.store.make_item(label, attributes, value, content_type)
        return item.path, NO_PROMPT

    @dbus.service.method(COLLECTION, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        return dbus.Array([i.path for i in self.store.matching(attributes)], signature="o")

    @dbus.service.method(COLLECTION, out_signature="o")
    def Delete(self):
        raise NotSupported("the collection stays")


class Service(WithProperties):
    def __init__(self, bus, other_secret):
        super().__init__(bus, ROOT)
        self.bus = bus
        self.other_secret = other_secret
        self.items = []
        self.sessions = {}
        self.made = 0
        # libsecret writes through the alias's path.
        self.collections = [Collection(self, COLLECTION_PATH), Collection(self, ALIAS_PATH)]

    def properties(self, interface):
        if interface != SERVICE:
            return {}
        return {"Collections": dbus.Array([COLLECTION_PATH], signature="o")}

    def make_item(self, label, attributes, value, content_type):
        self.made += 1
        item = Item(self, dbus.ObjectPath("%s/%d" % (COLLECTION_PATH, self.made)), label, attributes,
                    value, content_type)
        self.items.append(item)
        return item

    def forget(self, item):
        self.items.remove(item)
        item.remove_from_connection()

    def matching(self, attributes):
        wanted = {str(k): str(v) for k, v in attributes.items()}
        return [i for i in self.items if all(i.attributes.get(k) == v for k, v in wanted.items())]

    def given_back(self, item, session):
        value = item.secret + (b"-other" if self.other_secret else b"")
        return (session, dbus.ByteArray(b""), dbus.ByteArray(value), item.content_type)

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, argument):
        if algorithm != "plain":
            raise NotSupported("only the plain algorithm")
        path = dbus.ObjectPath("%s/session/%d" % (ROOT, len(self.sessions) + 1))
        self.sessions[path] = Session(self.bus, path)
        return dbus.String("", variant_level=1), path

    @dbus.service.method(SERVICE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, properties, alias):
        return dbus.ObjectPath(COLLECTION_PATH), NO_PROMPT

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        return (dbus.Array([i.path for i in self.matching(attributes)], signature="o"),
                dbus.Array([], signature="o"))

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        return dbus.Array(objects, signature="o"), NO_PROMPT

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Lock(self, objects):
        return dbus.Array([], signature="o"), NO_PROMPT

    # The session is not checked: a client may keep the one it opened with
    # an earlier instance of this service on the same bus.
    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        found = {i.path: i for i in self.items}
        return dbus.Dictionary({p: self.given_back(found[p], session) for p in items if p in found},
                               signature="o(oayays)")

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        return dbus.ObjectPath(COLLECTION_PATH if name == "default" else "/")

    @dbus.service.method(SERVICE, in_signature="so")
    def SetAlias(self, name, collection):
        raise NotSupported("the aliases are fixed")


def main():
    other_secret = sys.argv[1:] == ["--other-secret"]
    if sys.argv[1:] not in ([], ["--other-secret"]):
        sys.exit(__doc__)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = Service(bus, other_secret)
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                      lambda fd, condition: bool(sys.stdin.buffer.read1(4096)) or loop.quit())

    # An instance that just ended may still hold the name for a moment: wait
    # in the queue for it.
    def acquired(name):
        if name == NAME:
            print("ready", flush=True)

    bus.add_signal_receiver(acquired, signal_name="NameAcquired", dbus_interface="org.freedesktop.DBus",
                            path="/org/freedesktop/DBus")
    bus.request_name(NAME)
    loop.run()
    del service


if __name__ == "__main__":
    main()
