#!/usr/bin/env python3
"""The real mavik program tells the truth about its checks, and checks when
the moment calls for it: on Xvfb with the tests' StatusNotifierItem tray
(sni_host.py) and notification server (notification_server.py) on a private
session bus, a fake logind and a fake NetworkManager (fake_logind.py,
fake_networkmanager.py) on a private system bus.

Row "events" (about a minute): a private Dovecot with three French messages,
reached through a relay of this test that counts the connections and can
play an outage (it then closes every new connection at once). The store's
interval is an hour, so no tick comes on its own.
  - Started while the network is down: no connection. The network back
    (NetworkManager's state to "global") -> a check within 5 s; the tip and
    the menu show the three messages.
  - A wake from suspend (logind's PrepareForSleep) -> a check within 5 s.
  - An outage, then a wake: the tip says the server was not reached and when
    the mailbox was last read; the picture changes and stops blinking; the
    menu keeps the three messages. Reached again at the next wake: the tip
    and the picture come back.
  - "Valider" in the settings dialog (opened from the tray's menu) -> a
    check within 5 s.
  - A wrong password in the store at the next start: Dovecot refuses it, the tip
    names the user name or password and the server, word for word, and a
    notification says it once.
  - A Dovecot whose certificate is signed by its own key, over STARTTLS: the
    tip says it is refused; the certificate trusted in the dialog ->
    a check within 5 s, and the messages.

Row "spacing" (about four minutes): a POP3 server of this test that refuses
every login for now ([SYS/TEMP]). The times of the connections it sees: the
start's check, then tries after 30 s, 60 s and 120 s; the third failure in a
row is told once by a notification.

Run it on both private buses:
  dbus-run-session --config-file=session-bus.conf -- private_system_bus.py \\
      --keep-session-bus system-bus.conf + fake_logind.py + fake_networkmanager.py 20 1 \\
      -- never_silent_test.py ROW MAVIK DEMO_DOVECOT MAILBOX_DIR ARTIFACT_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import dbus

from notifications_test import barrier, notifications, start_helper
from tcp_relay import Relay, TimedListener
from first_hour_test import TABS_TO_AUTOSTART, ITEM, MENU, PROPERTIES, closed, entries, keys, opened, tabs
from xdesktop import fail, require_tools, start_display, start_mavik, stop_all
import xdesktop

DEADLINE = 25.0
# A check that an event calls for starts within this.
SOON = 5.0

THREE = "Mavik 1.0: Sans Filtre - 3 message(s) en attente"
SUBJECTS = ["Réunion de l’équipe lundi", "Facture n° 42 : échéance à réception", "Café & croissants à 10 h"]
UNREACHABLE = "Mavik 1.0: serveur 127.0.0.1 injoignable (connexion fermée par le serveur)"
REFUSED = "Mavik 1.0: identifiant ou mot de passe refusé par 127.0.0.1"
LAST_READ = "Dernière relève : "
TEMPORARY = "Mavik 1.0: Le serveur 127.0.0.1 est momentanément indisponible"
SELF_SIGNED = ("Mavik 1.0: Connexion sécurisée au serveur 127.0.0.1 refusée : le certificat du serveur est "
               "auto-signé")


def wait_for(what, probe, deadline=DEADLINE):
    return xdesktop.wait_for(what, probe, deadline)


class RefusingServer(TimedListener):
    """A POP3 server that refuses every login for now (RFC 3206 [SYS/TEMP])."""

    def handle(self, connection):
        threading.Thread(target=self.serve, args=(connection,), daemon=True).start()

    @staticmethod
    def serve(connection):
        with connection, connection.makefile("rb") as lines:
            connection.sendall(b"+OK ready\r\n")
            for line in lines:
                word = line.split(b" ")[0].strip().upper()
                if word == b"PASS":
                    connection.sendall(b"-ERR [SYS/TEMP] Try again later\r\n")
                elif word == b"QUIT":
                    connection.sendall(b"+OK\r\n")
                    return
                elif word == b"CAPA":
                    connection.sendall(b"+OK\r\nUSER\r\nRESP-CODES\r\n.\r\n")
                else:
                    connection.sendall(b"+OK\r\n")


def system_call(service, path, method, *args):
    """Calls a test method of a fake on the private system bus."""
    subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=" + service, path, method] + list(args),
                   check=True, capture_output=True, timeout=DEADLINE)


def wake():
    system_call("org.freedesktop.login1", "/org/freedesktop/login1", "org.mavik.test.Logind.SleepAndWake")


def network(state, connectivity):
    system_call("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                "org.mavik.test.NetworkManager.SetState", "uint32:%d" % state, "uint32:%d" % connectivity)


def tray_item(report):
    """Mavik's item once it has a tip."""
    found = xdesktop.tray_item(report)
    return found if found and found["tooltip"] else None


def tip_of(item):
    """The tip's text as the tray shows it (title and text on their lines)."""
    return "\n".join(part for part in item["tooltip"] if part)


def first_line(item):
    return tip_of(item).split("\n")[0] if item else None


