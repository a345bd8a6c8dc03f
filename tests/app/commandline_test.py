#!/usr/bin/env python3
"""The real mavik program's command line and its one instance per session,
as separate processes: their exit status and what they print.

Usage: commandline_test.py MAVIK
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DEADLINE = 20.0
NO_DISPLAY = ("Mavik ne trouve aucun affichage graphique : lancez-le dans une session de "
              "bureau (X11 ou Wayland).\n")
ALREADY = "Mavik est déjà lancé dans cette session.\n"

failures = []


def check(what, condition, detail=""):
    if not condition:
        failures.append(what + (": " + detail if detail else ""))
        print("FAIL: " + failures[-1], file=sys.stderr)


def session_env(home):
    """A user session of its own: home, runtime folder, settings; no display, no bus."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("DBUS_", "WAYLAND_", "QT_", "XDG_")) and k != "DISPLAY"}
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(home, "config"),
               DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(home, "no-bus"), LANG="C.UTF-8")
    return env


def run(mavik, args, env):
    return subprocess.run([mavik] + args, env=env, capture_output=True, text=True,
                          timeout=DEADLINE)


def wait_until(what, probe):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if probe():
            return True
        time.sleep(0.05)
    check("timed out waiting for " + what, False)
    return False


def lock_owner(env):
    """The pid written in the instance lock, or None."""
    try:
        with open(os.path.join(env["XDG_RUNTIME_DIR"], "mavik.lock")) as lock:
            return int(lock.readline())
    except (OSError, ValueError):
        return None


def fits_terminal(text):
    """Every line within the 80 columns of a terminal (the help has no wide
    characters: a character is a column)."""
    return all(len(line) <= 80 for line in text.splitlines())


def main():
    mavik = sys.argv[1]
    home = tempfile.mkdtemp(prefix="mavik-commandline-")
    running = []
    try:
        env = session_env(home)
        # (name, arguments, extra environment, status, standard output, standard error);
        # None: anything. No display in any of them.
        cases = [
            ("help", ["--help"], {}, 0, lambda out: out.startswith("Utilisation : mavik [options]\n")
             and "--version" in out and fits_terminal(out), ""),
            ("short help under a platform that cannot start", ["-h"], {"QT_QPA_PLATFORM": "xcb"}, 0,
             lambda out: "Options :" in out and fits_terminal(out), ""),
            ("version", ["--version"], {}, 0,
             lambda out: out == "Mavik 1.0, notificateur de courrier POP3\n", ""),
            ("unknown option", ["--frobnicate"], {}, 2, lambda out: out == "",
             "mavik : option inconnue « frobnicate » ; « mavik --help » liste les options.\n"),
            ("no display, default platform", [], {}, 1, lambda out: out == "", NO_DISPLAY),
            ("no display, X11 asked", [], {"QT_QPA_PLATFORM": "xcb"}, 1, lambda out: out == "",
             NO_DISPLAY),
            ("an X display that is not there", [], {"DISPLAY": ":97", "QT_QPA_PLATFORM": "xcb"}, 1,
             lambda out: out == "", NO_DISPLAY),
            ("a platform that does not exist", ["-platform", "nowhere"], {}, 1,
             lambda out: out == "", NO_DISPLAY),
        ]
        for name, args, extra, status, out_ok, err in cases:
            proc = run(mavik, args, dict(env, **extra))
            detail = "status %d, stdout %r, stderr %r" % (proc.returncode, proc.stdout, proc.stderr)
            check(name + ": status", proc.returncode == status, detail)
            check(name + ": standard output", out_ok(proc.stdout), detail)
            check(name + ": standard error", proc.stderr == err, detail)

        # One instance per session. The first runs (on the offscreen platform:
        # no tray, nothing configured) and holds the lock.
        offscreen = dict(env, QT_QPA_PLATFORM="offscreen")
        first = subprocess.Popen([mavik], env=offscreen, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        running.append(first)
        wait_until("the first mavik to take the lock", lambda: lock_owner(env) == first.pid)
        second = run(mavik, [], offscreen)
        check("second instance: status", second.returncode == 0, repr(second))
        check("second instance: says so", second.stderr == ALREADY and second.stdout == "",
              repr(second))
        check("second instance: the first goes on", first.poll() is None)
        # Another session (its own runtime folder) has its own Mavik.
        other = session_env(os.path.join(home, "other"))
        other_mavik = subprocess.Popen([mavik], env=dict(other, QT_QPA_PLATFORM="offscreen"),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        running.append(other_mavik)
        wait_until("the other session's mavik to take its lock",
                   lambda: lock_owner(other) == other_mavik.pid)

        # A killed Mavik leaves its lock behind; the next start takes it over.
        first.send_signal(signal.SIGKILL)
        first.wait(timeout=DEADLINE)
        check("the lock is left behind", lock_owner(env) == first.pid)
        third = subprocess.Popen([mavik], env=offscreen, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
        running.append(third)
        wait_until("the next mavik to take the stale lock", lambda: lock_owner(env) == third.pid)
        check("the next mavik runs", third.poll() is None,
              "exited with %r" % third.returncode)
    finally:
        for proc in running:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        shutil.rmtree(home, ignore_errors=True)
    if failures:
        sys.exit(1)
    print("PASS")


if __name__ == "__main__":
    main()
