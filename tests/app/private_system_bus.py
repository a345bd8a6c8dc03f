#!/usr/bin/env python3
"""Runs COMMAND on a private system bus: a dbus-daemon of its own with
CONFIG (system-bus.conf), whose address COMMAND and the SERVICES find in
DBUS_SYSTEM_BUS_ADDRESS. Each SERVICE (a Python script, run by this
interpreter, with the arguments after it up to the next "+") is started first
and must print "ready" within 10 s. COMMAND gets no session bus (its
DBUS_SESSION_BUS_ADDRESS names a path that does not exist), unless
--keep-session-bus comes first: then it keeps the caller's. Exits with
COMMAND's status; everything it started is ended.

MAVIK_DBUS_MONITOR=FILE records every message of the bus in FILE
(dbus-monitor), to see what a client asks.

Usage: private_system_bus.py [--keep-session-bus] CONFIG [+ SERVICE [ARG...]]... -- COMMAND [ARG...]
"""
import os
import select
import subprocess
import sys
import time

DEADLINE = 10.0


def read_line(process, what):
    """The first line process prints, within DEADLINE seconds."""
    end = time.monotonic() + DEADLINE
    line = b""
    while not line.endswith(b"\n"):
        left = end - time.monotonic()
        if left <= 0 or not select.select([process.stdout], [], [], left)[0]:
            raise SystemExit(what + ": nothing within %g s" % DEADLINE)
        chunk = os.read(process.stdout.fileno(), 1)
        if not chunk:
            raise SystemExit(what + ": ended before it was ready")
        line += chunk
    return line.decode().strip()


def main():
    args = sys.argv[1:]
    keep_session = bool(args) and args[0] == "--keep-session-bus"
    if keep_session:
        args = args[1:]
    if "--" not in args or not args:
        raise SystemExit(__doc__)
    split = args.index("--")
    config, services, command = args[0], [], args[split + 1:]
    for word in args[1:split]:
        if word == "+":
            services.append([])
        else:
            services[-1].append(word)
    started = []
    try:
        daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork",
                                   "--print-address=1"], stdout=subprocess.PIPE)
        started.append(daemon)
        address = read_line(daemon, "dbus-daemon")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
        if not keep_session:
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/mavik-test-no-bus"
        monitor_file = os.environ.get("MAVIK_DBUS_MONITOR")
        if monitor_file:
            started.append(subprocess.Popen(["dbus-monitor", "--address", address],
                                            stdout=open(monitor_file, "w"), env=env))
        for service in services:
            process = subprocess.Popen([sys.executable] + service, stdout=subprocess.PIPE, env=env)
            started.append(process)
            answer = read_line(process, service[0])
            if answer != "ready":
                raise SystemExit(service[0] + ": said " + answer)
        return subprocess.run(command, env=env).returncode
    finally:
        for process in reversed(started):
            process.terminate()
        for process in reversed(started):
            try:
                process.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


if __name__ == "__main__":
    sys.exit(main())
