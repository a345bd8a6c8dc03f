#!/usr/bin/env python3
"""A user's first hour with the real mavik program: Xvfb without any X11 tray,
the StatusNotifierItem watcher and host of the tests (sni_host.py) on a
private session bus, the keys typed with xdotool.

- The settings dialog, opened from the tray menu's "Paramètres": Escape,
  "&Annuler" and closing the window (WM_DELETE_WINDOW) leave the settings
  file as it was, byte for byte, and what was typed is gone at the next
  opening; "&Valider" with an empty server, then with an empty user name,
  is refused (the dialog stays open and says what is missing, the file is
  unchanged); with both it stores them.
- Starting at login: a new configuration of the program of the build tree
  does not propose it, and its "&Valider" writes no autostart entry; a box
  ticked by the user writes one that starts that program. The same program
  installed (cmake --install into a throwaway prefix) proposes it: its
  "&Valider" writes the entry, Exec naming the installed program, and
  unticking the box removes it.
- The desktop's mail program: a stand-in xdg-mime names a desktop entry of
  a private XDG_DATA_HOME whose Exec runs a stand-in that records its
  arguments; the new configuration's "&Valider" stores it and the tray's
  left click (the item's Activate) starts it, without arguments.

Run it in a private session bus:
  dbus-run-session -- first_hour_test.py MAVIK BUILD_DIR ARTIFACT_DIR
"""
import ctypes
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile

import dbus

from sni_test import start_host
import xclient
from xdesktop import fail, require_tools, start_display, start_mavik, stop_all
import xdesktop

DEADLINE = 25.0
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"
TIP_NOT_CONFIGURED = "Mavik 1.0 non configuré / Clic droit : Menu-Paramètres/"

# Tab presses from the dialog's first focus (the interval's slider) to each
# field, in the dialog's tab order: "&Valider", "&Annuler", the server, the
# security, the port, the user name, the password, "..", the filter's
# choice, its text, "Annoncer seulement…", "Afficher une notification",
# "Lancer Mavik à l'ouverture de session".
TABS_TO_SERVER = 3
TABS_SERVER_TO_USER = 3
TABS_TO_AUTOSTART = 13

MISSING_SERVER = "Indiquez le serveur POP3"
MISSING_USER = "Indiquez l'identifiant"


def wait_for(what, probe, deadline=DEADLINE):
    return xdesktop.wait_for(what, probe, deadline)


class Desktop:
    """The display, the private bus's tray host, and one mavik program at a time."""

    def __init__(self, home, artifacts, started):
        self.home = home
        self.artifacts = artifacts
        self.started = started
        self.display = start_display(started, "1024x768x24")
        self.bus = dbus.SessionBus()
        self.program = None
        self.host_log = open(os.path.join(artifacts, "host.log"), "w")
        _, self.report = start_host(home, started, self.host_log)
        # A port where nothing listens: a check is refused at once.
        self.dead = socket.socket()
        self.dead.bind(("127.0.0.1", 0))
        self.dead_port = self.dead.getsockname()[1]

    def env(self, name):
        """A fresh user (home, config, data) for one row, with the stand-ins first on PATH."""
        user = os.path.join(self.home, name)
        os.makedirs(user)
        env = xdesktop.desktop_env(self.display, user)
        env.update(LANG="C.UTF-8", DBUS_SESSION_BUS_ADDRESS=os.environ["DBUS_SESSION_BUS_ADDRESS"],
                   XDG_DATA_HOME=os.path.join(user, "data"), XDG_CACHE_HOME=os.path.join(user, "cache"))
        bin_dir = os.path.join(user, "bin")
        os.makedirs(bin_dir)
        # No mail program of this machine's desktop: the tools name none
        # unless a row says otherwise.
        for tool in ("xdg-mime", "gio"):
            script(os.path.join(bin_dir, tool), "exit 1\n")
        env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        xdesktop.DIAGNOSE_ENV.clear()
        xdesktop.DIAGNOSE_ENV.update(env)
        return env

    def start(self, mavik, env, name):
        self.log = os.path.join(self.artifacts, name + ".log")
        self.program = start_mavik(mavik, env, self.started, open(self.log, "w"))
        if self.program.poll() is not None:
            fail("%s: mavik exited at start with %d" % (name, self.program.returncode))
        return self.item()

    def stop(self):
        self.program.terminate()
        try:
            code = self.program.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            fail("mavik still running %d s after SIGTERM" % DEADLINE)
        self.program = None
        # Its item leaves the tray with it.
        wait_for("the item to leave the tray", lambda: not self.items())
        # The sanitizer build says here what it found on the way.
        with open(self.log, errors="replace") as log:
            said = log.read()
        for finding in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            if finding in said:
                fail("mavik's log %s: %s" % (os.path.basename(self.log), finding))
        return code

    def items(self):
        try:
            with open(self.report) as f:
                return json.load(f)["items"]
        except (OSError, ValueError):
            return []

    def item(self):
        """Mavik's item once the host has read its menu."""
        def probe():
            found = self.items()
            return found[0] if len(found) == 1 and found[0]["tooltip"] and found[0]["menu"] else None
        return wait_for("mavik's item in the tray", probe)

    def tip(self):
        found = self.items()
        return found[0]["tooltip"] if len(found) == 1 else None

    def choose(self, label):
        """Sends the menu item of that label the dbusmenu event "clicked", as a tray does."""
        item = self.item()
        proxy = self.bus.get_object(item["service"], item["path"])
        menu = self.bus.get_object(item["service"],
                                   proxy.Get(ITEM, "Menu", dbus_interface=PROPERTIES))
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        ids = entries(layout)
        if label not in ids:
            fail("no menu item %r in %r" % (label, list(ids)))
        menu.Event(dbus.Int32(ids[label]), "clicked", dbus.Int32(0, variant_level=1),
                   dbus.UInt32(0), dbus_interface=MENU, signature="isvu")

    def activate(self):
        """The tray's left click: the item's Activate."""
        item = self.item()
        proxy = self.bus.get_object(item["service"], item["path"])
        proxy.Activate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)


