#!/usr/bin/env python3
"""A desktop without any tray: the real mavik program on Xvfb, with the
notification server of the tests (notification_server.py) on a private
session bus and neither an X11 tray nor a StatusNotifierItem host. Some
seconds after the start it says, once, on stderr and by a desktop
notification, that it waits for a tray, and it keeps running.

Run it in a private session bus:
  dbus-run-session -- notray_test.py MAVIK ARTIFACT_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

from xdesktop import fail, require_tools, start_display, start_mavik, stop_all
import xdesktop

HERE = os.path.dirname(os.path.abspath(__file__))
DEADLINE = 30.0
SENTENCE = ("Mavik attend une zone de notification : installez-en une, par exemple "
            "l'extension AppIndicator de GNOME.")


def main():
    mavik, artifacts = sys.argv[1:3]
    require_tools(("Xvfb",))
    if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
        fail("no private session bus: run under dbus-run-session")
    os.makedirs(artifacts, exist_ok=True)
    home = tempfile.mkdtemp(prefix="mavik-notray-")
    started = []
    try:
        log_path = os.path.join(artifacts, "mavik.log")
        log = open(log_path, "w")
        env = xdesktop.desktop_env(start_display(started, "800x600x24"), home)
        env.update(LANG="C.UTF-8", DBUS_SESSION_BUS_ADDRESS=os.environ["DBUS_SESSION_BUS_ADDRESS"])
        record = os.path.join(home, "notifications.jsonl")
        ready = record + ".ready"
        server = subprocess.Popen([sys.executable, os.path.join(HERE, "notification_server.py"), record, ready],
                                  stdout=log, stderr=subprocess.STDOUT)
        started.append(server)
        xdesktop.wait_for("the notification server", lambda: os.path.exists(ready) or server.poll() is not None,
                          DEADLINE)
        config = os.path.join(home, "config", "Mavik")
        os.makedirs(config)
        open(os.path.join(config, "Mavik.conf"), "w").close()

        program = start_mavik(mavik, env, started, log)

        def notified():
            try:
                with open(record) as f:
                    return [json.loads(line) for line in f if line.strip()]
            except OSError:
                return None
        sent = xdesktop.wait_for("the notification", notified, DEADLINE)
        if [n["summary"] for n in sent] != [SENTENCE]:
            fail("notifications %r" % sent)
        log.flush()
        with open(log_path) as f:
            said = f.read()
        if said.count(SENTENCE) != 1:
            fail("stderr: %r" % said)
        if program.poll() is not None:
            fail("mavik exited with %d" % program.returncode)
        print("PASS")
    finally:
        stop_all(started, 10)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
