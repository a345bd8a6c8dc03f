#!/usr/bin/env python3
"""An OAuth2 account on the real mavik program: Xvfb, the StatusNotifierItem
host of the tests (sni_host.py) on a private session bus, the fake logind
and NetworkManager (network up) on a private system bus, the tests'
authorization server (tests/support/oauth2_server.py) and the demo's
Dovecot (demo_dovecot --oauth2) asking that server whose each token is,
through a relay of this test that counts the connections. The store is
written as a user or packager writes it: the provider "autre" at the local
server's addresses, a client id, no credential store, so the refresh token
"JetonOAuth" is in the settings file; the test gets it from the server as a
browser would (the authorization address followed by a GET, the code
exchanged at the token endpoint). An hour between checks: each check comes
from a wake from suspend (logind's PrepareForSleep).

MODE pop3 or imap (the relay then cuts the idle session before each wake, so
that the check signs in again). Rows, read back from the tray host word for
word and counted at the authorization server and the relay:
  1. the first check: the tip and the menu show the mailbox's three
     messages, after one refresh at the token endpoint;
  2. every access token expires at the provider: the next check shows the
     messages again with exactly one more refresh (Dovecot refused the old
     token, one more connection took the new one), and nothing asks the user
     to sign in again (no authorization request, no window);
  3. every refresh token is revoked: the tip says "reconnexion nécessaire"
     and when the mailbox was last read; the refused refresh removes the
     token from the settings file; the following checks ask nothing of the
     token endpoint and open no connection;
  4. once the program has ended, the refresh token's bytes are in no file of
     the test's HOME (XDG folders inside it) nor in the program's output.

Run it on both private buses:
  dbus-run-session --config-file=session-bus.conf -- private_system_bus.py \\
      --keep-session-bus system-bus.conf + fake_logind.py + fake_networkmanager.py 70 4 \\
      -- oauth_sni_test.py MODE MAVIK DEMO_DOVECOT MAILBOX_DIR ARTIFACT_DIR
"""
import base64
import hashlib
import http.client
import json
import os
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

from imap_sni_test import showing, wait
from never_silent_test import SOON, first_line, tip_of, tray_item, wake
from notifications_test import start_helper
from tcp_relay import Relay
from xdesktop import fail, require_tools, start_display, start_mavik, stop_all
import xdesktop

DEADLINE = 25.0
HERE = os.path.dirname(os.path.abspath(__file__))
OAUTH2_SERVER = os.path.join(HERE, "..", "support", "oauth2_server.py")
CLIENT_ID = "mavik-desktop-test"
SCOPE = "mail"

FRENCH = [
    "Amélie Dupré - Sujet: Réunion de l’équipe lundi",
    "François Lefèvre - Sujet: Facture n° 42 : échéance à réception",
    "Hélène Château - Sujet: Café & croissants à 10 h",
]
SIGN_IN_NEEDED = "Mavik 1.0: reconnexion nécessaire"
LAST_READ = "Dernière relève : "
# What the test's statistics of the server compare, row by row.
COUNTED = ("POST /token", "grant refresh_token", "GET /authorize", "POST /device")


