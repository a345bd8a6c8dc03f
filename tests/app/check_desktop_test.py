#!/usr/bin/env python3
"""Desktop test of the mail check: the real mavik program on a private Xvfb
display with the trayer panel as tray host, pointed at a private Dovecot that
holds three French messages. The first check (2 s after start) must show the
new-mail picture, the tip "Mavik 1.0: Sans Filtre - 3 message(s) en attente"
and a "Messages en attente" submenu with the three senders and subjects,
accents included; choosing the first item opens the preview. Texts on screen
are read back with tesseract (French); screenshots are kept in ARTIFACT_DIR.

Usage: check_desktop_test.py MAVIK DEMO_DOVECOT MAILBOX_DIR ARTIFACT_DIR
"""
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unicodedata

import xclient

DEADLINE = 25.0  # seconds for each awaited event

EXPECTED_TIP = "Mavik 1.0: Sans Filtre - 3 message(s) en attente"
EXPECTED_ITEMS = [
    "Amélie Dupré - Sujet: Réunion de l’équipe lundi",
    "François Lefèvre - Sujet: Facture n° 42 : échéance à réception",
    "Hélène Château - Sujet: Café & croissants à 10 h",
]

WINDOW_LINE = re.compile(
    r'^(?P<indent>\s*)(?P<id>0x[0-9a-f]+) (?:"(?P<name>.*?)"|\(has no name\)): '
    r'\((?P<cls>.*?)\)\s+(?P<w>\d+)x(?P<h>\d+)\+-?\d+\+-?\d+\s+\+(?P<x>-?\d+)\+(?P<y>-?\d+)')


ENV = {}


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    if ENV:
        print("windows:", file=sys.stderr)
        for win in windows(ENV):
            print("  %r" % win, file=sys.stderr)
    sys.exit(1)


def wait_for(what, probe, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        found = probe()
        if found:
            return found
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def windows(env):
    out = xclient.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True,
                     text=True, check=True).stdout
    result = []
    for line in out.splitlines():
        m = WINDOW_LINE.match(line)
        if m:
            result.append(dict(depth=len(m["indent"]), id=m["id"], name=m["name"] or "",
                               cls=m["cls"], w=int(m["w"]), h=int(m["h"]), x=int(m["x"]),
                               y=int(m["y"])))
    return result


def tray_icon(env):
    """Mavik's window docked inside trayer's panel, or None."""
    inside = None
    for win in windows(env):
        if inside is not None and win["depth"] <= inside:
            inside = None
        if '"trayer"' in win["cls"] and win["name"] == "panel":
            inside = win["depth"]
        elif inside is not None and '"mavik"' in win["cls"] and win["w"] >= 8:
            return win
    return None


def top_level(env, predicate):
    """Mavik's mapped top-level windows that satisfy predicate, left to right."""
    found = []
    listing = windows(env)
    top = min(w["depth"] for w in listing)
    for win in listing:
        if win["depth"] == top and '"mavik"' in win["cls"] and predicate(win) and mapped(env, win):
            found.append(win)
    return sorted(found, key=lambda w: w["x"])


def mapped(env, win):
    out = xclient.run(["xwininfo", "-id", win["id"]], env=env, capture_output=True,
                     text=True).stdout
    return "IsViewable" in out


def capture(env, window_id):
    """(width, height, rgb bytes) of a window."""
    ppm = xclient.run(["import", "-window", window_id, "-depth", "8", "ppm:-"], env=env,
                     capture_output=True, check=True).stdout
    fields = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", ppm)
    if not fields or fields[3] != b"255":
        fail("unexpected capture format")
    return int(fields[1]), int(fields[2]), ppm[fields.end():]


def blue_pixels(env, window_id):
    """Pixels of the new-mail picture's arrows (#1e5adc)."""
    _, _, data = capture(env, window_id)
    return sum(1 for i in range(0, len(data) - 2, 3)
               if data[i] < 90 and data[i + 1] < 150 and data[i + 2] > 170)


def screenshot(env, artifacts, name):
    path = os.path.join(artifacts, name)
    xclient.run(["import", "-window", "root", path], env=env, check=True)
    return path