def entries(layout):
    """Label (mnemonic marks removed) -> id of a dbusmenu layout, depth first."""
    item_id, properties, children = layout
    found = {}
    if "label" in properties:
        found[str(properties["label"]).replace("_", "")] = int(item_id)
    for child in children:
        found.update(entries(child))
    return found


def script(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


# ---- the settings dialog on the display ------------------------------------


def dialog(env):
    """The shown settings dialog's window, or None."""
    for win in xdesktop.mavik_top_levels(env):
        if win["name"] == "Paramètres" and xdesktop.viewable(env, win["id"]):
            return win
    return None


def opened(env, what):
    """Waits for the dialog, gives it the keyboard, and returns its window."""
    win = wait_for(what, lambda: dialog(env))
    xclient.run(["xdotool", "windowfocus", "--sync", win["id"]], env=env, check=True)
    return win


def closed(env, what):
    wait_for(what, lambda: not dialog(env))


def keys(env, *names):
    xclient.run(["xdotool", "key", "--delay", "30"] + list(names), env=env, check=True)


def tabs(env, count):
    keys(env, *["Tab"] * count)


def replace_text(env, text):
    """Replaces the focused field's text with text (empty: clears it)."""
    keys(env, "ctrl+a", "BackSpace")
    if text:
        xclient.run(["xdotool", "type", "--delay", "30", text], env=env, check=True)


def close_window(env, window_id):
    """Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW)."""
    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                    ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                    ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(Event)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(env["DISPLAY"].encode())
    if not display:
        fail("cannot open the display to close the dialog")
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = int(window_id, 16)
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    if not x11.XSendEvent(display, event.xclient.window, 0, 0, ctypes.byref(event)):
        fail("WM_DELETE_WINDOW could not be sent")
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def shows(env, win, sentence, artifacts, name):
    """Waits until the open dialog shows the sentence (read with tesseract)."""
    wanted = xdesktop.words(sentence)
    last = []

    def probe():
        if not xdesktop.viewable(env, win["id"]):
            fail("the dialog closed instead of showing %r" % sentence)
        readings = xdesktop.ocr_readings(env, win["id"], artifacts, name)
        last[:] = readings
        return any(wanted in line for lines in readings for line in lines)
    try:
        wait_for("the dialog to show %r" % sentence, probe)
    except SystemExit:
        print("read: %r" % (last,), file=sys.stderr)
        raise


def values(store):
    """The [General] values of a settings file, as text lines "Name=value"."""
    data = read_bytes(store)
    return set((data or b"").decode().splitlines())


# ---- the rows ----------------------------------------------------------------


def settings_dialog(desk, mavik, artifacts):
    env = desk.env("dialog")
    config = os.path.join(env["XDG_CONFIG_HOME"], "Mavik")
    os.makedirs(config)
    store = os.path.join(config, "Mavik.conf")
    with open(store, "w") as f:
        f.write("[General]\nPop3=localhost\nIdentifiant=alice\nLogiciel=..\nIntervalle=1\nFiltre=0\n"
                "TexteFiltre=\nSecurite=0\nPort=%d\nNouveaux=0\nNotification=0\n" % desk.dead_port)
    desk.start(mavik, env, "dialog")

    def discard(way, action):
        desk.choose("Paramètres")
        win = opened(env, "the dialog opened for " + way)
        tabs(env, TABS_TO_SERVER)
        replace_text(env, "typed.example")
        before = read_bytes(store)
        action(win)
        closed(env, "the dialog to close on " + way)
        if read_bytes(store) != before:
            fail("%s changed the settings file:\n%r\nbecame\n%r" % (way, before, read_bytes(store)))
        print("%s: the dialog closed, the settings file unchanged" % way)

    discard("Escape", lambda win: keys(env, "Escape"))
    discard("Annuler", lambda win: keys(env, "alt+a"))
    discard("closing the window", lambda win: close_window(env, win["id"]))

    # What was typed and discarded is not what the next opening saves.
    desk.choose("Paramètres")
    opened(env, "the dialog after the discards")
    keys(env, "alt+v")
    closed(env, "the dialog to close on Valider")
    saved = values(store)
    if "Pop3=localhost" not in saved or any("typed.example" in line for line in saved):
        fail("Valider after the discards saved %r" % sorted(saved))
    print("Valider after the discards: the stored server kept")

    # Valider with a value missing: refused, the dialog open and saying so.
    desk.choose("Paramètres")
    win = opened(env, "the dialog for the missing values")
    before = read_bytes(store)
    tabs(env, TABS_TO_SERVER)
    replace_text(env, "")
    keys(env, "alt+v")
    shows(env, win, MISSING_SERVER, artifacts, "missing-server")
    if read_bytes(store) != before:
        fail("a Valider without a server changed the settings file")
    print("Valider without a server: refused, %r shown" % MISSING_SERVER)
    # The refusal leaves the keyboard in the server's field.
    replace_text(env, "127.0.0.1")
    tabs(env, TABS_SERVER_TO_USER)
    replace_text(env, "")
    keys(env, "alt+v")
    shows(env, win, MISSING_USER, artifacts, "missing-user")
    if read_bytes(store) != before:
        fail("a Valider without a user name changed the settings file")
    print("Valider without a user name: refused, %r shown" % MISSING_USER)
    replace_text(env, "bob")
    keys(env, "alt+v")
    closed(env, "the dialog to close on Valider with both values")
    saved = values(store)
    if not {"Pop3=127.0.0.1", "Identifiant=bob"} <= saved:
        fail("Valider with a server and a user name stored %r" % sorted(saved))
    print("Valider with a server and a user name: stored")
    desk.stop()


def first_valider(env, server, user, autostart_tick=False):
    """In a new configuration's dialog (open at the first start): the server
    and user name typed, the autostart box toggled if asked, "&Valider"."""
    opened(env, "the dialog of the first start")
    tabs(env, TABS_TO_SERVER)
    replace_text(env, server)
    tabs(env, TABS_SERVER_TO_USER)
    replace_text(env, user)
    if autostart_tick:
        tabs(env, TABS_TO_AUTOSTART - TABS_TO_SERVER - TABS_SERVER_TO_USER)
        keys(env, "space")
    keys(env, "alt+v")
    closed(env, "the dialog to close on Valider")


def stored(env):
    store = os.path.join(env["XDG_CONFIG_HOME"], "Mavik", "Mavik.conf")
    wait_for("the settings stored", lambda: "Identifiant=carol" in values(store))
    return values(store)


def entry_lines(env):
    data = read_bytes(os.path.join(env["XDG_CONFIG_HOME"], "autostart", "mavik.desktop"))
    return None if data is None else data.decode().splitlines()


def autostart(desk, mavik, build, artifacts):
    # The build tree's program: not proposed, so not written.
    env = desk.env("autostart-build")
    desk.start(mavik, env, "autostart-build")
    first_valider(env, "127.0.0.1", "carol")
    stored(env)
    if entry_lines(env) is not None:
        fail("the build tree's program wrote the autostart entry %r" % entry_lines(env))
    print("build tree, box as proposed: no autostart entry")
    desk.stop()

    # Its box ticked by the user: the entry starts that very program.
    env = desk.env("autostart-build-ticked")
    desk.start(mavik, env, "autostart-build-ticked")
    first_valider(env, "127.0.0.1", "carol", autostart_tick=True)
    stored(env)
    lines = entry_lines(env)
    if lines is None or 'Exec="%s"' % os.path.realpath(mavik) not in lines:
        fail("the build tree's program, box ticked, wrote the autostart entry %r" % (lines,))
    print("build tree, box ticked: the entry starts %s" % mavik)
    desk.stop()

    # Installed: proposed, written on Valider, removed when unticked.
    prefix = os.path.join(desk.home, "prefix")
    install = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                             capture_output=True, text=True)
    with open(os.path.join(artifacts, "install.log"), "w") as log:
        log.write(install.stdout + install.stderr)
    if install.returncode != 0:
        fail("cmake --install %s: status %d (see install.log)" % (build, install.returncode))
    installed = os.path.join(prefix, "bin", "mavik")
    env = desk.env("autostart-installed")
    desk.start(installed, env, "autostart-installed")
    first_valider(env, "127.0.0.1", "carol")
    stored(env)
    lines = entry_lines(env)
    expected = ["[Desktop Entry]", "Type=Application", 'Exec="%s"' % installed]
    if lines is None or not all(line in lines for line in expected):
        fail("the installed program wrote the autostart entry %r, expected it to hold %r"
             % (lines, expected))
    print("installed, box as proposed: the entry starts %s" % installed)
    desk.choose("Paramètres")
    opened(env, "the dialog of the installed program")
    tabs(env, TABS_TO_AUTOSTART)
    keys(env, "space", "alt+v")
    closed(env, "the dialog to close on Valider with the box unticked")
    wait_for("the autostart entry removed", lambda: entry_lines(env) is None)
    print("installed, box unticked: the entry removed")
    desk.stop()


