#!/usr/bin/env python3
"""Desktop test of the mail check: the real mavik program on a private Xvfb
display with the trayer panel as tray host, pointed at a private Dovecot that
holds three French messages. The first check (2 s after start) must show the
new-mail picture, the tip "Mavik 1.0: Sans Filtre - 3 message(s) en attente"
and a "Messages en attente" submenu with the three senders and subjects,
accents included; choosing the first item opens the preview. Texts on screen
are read back with tesseract (French): the tip and the items word for word;
screenshots are kept in ARTIFACT_DIR.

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
from xdesktop import (capture, fail, require_tools, screenshot, start_display, start_mavik,
                      start_panel, stop_all, tray_icon)
import xdesktop

DEADLINE = 25.0  # seconds for each awaited event

EXPECTED_TIP = "Mavik 1.0: Sans Filtre - 3 message(s) en attente"
EXPECTED_ITEMS = [
    "Amélie Dupré - Sujet: Réunion de l’équipe lundi",
    "François Lefèvre - Sujet: Facture n° 42 : échéance à réception",
    "Hélène Château - Sujet: Café & croissants à 10 h",
]

def wait_for(what, probe, deadline=DEADLINE):
    return xdesktop.wait_for(what, probe, deadline)


def top_level(env, predicate):
    """Mavik's mapped top-level windows that satisfy predicate, left to right."""
    found = [win for win in xdesktop.mavik_top_levels(env) if predicate(win) and mapped(env, win)]
    return sorted(found, key=lambda w: w["x"])


def mapped(env, win):
    out = xclient.run(["xwininfo", "-id", win["id"]], env=env, capture_output=True,
                     text=True).stdout
    return "IsViewable" in out


def blue_pixels(env, window_id):
    """Pixels of the new-mail picture's arrows (#1e5adc)."""
    _, _, data = capture(env, window_id)
    return sum(1 for i in range(0, len(data) - 2, 3)
               if data[i] < 90 and data[i + 1] < 150 and data[i + 2] > 170)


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


def main():
    mavik, demo_dovecot, mailbox, artifacts = sys.argv[1:5]
    require_tools(("Xvfb", "trayer", "xdotool", "xwininfo", "import", "convert", "tesseract"))
    os.makedirs(artifacts, exist_ok=True)
    home = tempfile.mkdtemp(prefix="mavik-check-desktop-")
    started = []
    try:
        address, port, password = xdesktop.start_dovecot(
            demo_dovecot, mailbox, home, os.path.join(artifacts, "dovecot.log"), started)

        env = xdesktop.desktop_env(start_display(started, "1024x600x24"), home)
        env.update(LANG="C.UTF-8")
        config = os.path.join(home, "config", "Mavik")
        os.makedirs(config)
        # The password in clear, as an older version stored it: Mavik moves it
        # out at its first check (no credential store answers here, so it
        # keeps it in memory).
        with open(os.path.join(config, "Mavik.conf"), "w") as f:
            f.write("[General]\nPop3=%s\nIdentifiant=alice\nMot%%20de%%20Passe=%s\nLogiciel=..\n"
                    "Intervalle=1\nFiltre=0\nTexteFiltre=\nSecurite=0\nPort=%s\n"
                    % (address, password, port))
        xdesktop.DIAGNOSE_ENV.update(env)

        panel_log = open(os.path.join(artifacts, "trayer.log"), "w")
        start_panel(env, started, panel_log, "0xd0d0d0")
        log = open(os.path.join(artifacts, "mavik.log"), "w")
        program = start_mavik(mavik, env, started, log)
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
        xdesktop.read_exactly(env, "tip", tip["id"], [EXPECTED_TIP], artifacts, "tip-text", DEADLINE)
        screenshot(env, artifacts, "tip.png")

        # The menu, then its "&Messages en attente" submenu (second entry).
        xclient.run(["xdotool", "mousemove", "300", "300"], env=env, check=True)
        wait_for("the tip to go", lambda: not top_level(env, lambda w: w["id"] == tip["id"]))
        xclient.run(["xdotool", "mousemove", str(icon["x"] + icon["w"] // 2),
                    str(icon["y"] + icon["h"] // 2), "click", "3"], env=env, check=True)
        menu = wait_for("the popup menu", lambda: top_level(env, lambda w: w["h"] >= 60))[0]
        xclient.run(["xdotool", "key", "Down", "Down", "Right"], env=env, check=True)
        submenu = wait_for("the submenu", lambda: [w for w in top_level(env, lambda w: w["h"] >= 40)
                                                   if w["id"] != menu["id"]])[0]
        xdesktop.read_exactly(env, "submenu", submenu["id"], EXPECTED_ITEMS, artifacts, "submenu-text",
                              DEADLINE)
        screenshot(env, artifacts, "submenu.png")

        # The first item opens the preview with that message.
        xclient.run(["xdotool", "key", "Return"], env=env, check=True)
        preview = wait_for("the preview", lambda: top_level(
            env, lambda w: w["name"].startswith("Aper") and w["h"] > 200))[0]
        # Read again while the window is still being drawn, within the deadline.
        end = time.monotonic() + DEADLINE
        while True:
            text = " ".join(read_text(env, preview["id"], artifacts, "preview-text"))
            found = {}
            for expected in ("Amélie Dupré (amelie.dupre@exemple.fr)", "Réunion de l’équipe lundi",
                             "salle Clémenceau"):
                found[expected] = max((similar(text[i:i + len(expected)], expected)
                                       for i in range(max(1, len(text) - len(expected) + 1))),
                                      default=0)
            if min(found.values()) >= 0.85:
                break
            if time.monotonic() > end:
                fail("preview does not show %r: %r" % (found, text))
        print("preview: found %r" % found)
        screenshot(env, artifacts, "preview.png")
        xclient.run(["xdotool", "key", "--window", preview["id"], "alt+q"], env=env, check=True)
        wait_for("the preview to close", lambda: not top_level(
            env, lambda w: w["id"] == preview["id"]))
        if program.poll() is not None:
            fail("mavik exited with %d" % program.returncode)
        print("PASS")
    finally:
        stop_all(started, 10)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