def read_text(env, window_id, artifacts, name):
    """The text of a window, read by tesseract from a 4x enlarged capture."""
    raw = os.path.join(artifacts, name + ".png")
    big = os.path.join(artifacts, name + "-x4.png")
    xclient.run(["import", "-window", window_id, raw], env=env, check=True)
    subprocess.run(["convert", raw, "-colorspace", "Gray", "-filter", "Lanczos", "-resize", "400%",
                    "-sharpen", "0x1", big], check=True)
    out = subprocess.run(["tesseract", big, "stdout", "-l", "fra", "--psm", "6"],
                         capture_output=True, text=True, check=True).stdout
    with open(os.path.join(artifacts, name + ".txt"), "w") as f:
        f.write(out)
    return [line.strip() for line in out.splitlines() if line.strip()]


def normal(text):
    # OCR reads typographic apostrophes and spacing loosely.
    text = unicodedata.normalize("NFC", text).replace("’", "'").replace("‘", "'")
    return re.sub(r"\s+", "", text)


def similar(seen, expected):
    return difflib.SequenceMatcher(None, normal(seen), normal(expected)).ratio()


def accented(text):
    return [c for c in unicodedata.normalize("NFC", text) if ord(c) > 127 and c.isalpha()]


def check_line(what, seen, expected, minimum=0.9):
    ratio = similar(seen, expected)
    print("%s: read %r for %r (%.2f)" % (what, seen, expected, ratio))
    if ratio < minimum:
        fail("%s reads %r, expected %r" % (what, seen, expected))
    # The accented letters themselves: most of them must be read as such.
    want, got = accented(expected), accented(seen)
    common = sum(min(want.count(c), got.count(c)) for c in set(want))
    if want and common < 0.75 * len(want):
        fail("%s: accents read %r, expected %r" % (what, got, want))


def start_display(started):
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x600x24",
                             "-nolisten", "tcp"], pass_fds=[write_end],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started.append(xvfb)
    os.close(write_end)
    display = b""
    while not display.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            fail("Xvfb did not start")
        display += chunk
    os.close(read_end)
    return ":" + display.decode().strip()


