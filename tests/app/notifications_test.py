#!/usr/bin/env python3
"""Desktop notifications of the real mavik program: a minimal notification
server (notification_server.py) and a StatusNotifierItem tray (sni_host.py)
on a private session bus, a private Dovecot with three French messages.

With "Notification" = "1" the notifying first check sends one notification:
the tip's count as its summary, each sender and subject as a line of plain
text (the body's markup escaped), replacing nothing. With "Notification"
missing (a store of an older version) the same check sends none; the tray
shows the news all the same.

Then three accounts: alice ("Travail") and bob ("Perso") on the same Dovecot,
and carol ("Club") on a server of this test's own that refuses her password.
The tray's tip sums the mail, names each account's part and the failure;
the menu groups the messages under each account's name; each account's
notification names it, and the refused password is told once.

Run it in a private session bus:
  dbus-run-session -- notifications_test.py MAVIK DEMO_DOVECOT MAILBOX_DIR ARTIFACT_DIR
"""
import json
import os
import poplib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

from xdesktop import fail, require_tools, start_display, start_mavik, stop_all
import xdesktop

DEADLINE = 25.0
HERE = os.path.dirname(os.path.abspath(__file__))
SUMMARY = "Mavik 1.0: Sans Filtre - 3 message(s) en attente"
LINES = [
    "Amélie Dupré - Sujet: Réunion de l’équipe lundi",
    "François Lefèvre - Sujet: Facture n° 42 : échéance à réception",
    "Hélène Château - Sujet: Café &amp; croissants à 10 h",
]


# The same lines as the menu's labels show them.
LINES_AS_LABELS = [line.replace("&amp;", "&") for line in LINES]


def wait_for(what, probe, deadline=DEADLINE):
    return xdesktop.wait_for(what, probe, deadline)


def start_helper(script, home, name, started, log):
    """Starts a D-Bus helper of this folder; returns the path of its output."""
    output = os.path.join(home, name)
    ready = output + ".ready"
    helper = subprocess.Popen([sys.executable, os.path.join(HERE, script), output, ready],
                              stdout=log, stderr=subprocess.STDOUT)
    started.append(helper)
    wait_for(script, lambda: os.path.exists(ready) or helper.poll() is not None)
    if helper.poll() is not None:
        fail("%s exited with %d" % (script, helper.returncode))
    return output


def notifications(record):
    with open(record) as f:
        return [json.loads(line) for line in f if line.strip()]


def announced(tray):
    """True once the tray shows the three messages in the menu (the check has rendered)."""
    try:
        with open(tray) as f:
            items = json.load(f)["items"]
    except (OSError, ValueError):
        return False
    return any(item["tooltip"] and item["tooltip"][0] == SUMMARY
               and sum("Sujet:" in label for label in item["menu"]) == 3 for item in items)


def refusing_pop3_server():
    """A POP3 server on loopback, port 0, that refuses every password; returns its port."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()

    def serve(connection):
        with connection, connection.makefile("rb") as lines:
            connection.sendall(b"+OK\r\n")
            for line in lines:
                word = line.split(b" ")[0].strip().upper()
                if word == b"PASS":
                    connection.sendall(b"-ERR [AUTH] invalid\r\n")
                elif word == b"QUIT":
                    connection.sendall(b"+OK\r\n")
                    return
                else:
                    connection.sendall(b"+OK\r\n")

    def accept():
        while True:
            connection, _ = listener.accept()
            threading.Thread(target=serve, args=(connection,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


SEVERAL_TIP = ("Mavik 1.0: Sans Filtre - 6 message(s) en attente (Travail 3, Perso 3)\n"
               "Club : identifiant ou mot de passe refusé par 127.0.0.1")


def several_announced(tray):
    """The tray's item once it shows the three accounts' check, else None."""
    try:
        with open(tray) as f:
            items = json.load(f)["items"]
    except (OSError, ValueError):
        return None
    for item in items:
        if item["tooltip"] and SEVERAL_TIP in "\n".join(item["tooltip"]) \
                and sum("Sujet:" in label for label in item["menu"]) == 6:
            return item
    return None


def barrier():
    """A call to the notification server: answered once it has handled what came before."""
    subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.Notifications",
                    "/org/freedesktop/Notifications",
                    "org.freedesktop.Notifications.GetServerInformation"],
                   check=True, capture_output=True, timeout=DEADLINE)


def invoke(notification, key):
    """The user chooses the action key of that notification (the server's signal)."""
    subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.Notifications",
                    "/org/freedesktop/Notifications", "org.mavik.test.Notifications.Invoke",
                    "uint32:%d" % notification, "string:" + key],
                   check=True, capture_output=True, timeout=DEADLINE)


