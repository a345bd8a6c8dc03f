#!/usr/bin/env python3
"""The mail check as a StatusNotifierItem tray shows it: the real mavik
program on Xvfb without any X11 tray, with the watcher and host written for
the tests (sni_host.py) on a private session bus, pointed at a private
Dovecot that holds three French messages. The host reads the item's tip and
menu back over D-Bus, so both are compared exactly: the tip of the first
check and every label of the menu, the three pending messages in order,
their separator with its trailing blank.

Run it in a private session bus:
  dbus-run-session -- check_sni_test.py MAVIK DEMO_DOVECOT MAILBOX_DIR ARTIFACT_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

from sni_test import start_host
from xdesktop import fail, require_tools, start_display, start_mavik, stop_all
import xdesktop

DEADLINE = 25.0

EXPECTED_TIP = "Mavik 1.0: Sans Filtre - 3 message(s) en attente"
# Depth first: the pending messages inside "Messages en attente", "Aide"
# and the informational item inside "À propos".
EXPECTED_MENU_HEAD = [
    "Paramètres",
    "Messages en attente",
    "Amélie Dupré - Sujet: Réunion de l’équipe lundi",
    "François Lefèvre - Sujet: Facture n° 42 : échéance à réception",
    "Hélène Château - Sujet: Café & croissants à 10 h",
    "À propos",
    "Aide",
]
EXPECTED_MENU_TAIL = ["Quitter"]


def item(report):
    """Mavik's item as the host last read it, or None."""
    return xdesktop.tray_item(report)


def announced(report):
    """The item once it shows the tip of the first check."""
    found = item(report)
    announced.last = found and found["tooltip"]
    return found if found and EXPECTED_TIP in (found["tooltip"] or []) else None


announced.last = None


def main():
    mavik, demo_dovecot, mailbox, artifacts = sys.argv[1:5]
    require_tools(("Xvfb",))
    if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
        fail("no private session bus: run under dbus-run-session")
    os.makedirs(artifacts, exist_ok=True)
    home = tempfile.mkdtemp(prefix="mavik-check-sni-")
    started = []
    try:
        address, port, password = xdesktop.start_dovecot(
            demo_dovecot, mailbox, home, os.path.join(artifacts, "dovecot.log"), started)

        env = xdesktop.desktop_env(start_display(started, "800x600x24"), home)
        env.update(LANG="C.UTF-8", DBUS_SESSION_BUS_ADDRESS=os.environ["DBUS_SESSION_BUS_ADDRESS"])
        config = os.path.join(home, "config", "Mavik")
        os.makedirs(config)
        with open(os.path.join(config, "Mavik.conf"), "w") as f:
            f.write("[General]\nPop3=%s\nIdentifiant=alice\nMot%%20de%%20Passe=%s\nLogiciel=..\n"
                    "Intervalle=1\nFiltre=0\nTexteFiltre=\nSecurite=0\nPort=%s\n"
                    % (address, password, port))
        log = open(os.path.join(artifacts, "mavik.log"), "w")
        _, report = start_host(home, started, log)
        program = start_mavik(mavik, env, started, log)

        # The tip of the first check, 2 s after start, as the item's ToolTip
        # property carries it (title or text).
        shown = None
        try:
            shown = xdesktop.wait_for("the first check's tip", lambda: announced(report), DEADLINE)
        finally:
            if shown is None:
                print("tip read: %r" % (announced.last,), file=sys.stderr)
        if shown["tooltip"] != [EXPECTED_TIP, ""]:
            fail("the tip reads %r" % (shown["tooltip"],))
        # The menu is rebuilt after the tip: wait until its labels are the
        # expected ones, and fail with what was read otherwise.
        def menu_as_expected():
            found = item(report)
            if not found:
                return None
            menu = [label.replace("_", "") for label in found["menu"]]
            head, tail = menu[:len(EXPECTED_MENU_HEAD)], menu[len(menu) - len(EXPECTED_MENU_TAIL):]
            # One informational item of the "À propos" submenu, its caption free.
            if head == EXPECTED_MENU_HEAD and tail == EXPECTED_MENU_TAIL and \
                    len(menu) == len(EXPECTED_MENU_HEAD) + 1 + len(EXPECTED_MENU_TAIL):
                return menu
            menu_as_expected.last = menu
            return None
        menu_as_expected.last = None
        end_menu = None
        try:
            end_menu = xdesktop.wait_for("the menu", menu_as_expected, DEADLINE)
        finally:
            if end_menu is None:
                print("menu read: %r" % (menu_as_expected.last,), file=sys.stderr)
        print("tip %r, menu %r" % (shown["tooltip"], end_menu))
        if program.poll() is not None:
            fail("mavik exited with %d" % program.returncode)
        print("PASS")
    finally:
        stop_all(started, 10)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