def open_settings(tray):
    """Clicks the tray menu's "Paramètres" as a tray host does (dbusmenu's "clicked")."""
    item = tray_item(tray)
    bus = dbus.SessionBus()
    proxy = bus.get_object(item["service"], item["path"])
    menu = bus.get_object(item["service"], proxy.Get(ITEM, "Menu", dbus_interface=PROPERTIES))
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    ids = entries(layout)
    menu.Event(dbus.Int32(ids["Paramètres"]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
               dbus_interface=MENU, signature="isvu")


def write_store(config, server_port, password, security=0):
    with open(os.path.join(config, "Mavik.conf"), "w") as f:
        f.write("[General]\nPop3=127.0.0.1\nIdentifiant=alice\nMot%%20de%%20Passe=%s\nLogiciel=..\n"
                "Intervalle=60\nFiltre=0\nTexteFiltre=\nSecurite=%d\nPort=%d\nNotification=1\n"
                % (password, security, server_port))


def messages_in(menu):
    """The menu's labels that show one of the messages (dbusmenu's "_" mnemonics dropped)."""
    return [label for label in menu if any(subject in label.replace("_", "") for subject in SUBJECTS)]


def shows_three(item):
    return item and first_line(item) == THREE and len(messages_in(item["menu"])) == 3


def steady_icon(tray, what):
    """The picture once it has stayed the same for 2 s (no blink)."""
    def probe():
        first = tray_item(tray)
        end = time.monotonic() + 2.0
        while time.monotonic() < end:
            time.sleep(0.2)
            now = tray_item(tray)
            if not first or not now or now["icon"] != first["icon"]:
                return None
        return first["icon"]
    return wait_for(what, probe)


def blink_pictures(tray):
    """The pictures of the blink (1.5 s each), sampled once the picture from
    before the announcement has had its time."""
    seen = []
    start = time.monotonic()
    while time.monotonic() - start < 2.2 + 3.2:
        time.sleep(0.2)
        if time.monotonic() - start > 2.2:
            seen.append(tray_item(tray)["icon"])
    if len(set(seen)) != 2:
        fail("the picture does not blink: %r" % seen)
    return set(seen)


def one_new_connection(relay, before, what):
    """Fails unless relay sees a connection within SOON seconds of now."""
    start = time.monotonic()
    wait_for(what + ": a check", lambda: relay.count() > before, SOON)
    print("%s: a check after %.1f s" % (what, time.monotonic() - start))


def row_events(home, env, started, log, mavik, demo_dovecot, mailbox, tray, record, config):
    address, port, password = xdesktop.start_dovecot(demo_dovecot, mailbox, home, log, started)
    relay = Relay(int(port))
    write_store(config, relay.port, password)
    program = start_mavik(mavik, env, started, log)
    wait_for("the item in the tray", lambda: tray_item(tray))
    # The network is down (the fake starts disconnected): the start's check
    # waits for it.
    if relay.count():
        fail("a check while the network was down")
    before = relay.count()
    network(70, 4)
    one_new_connection(relay, before, "network back")
    shown = wait_for("the three messages", lambda: (lambda i: i if shows_three(i) else None)(tray_item(tray)))
    mail_icons = blink_pictures(tray)

    before = relay.count()
    wake()
    one_new_connection(relay, before, "wake from suspend")

    # An outage after a good check.
    relay.down = True
    before = relay.count()
    wake()
    one_new_connection(relay, before, "wake during an outage")
    failed = wait_for("the outage in the tip",
                      lambda: (lambda i: i if first_line(i) == UNREACHABLE else None)(tray_item(tray)))
    lines = tip_of(failed).split("\n")
    if len(lines) != 2 or not lines[1].startswith(LAST_READ):
        fail("the outage's tip %r does not say when the mailbox was last read" % tip_of(failed))
    if len(messages_in(failed["menu"])) != 3:
        fail("the menu lost the messages in the outage: %r" % failed["menu"])
    outage_icon = steady_icon(tray, "a steady picture in the outage")
    if outage_icon in mail_icons:
        fail("the picture did not change in the outage")
    print("outage: tip %r, menu kept, picture %s (mail: %s)" % (tip_of(failed), outage_icon, sorted(mail_icons)))

    relay.down = False
    before = relay.count()
    wake()
    one_new_connection(relay, before, "wake after the outage")
    back = wait_for("the messages' tip again", lambda: (lambda i: i if shows_three(i) else None)(tray_item(tray)))
    if tip_of(back) != THREE:
        fail("tip after the outage %r" % tip_of(back))
    wait_for("the mail picture again", lambda: tray_item(tray)["icon"] in mail_icons)

    # "Valider" in the settings dialog.
    open_settings(tray)
    opened(env, "the settings dialog")
    before = relay.count()
    keys(env, "alt+v")
    closed(env, "the dialog to close on Valider")
    one_new_connection(relay, before, "Valider")
    wait_for("the messages' tip after Valider",
             lambda: (lambda i: i if shows_three(i) else None)(tray_item(tray)))

    # A wrong password (the store's clear-text password is read once a run:
    # the program starts again with it).
    program.terminate()
    program.wait(timeout=DEADLINE)
    wait_for("the item to leave the tray", lambda: not tray_item(tray))
    open(record, "w").close()
    write_store(config, relay.port, "wrong-" + password)
    program = start_mavik(mavik, env, started, log)
    refused = wait_for("the refused password in the tip",
                       lambda: (lambda i: i if first_line(i) == REFUSED else None)(tray_item(tray)))
    print("wrong password: tip %r" % tip_of(refused))
    if tip_of(refused) != REFUSED:
        fail("tip %r, expected %r" % (tip_of(refused), REFUSED))
    wait_for("the refused password's notification", lambda: notifications(record))
    barrier()
    told = [n["summary"] for n in notifications(record)]
    if told != [REFUSED]:
        fail("notifications after the wrong password %r, expected [%r]" % (told, REFUSED))
    program.terminate()
    program.wait(timeout=DEADLINE)
    wait_for("the item to leave the tray", lambda: not tray_item(tray))

    # A server whose certificate is its own (STARTTLS): refused until the
    # user trusts it in the dialog, then a check at once.
    os.makedirs(os.path.join(home, "self-signed"))
    _, signed_port, signed_password = xdesktop.start_dovecot(
        demo_dovecot, mailbox, os.path.join(home, "self-signed"), log, started, flags=["--self-signed"])
    relay = Relay(int(signed_port))
    write_store(config, relay.port, signed_password, security=2)
    program = start_mavik(mavik, env, started, log)
    wait_for("the refused certificate in the tip",
             lambda: (lambda i: i if first_line(i) == SELF_SIGNED else None)(tray_item(tray)))
    open_settings(tray)
    opened(env, "the settings dialog with the refused certificate")
    tabs(env, TABS_TO_AUTOSTART + 1)
    keys(env, "space")
    before = relay.count()
    keys(env, "alt+v")
    closed(env, "the dialog to close on Valider")
    one_new_connection(relay, before, "the certificate trusted")
    wait_for("the messages once the certificate is trusted",
             lambda: (lambda i: i if shows_three(i) else None)(tray_item(tray)))


def row_spacing(env, started, log, mavik, tray, record, config):
    server = RefusingServer()
    write_store(config, server.port, "secret")
    network(70, 4)
    start = time.monotonic()
    start_mavik(mavik, env, started, log)
    # The start's check and three tries again: 30 + 60 + 120 s after it.
    wait_for("four connections", lambda: len(server.times) >= 4, 30 + 60 + 120 + 30)
    item = tray_item(tray)
    if first_line(item) != TEMPORARY:
        fail("tip %r" % (item and item["tooltip"]))
    times = list(server.times)
    gaps = [round(b - a, 1) for a, b in zip(times, times[1:])]
    print("connections %.1f s after the start, then %r s apart" % (times[0] - start, gaps))
    for gap, expected in zip(gaps, (30, 60, 120)):
        if not expected <= gap <= expected + 4:
            fail("tries %r s apart, expected 30, 60, 120" % gaps)
    # Only those: none sooner than the next doubling (240 s, past the test).
    if len(times) != 4:
        fail("%d connections: %r" % (len(times), gaps))
    barrier()
    told = [n["summary"] for n in notifications(record)]
    if told != [TEMPORARY]:
        fail("notifications %r, expected the lasting failure once" % told)


def main():
    row, mavik, demo_dovecot, mailbox, artifacts = sys.argv[1:6]
    require_tools(("Xvfb", "dbus-send", "xdotool"))
    for bus in ("DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"):
        if bus not in os.environ:
            fail("no private %s: see the usage" % bus)
    os.makedirs(artifacts, exist_ok=True)
    home = tempfile.mkdtemp(prefix="mavik-never-silent-")
    started = []
    try:
        log = open(os.path.join(artifacts, row + ".log"), "w")
        env = xdesktop.desktop_env(start_display(started, "800x600x24"), home)
        env.update(LANG="C.UTF-8", DBUS_SESSION_BUS_ADDRESS=os.environ["DBUS_SESSION_BUS_ADDRESS"],
                   DBUS_SYSTEM_BUS_ADDRESS=os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        xdesktop.DIAGNOSE_ENV.update(env)
        record = start_helper("notification_server.py", home, "notifications.jsonl", started, log)
        tray = start_helper("sni_host.py", home, "tray.json", started, log)
        config = os.path.join(home, "config", "Mavik")
        os.makedirs(config)
        try:
            if row == "events":
                row_events(home, env, started, log, mavik, demo_dovecot, mailbox, tray, record, config)
            elif row == "spacing":
                row_spacing(env, started, log, mavik, tray, record, config)
            else:
                fail("no row " + row)
        except SystemExit:
            print("the tray last showed %r" % tray_item(tray), file=sys.stderr)
            print("notifications %r" % notifications(record), file=sys.stderr)
            raise
        print("PASS")
    finally:
        stop_all(started, 10)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
