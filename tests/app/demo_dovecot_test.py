#!/usr/bin/env python3
"""The demo's Dovecot kept to a range of ports (scripts/demo --ports).

Holds one loopback port itself, at the start of the range, so that the server
has to look past a taken port: it must then listen on two other ports of the
range, its plain POP3 port greeting; with one free port in the range it ends
with status 1 and says which range; a range that is not one ends with
status 2 before starting anything.

Usage: demo_dovecot_test.py DEMO_DOVECOT MAILBOX_DIR
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

DEADLINE = 30.0


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def wait_ready(server, ready):
    """(address, port) once the server wrote its ready file, or None if it ended."""
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if os.path.exists(ready):
            address, port = open(ready).read().split()
            return address, int(port)
        try:
            server.wait(timeout=0.1)
            return None
        except subprocess.TimeoutExpired:
            pass
    fail("the server neither started nor ended within %d s" % DEADLINE)


def greeting(address, port):
    with socket.create_connection((address, port), timeout=DEADLINE) as connection:
        return connection.makefile("rb").readline()


def stop(server):
    if server.poll() is None:
        server.send_signal(signal.SIGTERM)
    try:
        return server.communicate(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        server.kill()
        fail("the server did not end within %d s of SIGTERM" % DEADLINE)


def main():
    demo_dovecot, mailbox = sys.argv[1:3]
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    held.listen()
    taken = held.getsockname()[1]
    # (name, --ports, status or None while it serves, what standard error holds)
    cases = [
        ("past a taken port", "%d-%d" % (taken, min(taken + 40, 65535)), None, ""),
        ("one free port", "%d-%d" % (taken, taken + 1), 1,
         "no two free loopback ports from %d to %d" % (taken, taken + 1)),
        ("no range", "41000", 2, "--ports wants FIRST-LAST"),
        ("backwards", "41010-41000", 2, "--ports wants FIRST-LAST"),
        ("port 0", "0-41000", 2, "--ports wants FIRST-LAST"),
        ("past 65535", "65000-70000", 2, "--ports wants FIRST-LAST"),
        ("trailing text", "41000-41010x", 2, "--ports wants FIRST-LAST"),
    ]
    with tempfile.TemporaryDirectory(prefix="mavik-demo-dovecot-") as work:
        for number, (name, ports, status, said) in enumerate(cases):
            ready = os.path.join(work, "ready-%d" % number)
            server = subprocess.Popen([demo_dovecot, "--ports", ports, mailbox, ready],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                found = wait_ready(server, ready)
                if status is None:
                    if found is None:
                        fail("%s: the server ended: %r" % (name, server.communicate()))
                    first, last = (int(p) for p in ports.split("-"))
                    if not first < found[1] <= last:
                        fail("%s: the server listens on %d, out of %s or on the taken port"
                             % (name, found[1], ports))
                    line = greeting(*found)
                    if not line.startswith(b"+OK"):
                        fail("%s: the server greets with %r" % (name, line))
                else:
                    if found is not None:
                        fail("%s: the server started on %r" % (name, found))
                    if server.returncode != status:
                        fail("%s: status %d, not %d" % (name, server.returncode, status))
            finally:
                out, err = stop(server)
            if said not in err:
                fail("%s: standard error %r lacks %r" % (name, err, said))
    held.close()
    print("PASS")


if __name__ == "__main__":
    main()