def mail_program(desk, mavik, artifacts):
    env = desk.env("mailto")
    user = env["HOME"]
    record = os.path.join(user, "courrier.args")
    asked = os.path.join(user, "xdg-mime.args")
    client = os.path.join(user, "bin", "courrier")
    script(client, 'printf "%%s\\n" "$#" "$@" > "%s.tmp" && mv "%s.tmp" "%s"\n'
           % (record, record, record))
    script(os.path.join(user, "bin", "xdg-mime"),
           'printf "%%s\\n" "$@" > "%s"\n'
           'if [ "$*" = "query default x-scheme-handler/mailto" ]; then\n'
           '  echo courrier-essai.desktop\nelse\n  exit 1\nfi\n' % asked)
    applications = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(applications)
    with open(os.path.join(applications, "courrier-essai.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Courrier d'essai\nExec=%s %%u\n" % client)
    desk.start(mavik, env, "mailto")
    # The new configuration asks the desktop before anything is typed.
    wait_for("the xdg-mime query", lambda: os.path.exists(asked))
    first_valider(env, "127.0.0.1", "carol")
    if "Logiciel=" + client not in stored(env):
        fail("the new configuration stored %r, not the mailto: handler %s"
             % (sorted(stored(env)), client))
    # The form has taken the stored settings once its tip is no longer the
    # unconfigured one.
    wait_for("the tip of the stored settings",
             lambda: desk.tip() and desk.tip()[0] != TIP_NOT_CONFIGURED)
    if os.path.exists(record):
        fail("the mail program ran before the click")
    desk.activate()
    wait_for("the mail program started by the left click", lambda: os.path.exists(record))
    with open(record) as f:
        arguments = f.read().splitlines()
    if arguments != ["0"]:
        fail("the mail program was started with %r" % arguments[1:])
    print("left click: %s started, without arguments" % client)
    desk.stop()


def main():
    mavik, build, artifacts = sys.argv[1:4]
    require_tools(("Xvfb", "xdotool", "xwininfo", "import", "convert", "tesseract", "cmake"))
    if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
        fail("no private session bus: run under dbus-run-session")
    if not os.path.isfile(mavik):
        fail("no program at " + mavik)
    os.makedirs(artifacts, exist_ok=True)
    # Outside any build folder, so that its installed program counts as one.
    home = tempfile.mkdtemp(prefix="mavik-first-hour-")
    os.chmod(home, stat.S_IRWXU)
    started = []
    desk = None
    try:
        desk = Desktop(home, artifacts, started)
        try:
            settings_dialog(desk, mavik, artifacts)
            autostart(desk, mavik, build, artifacts)
            mail_program(desk, mavik, artifacts)
        except SystemExit:
            if xdesktop.DIAGNOSE_ENV:
                try:
                    xdesktop.screenshot(xdesktop.DIAGNOSE_ENV, artifacts, "failure.png")
                except (OSError, subprocess.CalledProcessError) as error:
                    print("no screenshot: %s" % error, file=sys.stderr)
            raise
        print("PASS")
    finally:
        stop_all(started, 10)
        if desk is not None:
            desk.dead.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