def main():
    mavik, demo_dovecot, mailbox, artifacts = sys.argv[1:5]
    for tool in ("Xvfb", "trayer", "xdotool", "xwininfo", "import", "convert", "tesseract"):
        if not shutil.which(tool):
            fail(tool + " is missing (scripts/packages.txt lists its package)")
    os.makedirs(artifacts, exist_ok=True)
    home = tempfile.mkdtemp(prefix="mavik-check-desktop-")
    started = []
    try:
        ready = os.path.join(home, "ready")
        password = os.urandom(9).hex()
        server = subprocess.Popen([demo_dovecot, mailbox, ready, "alice", password],
                                  stdout=open(os.path.join(artifacts, "dovecot.log"), "w"),
                                  stderr=subprocess.STDOUT)
        started.append(server)
        wait_for("Dovecot", lambda: os.path.exists(ready) or server.poll() is not None, 60)
        if server.poll() is not None:
            fail("Dovecot did not start (see dovecot.log)")
        address, port = open(ready).read().split()

        display = start_display(started)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "WAYLAND_"))}
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime, mode=0o700)
        config = os.path.join(home, "config", "Mavik")
        os.makedirs(config)
        # The password in clear, as an older version stored it: Mavik moves it
        # out at its first check (no credential store answers here, so it
        # keeps it in memory).
        with open(os.path.join(config, "Mavik.conf"), "w") as f:
            f.write("[General]\nPop3=%s\nIdentifiant=alice\nMot%%20de%%20Passe=%s\nLogiciel=..\n"
                    "Intervalle=1\nFiltre=0\nTexteFiltre=\nSecurite=0\nPort=%s\n"
                    % (address, password, port))
        # No session bus, and none started on demand through the display: no
        # credential store answers, and none of the machine's is touched.
        env.update(DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(home, "no-bus"))
        env.update(DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=runtime,
                   XDG_CONFIG_HOME=os.path.join(home, "config"), QT_QPA_PLATFORM="xcb",
                   LANG="C.UTF-8")
        ENV.update(env)

        panel_log = open(os.path.join(artifacts, "trayer.log"), "w")
        panel = xclient.start(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                               "request", "--height", "24", "--transparent", "false",
                               "--tint", "0xd0d0d0"], panel_log,
                              lambda: any('"trayer"' in w["cls"] for w in windows(env)), env=env)
        started.append(panel)
        log = open(os.path.join(artifacts, "mavik.log"), "w")
        program = xclient.start([mavik], log, lambda: any(
            "Qt Selection Owner for mavik" in w["name"] for w in windows(env)), env=env)
        started.append(program)
        icon = wait_for("the icon in the tray", lambda: tray_icon(env))

        # The blink alternates the new-mail picture with the plain envelope.
        wait_for("the new-mail picture", lambda: blue_pixels(env, icon["id"]) >= 6)
        screenshot(env, artifacts, "new-mail.png")
        if program.poll() is not None:
            fail("mavik exited with %d" % program.returncode)

        # The tip, shown while the pointer rests on the icon.
        xclient.run(["xdotool", "mousemove", str(icon["x"] + icon["w"] // 2),
                    str(icon["y"] + icon["h"] // 2)], env=env, check=True)
        tip = wait_for("the tip", lambda: top_level(env, lambda w: 8 <= w["h"] <= 60
                                                          and w["w"] >= 150))[0]
        time.sleep(0.3)
        screenshot(env, artifacts, "tip.png")
        lines = read_text(env, tip["id"], artifacts, "tip-text")
        check_line("tip", " ".join(lines), EXPECTED_TIP)

        # The menu, then its "&Messages en attente" submenu (second entry).
        xclient.run(["xdotool", "mousemove", "300", "300"], env=env, check=True)
        wait_for("the tip to go", lambda: not top_level(env, lambda w: w["id"] == tip["id"]))
        xclient.run(["xdotool", "mousemove", str(icon["x"] + icon["w"] // 2),
                    str(icon["y"] + icon["h"] // 2), "click", "3"], env=env, check=True)
        menu = wait_for("the popup menu", lambda: top_level(env, lambda w: w["h"] >= 60))[0]
        xclient.run(["xdotool", "key", "Down", "Down", "Right"], env=env, check=True)
        submenu = wait_for("the submenu", lambda: [w for w in top_level(env, lambda w: w["h"] >= 40)
                                                   if w["id"] != menu["id"]])[0]
        time.sleep(0.5)
        screenshot(env, artifacts, "submenu.png")
        lines = read_text(env, submenu["id"], artifacts, "submenu-text")
        if len(lines) != len(EXPECTED_ITEMS):
            fail("submenu shows %d lines: %r" % (len(lines), lines))
        for seen, expected in zip(lines, EXPECTED_ITEMS):
            check_line("item", seen, expected)

        # The first item opens the preview with that message.
        xclient.run(["xdotool", "key", "Return"], env=env, check=True)
        preview = wait_for("the preview", lambda: top_level(
            env, lambda w: w["name"].startswith("Aper") and w["h"] > 200))[0]
        time.sleep(0.5)
        screenshot(env, artifacts, "preview.png")
        text = " ".join(read_text(env, preview["id"], artifacts, "preview-text"))
        for expected in ("Amélie Dupré (amelie.dupre@exemple.fr)", "Réunion de l’équipe lundi",
                         "salle Clémenceau"):
            best = max((similar(text[i:i + len(expected)], expected)
                        for i in range(max(1, len(text) - len(expected) + 1))), default=0)
            print("preview: %r found with %.2f" % (expected, best))
            if best < 0.85:
                fail("preview does not show %r: %r" % (expected, text))
        xclient.run(["xdotool", "key", "--window", preview["id"], "alt+q"], env=env, check=True)
        wait_for("the preview to close", lambda: not top_level(
            env, lambda w: w["id"] == preview["id"]))
        if program.poll() is not None:
            fail("mavik exited with %d" % program.returncode)
        print("PASS")
    finally:
        for proc in reversed(started):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
