#!/usr/bin/env python3
"""An IMAP account on the real mavik program: Xvfb, the StatusNotifierItem
host of the tests (sni_host.py) on a private session bus, a private Dovecot
serving IMAP with three French messages. After the first check the program
stays idle on its IMAP session; a message delivered then reaches the tip and
the menu within seconds, long before the check interval (an hour), read back
word for word.

Run it in a private session bus:
  dbus-run-session -- imap_sni_test.py MAVIK DEMO_DOVECOT MAILBOX_DIR ARTIFACT_DIR
"""
import os
import shutil
import signal
import sys
import tempfile

from sni_test import start_host
from xdesktop import fail, require_tools, start_display, start_mavik, stop_all
import xdesktop

DEADLINE = 25.0
# Far below the hour between checks: only the idle session brings it.
PUSH_DEADLINE = 10.0

FRENCH = [
    "Amélie Dupré - Sujet: Réunion de l’équipe lundi",
    "François Lefèvre - Sujet: Facture n° 42 : échéance à réception",
    "Hélène Château - Sujet: Café & croissants à 10 h",
]
DELIVERED = "Paul Martin - Sujet: Quatrième message"
MESSAGE = ("From: Paul Martin <paul@exemple.fr>\nTo: alice@exemple.fr\n"
           "Subject: =?utf-8?q?Quatri=C3=A8me_message?=\nMessage-ID: <4@exemple.fr>\n\nTexte.\n")


def item(report):
    """Mavik's item as the host last read it, or None."""
    return xdesktop.tray_item(report)


def showing(report, count, pending):
    """A probe: the item once its tip gives count and its menu the pending
    labels, in order, inside "Messages en attente"."""
    tip = "Mavik 1.0: Sans Filtre - %d message(s) en attente" % count

    def probe():
        found = item(report)
        if not found:
            return None
        menu = [label.replace("_", "") for label in found["menu"]]
        probe.last = (found["tooltip"], menu)
        if found["tooltip"] != [tip, ""] or "Messages en attente" not in menu:
            return None
        start = menu.index("Messages en attente") + 1
        return found if menu[start:start + len(pending) + 1] == pending + ["À propos"] else None
    probe.last = None
    return probe


def wait(what, probe, deadline):
    shown = None
    try:
        shown = xdesktop.wait_for(what, probe, deadline)
    finally:
        if shown is None:
            print("read: %r" % (probe.last,), file=sys.stderr)
    return shown


def main():
    mavik, demo_dovecot, mailbox, artifacts = sys.argv[1:5]
    require_tools(("Xvfb",))
    if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
        fail("no private session bus: run under dbus-run-session")
    os.makedirs(artifacts, exist_ok=True)
    home = tempfile.mkdtemp(prefix="mavik-imap-sni-")
    started = []
    try:
        delivery = os.path.join(home, "delivery.eml")
        with open(delivery, "w") as f:
            f.write(MESSAGE)
        address, port, password = xdesktop.start_dovecot(
            demo_dovecot, mailbox, home, os.path.join(artifacts, "dovecot.log"), started,
            flags=("--imap", delivery))
        dovecot = started[-1]

        env = xdesktop.desktop_env(start_display(started, "800x600x24"), home)
        env.update(LANG="C.UTF-8", DBUS_SESSION_BUS_ADDRESS=os.environ["DBUS_SESSION_BUS_ADDRESS"])
        config = os.path.join(home, "config", "Mavik")
        os.makedirs(config)
        with open(os.path.join(config, "Mavik.conf"), "w") as f:
            f.write("[General]\nPop3=%s\nProtocole=IMAP\nIdentifiant=alice\nMot%%20de%%20Passe=%s\n"
                    "Logiciel=..\nIntervalle=60\nFiltre=0\nTexteFiltre=\nSecurite=0\nPort=%s\n"
                    % (address, password, port))
        log = open(os.path.join(artifacts, "mavik.log"), "w")
        _, report = start_host(home, started, log)
        program = start_mavik(mavik, env, started, log)

        wait("the first check", showing(report, 3, FRENCH), DEADLINE)
        dovecot.send_signal(signal.SIGUSR1)
        shown = wait("the delivered message", showing(report, 4, FRENCH + [DELIVERED]), PUSH_DEADLINE)
        print("tip %r, menu %r" % (shown["tooltip"], shown["menu"]))
        if program.poll() is not None:
            fail("mavik exited with %d" % program.returncode)
        print("PASS")
    finally:
        stop_all(started, 10)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
