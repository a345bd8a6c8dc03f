#!/usr/bin/env python3
"""The tray icon on a StatusNotifierItem tray (KDE Plasma, GNOME with the
AppIndicator extension, most Wayland panels), through a minimal watcher and
host written for the test (sni_host.py) on a private session bus: started
before Mavik, and started 5 seconds after it, as a panel that comes up late in
the session. Both times Mavik's item must register, with its tip and menu.
The display is Xvfb without any X11 tray.

Run it in a private session bus: dbus-run-session -- sni_test.py MAVIK ARTIFACT_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from xdesktop import fail, require_tools, start_display, start_mavik, stop_all
import xdesktop

DEADLINE = 20.0
HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sni_host.py")
TIP = "Mavik 1.0 non configuré / Clic droit : Menu-Paramètres/"
MENU = ["Paramètres", "Messages en attente", "À propos", "Aide", "Quitter"]
# The menu's labels depth first: MENU with the informational item of "À propos"
# (its caption is free) before "Quitter".
INFORMATIONAL = MENU.index("Quitter")


def start_host(home, started, log):
    report = os.path.join(home, "tray.json")
    ready = os.path.join(home, "tray.ready")
    for path in (report, ready):
        if os.path.exists(path):
            os.remove(path)
    host = subprocess.Popen([sys.executable, HOST, report, ready], stdout=log,
                            stderr=subprocess.STDOUT)
    started.append(host)
    xdesktop.wait_for("the tray host", lambda: os.path.exists(ready) or host.poll() is not None,
                      DEADLINE)
    if host.poll() is not None:
        fail("the tray host exited with %d" % host.returncode)
    return host, report


def registered(report):
    """Mavik's item as the host read it, once it shows its tip and menu; or None."""
    try:
        with open(report) as f:
            items = json.load(f)["items"]
    except (OSError, ValueError):
        return None
    for item in items:
        menu = [label.replace("_", "") for label in item["menu"]]
        if item["tooltip"] and all(label in menu for label in MENU):
            return item
    return None


def check_item(item, what):
    if item["tooltip"] != [TIP, ""]:
        fail("%s: the item's tip reads %r" % (what, item["tooltip"]))
    menu = [label.replace("_", "") for label in item["menu"]]
    if len(menu) != len(MENU) + 1 or menu[:INFORMATIONAL] + menu[INFORMATIONAL + 1:] != MENU:
        fail("%s: the item's menu reads %r" % (what, item["menu"]))
    print("%s: %s registered with tip %r and menu %r" % (what, item["service"], item["tooltip"],
                                                          item["menu"]))


def main():
    mavik, artifacts = sys.argv[1], sys.argv[2]
    require_tools(("Xvfb",))
    if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
        fail("no private session bus: run under dbus-run-session")
    bus = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    os.makedirs(artifacts, exist_ok=True)
    home = tempfile.mkdtemp(prefix="mavik-sni-")
    started = []
    try:
        env = xdesktop.desktop_env(start_display(started, "800x600x24"), home)
        # The private session bus, not the "no bus" of the other desktop tests.
        env["DBUS_SESSION_BUS_ADDRESS"] = bus
        xdesktop.DIAGNOSE_ENV.update(env)
        log = open(os.path.join(artifacts, "sni.log"), "w")

        # The tray is there first.
        host, report = start_host(home, started, log)
        program = start_mavik(mavik, env, started, log)
        check_item(xdesktop.wait_for("the item with the host first", lambda: registered(report),
                                     DEADLINE), "host first")
        program.terminate()
        program.wait(timeout=DEADLINE)
        host.terminate()
        host.wait(timeout=DEADLINE)

        # The tray comes 5 seconds after Mavik.
        program = start_mavik(mavik, env, started, log)
        time.sleep(5)
        if program.poll() is not None:
            fail("mavik exited with %d while no tray was there" % program.returncode)
        host, report = start_host(home, started, log)
        check_item(xdesktop.wait_for("the item with the host 5 s late", lambda: registered(report),
                                     DEADLINE), "host 5 s late")
        if program.poll() is not None:
            fail("mavik exited with %d" % program.returncode)
        print("PASS")
    finally:
        stop_all(started, 10)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