class AuthorizationServer:
    """oauth2_server.py on a port of the moment; it ends with its stdin."""

    def __init__(self, started, log):
        self.process = subprocess.Popen([sys.executable, OAUTH2_SERVER, "--client-id", CLIENT_ID],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        started.append(self.process)
        line = self.process.stdout.readline().decode().split()
        if len(line) != 2 or line[0] != "ready":
            fail("the authorization server did not start")
        self.port = int(line[1])
        self.base = "http://127.0.0.1:%d" % self.port

    def ask(self, method, path, form=None):
        """(status, headers, body) of one request."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        try:
            body = urllib.parse.urlencode(form) if form is not None else None
            headers = {"Content-Type": "application/x-www-form-urlencoded"} if form is not None else {}
            connection.request(method, path, body, headers)
            reply = connection.getresponse()
            return reply.status, {k.lower(): v for k, v in reply.getheaders()}, reply.read()
        finally:
            connection.close()

    def control(self, name):
        status, _, _ = self.ask("GET", "/test/" + name)
        if status != 200:
            fail("the server's control %s answered %d" % (name, status))

    def counts(self):
        _, _, body = self.ask("GET", "/test/stats")
        stats = json.loads(body)
        return {key: stats.get(key, 0) for key in COUNTED}

    def sign_in(self):
        """A refresh token as a browser gets one: the authorization address
        followed by a GET (PKCE S256, a loopback redirect to a port of this
        test), the code of its redirect exchanged at the token endpoint."""
        verifier = secrets.token_urlsafe(48)
        challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
        with socket.socket() as receiver:
            receiver.bind(("127.0.0.1", 0))
            redirect = "http://127.0.0.1:%d/" % receiver.getsockname()[1]
            state = secrets.token_urlsafe(16)
            query = urllib.parse.urlencode({
                "client_id": CLIENT_ID, "redirect_uri": redirect, "response_type": "code", "scope": SCOPE,
                "code_challenge": challenge, "code_challenge_method": "S256", "state": state})
            status, headers, _ = self.ask("GET", "/authorize?" + query)
            location = urllib.parse.urlsplit(headers.get("location", ""))
            answer = dict(urllib.parse.parse_qsl(location.query))
            if status != 302 or answer.get("state") != state or "code" not in answer:
                fail("the authorization address answered %d, redirect %r" % (status, location._replace(query="")))
        status, _, body = self.ask("POST", "/token", {
            "grant_type": "authorization_code", "code": answer["code"], "redirect_uri": redirect,
            "code_verifier": verifier, "client_id": CLIENT_ID})
        if status != 200:
            fail("the code exchange answered %d" % status)
        return json.loads(body)["refresh_token"]


def write_store(config, mode, port, server, refresh_token):
    """Mavik.conf as a user or packager writes it: an OAuth2 account of the
    provider "autre", no password."""
    lines = ["[General]", "Pop3=127.0.0.1", "Identifiant=alice", "Logiciel=..", "Intervalle=60", "Filtre=0",
             "TexteFiltre=", "Securite=0", "Port=%d" % port, "Authentification=1", "Fournisseur=autre",
             "OAuthClient=" + CLIENT_ID, "OAuthAutorisation=%s/authorize" % server.base,
             "OAuthAdresseJeton=%s/token" % server.base, "OAuthPortee=" + SCOPE, "JetonOAuth=" + refresh_token]
    if mode == "imap":
        lines.insert(2, "Protocole=IMAP")
    path = os.path.join(config, "Mavik.conf")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def expect_counts(server, before, changes, what):
    """Fails unless each counted request of the server grew by changes' (0 otherwise)."""
    now = server.counts()
    grown = {key: now[key] - before[key] for key in COUNTED}
    wanted = {key: changes.get(key, 0) for key in COUNTED}
    if grown != wanted:
        fail("%s: requests at the authorization server grew by %r, expected %r" % (what, grown, wanted))
    return now


def check_ended(relay, connections, idle):
    """A probe: the relay has seen connections in all, and the check has
    ended: every session closed, or (idle) the last one an IMAP session gone
    idle and the only one open."""
    if idle:
        return lambda: relay.count() >= connections and relay.live() == 1 and \
            relay.said(connections - 1).endswith(b" IDLE\r\n")
    return lambda: relay.count() >= connections and relay.live() == 0


def signed_check(mode, relay):
    """A check that signs in again: the idle IMAP session is cut first (and
    seen ended at both sides) so that the wake's check opens a new one."""
    if mode == "imap":
        relay.cut()
        xdesktop.wait_for("the idle session cut", lambda: relay.live() == 0, DEADLINE)
    wake()


def nothing_within(what, probe, seconds):
    """Watches for seconds (the time a called-for check takes to come) and
    fails if probe() turns true meanwhile."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if probe():
            fail(what)
        time.sleep(0.1)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def files_holding(folder, needle):
    """The files under folder whose bytes contain needle."""
    found = []
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            if os.path.isfile(path) and not os.path.islink(path) and needle in read_bytes(path):
                found.append(os.path.relpath(path, folder))
    return found


def run(mode, mavik, demo_dovecot, mailbox, artifacts, home, started):
    log = open(os.path.join(artifacts, mode + ".log"), "w")
    server = AuthorizationServer(started, log)
    refresh_token = server.sign_in()
    token_bytes = refresh_token.encode()

    flags = ["--oauth2", server.base + "/introspect"]
    if mode == "imap":
        delivery = os.path.join(home, "delivery.eml")
        open(delivery, "w").close()
        flags += ["--imap", delivery]
    _, port, _ = xdesktop.start_dovecot(demo_dovecot, mailbox, home, log, started, flags=flags)
    relay = Relay(int(port))

    env = xdesktop.desktop_env(start_display(started, "800x600x24"), home)
    env.update(LANG="C.UTF-8", DBUS_SESSION_BUS_ADDRESS=os.environ["DBUS_SESSION_BUS_ADDRESS"],
               DBUS_SYSTEM_BUS_ADDRESS=os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    xdesktop.DIAGNOSE_ENV.update(env)
    tray = start_helper("sni_host.py", home, "tray.json", started, log)
    config = os.path.join(home, "config", "Mavik")
    os.makedirs(config)
    store = write_store(config, mode, relay.port, server, refresh_token)
    signed_in = server.counts()  # the test's own authorization and code exchange

    # The program's own output, apart, for row 4.
    output_path = os.path.join(artifacts, mode + "-mavik.log")
    output = open(output_path, "w")
    program = start_mavik(mavik, env, started, output)
    try:
        # 1. The first check: one refresh, one connection.
        shown = wait("the first check", showing(tray, 3, FRENCH), DEADLINE)
        xdesktop.wait_for("the first check's end", check_ended(relay, 1, mode == "imap"), DEADLINE)
        counts = expect_counts(server, signed_in, {"POST /token": 1, "grant refresh_token": 1}, "first check")
        if relay.count() != 1:
            fail("first check: %d connections to Dovecot" % relay.count())
        print("row 1: tip %r, menu %r, 1 refresh, 1 connection" % (tip_of(shown), shown["menu"]))

        # 2. The access token expires at the provider: Dovecot refuses it,
        # one refresh, one more connection, the messages again.
        server.control("expire")
        connections = relay.count()
        started_at = time.localtime()
        signed_check(mode, relay)
        xdesktop.wait_for("the check after the expiry", check_ended(relay, connections + 2, mode == "imap"),
                          DEADLINE)
        shown = wait("the messages after the expiry", showing(tray, 3, FRENCH), DEADLINE)
        ended_at = time.localtime()
        counts = expect_counts(server, counts, {"POST /token": 1, "grant refresh_token": 1}, "expired token")
        if relay.count() != connections + 2:
            fail("expired token: %d connections, expected 2" % (relay.count() - connections))
        windows = [w for w in xdesktop.mavik_top_levels(env) if xdesktop.viewable(env, w["id"])]
        if windows:
            fail("expired token: a window asks the user: %r" % windows)
        if token_bytes not in read_bytes(store):
            fail("expired token: the refresh token left the settings file")
        print("row 2: tip %r, 1 more refresh, 2 connections (the old token refused), no window"
              % tip_of(shown))

        # 3. Every refresh token revoked: the old access token is refused,
        # its refresh too; then nothing is asked of anyone.
        server.control("revoke-all")
        connections = relay.count()
        signed_check(mode, relay)
        refused = xdesktop.wait_for(
            "the tip of the refused refresh",
            lambda: (lambda i: i if i and first_line(i) == SIGN_IN_NEEDED else None)(tray_item(tray)), DEADLINE)
        read_at = {LAST_READ + time.strftime("%H:%M", moment) for moment in (started_at, ended_at)}
        lines = tip_of(refused).split("\n")
        if len(lines) != 2 or lines[1] not in read_at:
            fail("refused refresh: tip %r, expected %r and one of %r" % (tip_of(refused), SIGN_IN_NEEDED,
                                                                            sorted(read_at)))
        xdesktop.wait_for("the refused check's end", check_ended(relay, connections + 1, idle=False), DEADLINE)
        counts = expect_counts(server, counts, {"POST /token": 1, "grant refresh_token": 1}, "revoked token")
        if relay.count() != connections + 1:
            fail("revoked token: %d connections, expected the refused one" % (relay.count() - connections))
        xdesktop.wait_for("the refresh token removed from the settings file",
                          lambda: token_bytes not in read_bytes(store), DEADLINE)
        print("row 3: tip %r, 1 refused refresh, 1 connection (the token refused)" % tip_of(refused))
        for attempt in (1, 2):
            connections = relay.count()
            wake()
            nothing_within("revoked token, wake %d: a connection to Dovecot" % attempt,
                           lambda: relay.count() > connections, SOON)
            counts = expect_counts(server, counts, {}, "revoked token, wake %d" % attempt)
            item = tray_item(tray)
            if tip_of(item) != tip_of(refused):
                fail("revoked token, wake %d: tip %r" % (attempt, tip_of(item)))
        print("row 3: two more wakes, tip %r, nothing asked of the token endpoint, no connection"
              % tip_of(refused))
        counts = expect_counts(server, signed_in, {"POST /token": 3, "grant refresh_token": 3}, "the whole run")
        if program.poll() is not None:
            fail("mavik exited with %d" % program.returncode)
    except SystemExit:
        print("the tray last showed %r" % (tray_item(tray),), file=sys.stderr)
        raise
    finally:
        program.terminate()
        program.wait(timeout=DEADLINE)
        output.close()

    # 4. The refresh token's bytes: in no file of HOME (the XDG folders are
    # inside it) but the settings file, which no longer holds it either,
    # nor in the program's output.
    holding = files_holding(home, token_bytes)
    if holding:
        fail("the refresh token is in %r" % holding)
    if token_bytes in read_bytes(output_path):
        fail("the refresh token is in the program's output")
    print("row 4: the refresh token in no file of HOME nor the program's output")


def main():
    mode, mavik, demo_dovecot, mailbox, artifacts = sys.argv[1:6]
    if mode not in ("pop3", "imap"):
        fail("no mode " + mode)
    require_tools(("Xvfb", "dbus-send"))
    for bus in ("DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"):
        if bus not in os.environ:
            fail("no private %s: see the usage" % bus)
    os.makedirs(artifacts, exist_ok=True)
    home = tempfile.mkdtemp(prefix="mavik-oauth-sni-")
    started = []
    try:
        run(mode, mavik, demo_dovecot, mailbox, artifacts, home, started)
        print("PASS")
    finally:
        stop_all(started, 10)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