def one_message(demo_dovecot, mailbox, home, log, started, config, record, tray, env, mavik):
    """A mailbox of one message: its notification offers to show it, mark it
    read and delete it; the delete chosen there removes it from the server
    (asked no more: "ConfirmerSuppression" = "0") and the tray says so."""
    folder = os.path.join(home, "one")
    os.makedirs(folder)
    first = sorted(os.listdir(mailbox))[0]
    shutil.copy(os.path.join(mailbox, first), folder)
    os.makedirs(os.path.join(home, "one-server"))
    address, port, password = xdesktop.start_dovecot(demo_dovecot, folder, os.path.join(home, "one-server"),
                                                     log, started)
    with open(os.path.join(config, "Mavik.conf"), "w") as f:
        f.write("[General]\nPop3=%s\nIdentifiant=alice\nMot%%20de%%20Passe=%s\nLogiciel=..\nIntervalle=60\n"
                "Filtre=0\nTexteFiltre=\nSecurite=0\nPort=%s\nNotification=1\nConfirmerSuppression=0\n"
                % (address, password, port))
    open(record, "w").close()
    program = start_mavik(mavik, env, started, log)
    sent = wait_for("the notification of one message", lambda: notifications(record))
    got = sent[0]
    if got["summary"] != "Mavik 1.0: Sans Filtre - 1 message(s) en attente" or got["body"] != LINES[0]:
        fail("one message notified as %r" % got)
    expected = ["default", "Afficher", "mark-read", "Marquer comme lu", "delete", "Supprimer"]
    if got["actions"] != expected:
        fail("actions %r, expected %r" % (got["actions"], expected))
    invoke(got["id"], "delete")

    def emptied():
        try:
            with open(tray) as f:
                items = json.load(f)["items"]
        except (OSError, ValueError):
            return False
        return any(item["tooltip"] and item["tooltip"][0] == "Mavik 1.0: Sans Filtre - Pas de messages en attente"
                   for item in items)
    wait_for("the tray after the delete", emptied)
    server = poplib.POP3(address, int(port), timeout=DEADLINE)
    server.user("alice")
    server.pass_(password)
    count = server.stat()[0]
    server.quit()
    if count != 0:
        fail("%d message(s) on the server after the delete" % count)
    print("one message: actions %r; deleted from its notification" % got["actions"])
    program.terminate()
    program.wait(timeout=DEADLINE)


def main():
    mavik, demo_dovecot, mailbox, artifacts = sys.argv[1:5]
    require_tools(("Xvfb", "dbus-send"))
    if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
        fail("no private session bus: run under dbus-run-session")
    os.makedirs(artifacts, exist_ok=True)
    home = tempfile.mkdtemp(prefix="mavik-notifications-")
    started = []
    try:
        log = open(os.path.join(artifacts, "notifications.log"), "w")
        bob = os.urandom(9).hex()
        address, port, password = xdesktop.start_dovecot(demo_dovecot, mailbox, home, log, started,
                                                         [("bob", bob)])

        env = xdesktop.desktop_env(start_display(started, "800x600x24"), home)
        env.update(LANG="C.UTF-8", DBUS_SESSION_BUS_ADDRESS=os.environ["DBUS_SESSION_BUS_ADDRESS"])
        xdesktop.DIAGNOSE_ENV.update(env)
        record = start_helper("notification_server.py", home, "notifications.jsonl", started, log)
        tray = start_helper("sni_host.py", home, "tray.json", started, log)
        config = os.path.join(home, "config", "Mavik")
        os.makedirs(config)

        for setting, expected in (("Notification=1\n", 1), ("", 0)):
            with open(os.path.join(config, "Mavik.conf"), "w") as f:
                f.write("[General]\nPop3=%s\nIdentifiant=alice\nMot%%20de%%20Passe=%s\n"
                        "Logiciel=..\nIntervalle=1\nFiltre=0\nTexteFiltre=\nSecurite=0\nPort=%s\n%s"
                        % (address, password, port, setting))
            open(record, "w").close()
            program = start_mavik(mavik, env, started, log)
            wait_for("the announcement in the tray", lambda: announced(tray))
            if expected:
                sent = wait_for("the notification", lambda: notifications(record))
            barrier()
            sent = notifications(record)
            print("%r: %r" % (setting.strip() or "no Notification value", sent))
            if len(sent) != expected:
                fail("%d notification(s) sent, expected %d: %r" % (len(sent), expected, sent))
            if expected:
                got = sent[0]
                if got["app_name"] != "Mavik" or got["replaces_id"] != 0:
                    fail("sent as %r, replacing %r" % (got["app_name"], got["replaces_id"]))
                if got["summary"] != SUMMARY:
                    fail("summary %r" % got["summary"])
                if got["body"].split("\n") != LINES:
                    fail("body %r, expected %r" % (got["body"], LINES))
            program.terminate()
            program.wait(timeout=DEADLINE)
            wait_for("the item to leave the tray", lambda: not announced(tray))

        club = refusing_pop3_server()
        with open(os.path.join(config, "Mavik.conf"), "w") as f:
            f.write("[General]\nPop3=%s\nIdentifiant=alice\nMot%%20de%%20Passe=%s\nNom=Travail\n"
                    "Logiciel=..\nIntervalle=1\nFiltre=0\nTexteFiltre=\nSecurite=0\nPort=%s\nNotification=1\n"
                    "\n[Compte2]\nPop3=%s\nIdentifiant=bob\nMot%%20de%%20Passe=%s\nNom=Perso\nPort=%s\n"
                    "\n[Compte3]\nPop3=127.0.0.1\nIdentifiant=carol\nMot%%20de%%20Passe=pw\nNom=Club\nPort=%d\n"
                    % (address, password, port, address, bob, port, club))
        open(record, "w").close()
        program = start_mavik(mavik, env, started, log)
        shown = wait_for("the three accounts in the tray", lambda: several_announced(tray))
        menu = [label.replace("_", "") for label in shown["menu"]]
        start = menu.index("Messages en attente") + 1
        expected = ["Travail"] + LINES_AS_LABELS + ["Perso"] + LINES_AS_LABELS
        if menu[start:start + len(expected)] != expected:
            fail("menu %r, expected %r" % (menu, expected))
        # Each account's announcement notifies, replacing the one before:
        # the last one tells the whole tray. Club's refused password is a
        # failure that lasts, told once with its account's name.
        wait_for("the three notifications", lambda: len(notifications(record)) >= 3)
        barrier()
        sent = notifications(record)
        print("several accounts: tip %r, menu %r, notifications %r" % (shown["tooltip"], menu, sent))
        refused = "Mavik 1.0: Club : identifiant ou mot de passe refusé par 127.0.0.1"
        if [got["summary"] for got in sent].count(refused) != 1:
            fail("the refused password told %r" % sent)
        sent = [got for got in sent if got["summary"] != refused]
        last = sent[-1]
        if len(sent) != 2 or last["replaces_id"] == 0:
            fail("notifications %r" % sent)
        if last["summary"] != SEVERAL_TIP.split("\n")[0]:
            fail("summary %r" % last["summary"])
        body = last["body"].split("\n")
        expected_body = (["Travail : " + line for line in LINES] + ["Perso : " + line for line in LINES])
        if body[:-1] != expected_body[:len(body) - 1] or body[-1] != "… et 1 autres messages":
            fail("body %r" % body)
        program.terminate()
        program.wait(timeout=DEADLINE)
        wait_for("the item to leave the tray", lambda: not several_announced(tray))

        one_message(demo_dovecot, mailbox, home, log, started, config, record, tray, env, mavik)
        print("PASS")
    finally:
        stop_all(started, 10)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
