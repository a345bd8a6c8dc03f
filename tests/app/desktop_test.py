#!/usr/bin/env python3
"""Desktop test of the real mavik program: a private Xvfb display with the
trayer panel as tray host. Mavik starts before the panel (as at a login), its
icon must appear once the panel is there, with its tip, and come back when the
panel restarts; a right click opens the menu. The tip and the menu are read
back with tesseract, word for word. Its
"&Paramètres" item opens the settings dialog; while the dialog is open the
tray menu still opens, and its "&Quitter" item ends the program.

Usage: desktop_test.py MAVIK ARTIFACT_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import xclient
from xdesktop import (fail, pixels, require_tools, screenshot, start_display, start_mavik,
                      start_panel, stop_all, tray_icon, windows)
import xdesktop

DEADLINE = 20.0  # seconds for each awaited event

# The empty store's tip, and the rows of the menu (separators aside; the
# submenu arrows are cut off before reading).
EXPECTED_TIP = "Mavik 1.0 non connecté"
EXPECTED_MENU = ["Paramètres", "Messages en attente", "À propos", "Quitter"]


def wait_for(what, probe, deadline=DEADLINE):
    return xdesktop.wait_for(what, probe, deadline)


def settled_icon(env, what):
    """The docked icon once the panel has stopped moving it."""
    def probe():
        first = tray_icon(env)
        time.sleep(0.3)
        second = tray_icon(env)
        return first if first and first == second else None
    return wait_for(what, probe)


def hover_for_tip(env, x, y):
    """Rests the pointer on (x, y) until the tool tip shows; re-enters if it does not."""
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        xclient.run(["xdotool", "mousemove", str(x - 1), str(y - 1)], env=env, check=True)
        xclient.run(["xdotool", "mousemove", str(x), str(y)], env=env, check=True)
        for _ in range(20):
            tip = top_level(env, 10, 50)
            if tip:
                return tip
            time.sleep(0.1)
    fail("timed out waiting for the tool tip")


def top_level(env, min_h, max_h):
    """A visible top-level window of mavik of that height, or None."""
    for win in xdesktop.mavik_top_levels(env):
        if min_h <= win["h"] <= max_h and win["w"] >= 60:
            return win
    return None


def named(env, name, min_h=2):
    """A visible top-level window of mavik with that title, or None."""
    for win in xdesktop.mavik_top_levels(env):
        if win["name"] == name and win["h"] >= min_h:
            return win
    return None


def red_pixels(env, window_id):
    """Number of strong red pixels in a window (the red of the tray pictures)."""
    return sum(1 for r, g, b in pixels(env, window_id) if r > 160 and g < 90 and b < 90)


def click(env, x, y, button="1"):
    xclient.run(["xdotool", "mousemove", str(x), str(y), "click", button], env=env, check=True)


def open_settings(env, menu):
    """Chooses the menu's first row, "&Paramètres": the settings dialog opens, the menu closes."""
    click(env, menu["x"] + 40, menu["y"] + 12)
    wait_for("the settings dialog", lambda: named(env, "Paramètres"))
    wait_for("the menu to close", lambda: not top_level(env, 60, 200))


def quit_from(env, menu):
    """Chooses the menu's last row, "&Quitter"."""
    click(env, menu["x"] + 40, menu["y"] + menu["h"] - 12)


def expect_exit(program, after):
    """The program ends, successfully, within the deadline."""
    try:
        code = program.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        fail("mavik still running after " + after)
    if code != 0:
        fail("mavik exited with %d" % code)


def read_menu(env, menu, artifacts, name):
    """The menu shows exactly its four rows."""
    xdesktop.read_exactly(env, "menu", menu["id"], EXPECTED_MENU, artifacts, name, DEADLINE,
                          crop_right=24)


def main():
    mavik, artifacts = sys.argv[1], sys.argv[2]
    require_tools(("Xvfb", "trayer", "xdotool", "xwininfo", "import", "convert", "tesseract"))
    os.makedirs(artifacts, exist_ok=True)
    home = tempfile.mkdtemp(prefix="mavik-desktop-")
    started = []
    try:
        env = xdesktop.desktop_env(start_display(started, "800x600x24"), home)
        os.makedirs(os.path.join(home, "config", "Mavik"))
        # An empty store: the "not connected" display, and no server to check.
        # Readable by all, as an editor may leave it: the program makes it
        # private when it reads it.
        store = os.path.join(home, "config", "Mavik", "Mavik.conf")
        open(store, "w").close()
        os.chmod(store, 0o644)

        log = open(os.path.join(artifacts, "mavik.log"), "w")
        panel_log = open(os.path.join(artifacts, "trayer.log"), "w")
        program = start_mavik(mavik, env, started, log)
        # Connected to the display (Qt's selection owner window exists), no tray yet.
        wait_for("mavik to connect to the display", lambda: any(
            "Qt Selection Owner for mavik" in w["name"] for w in windows(env)))
        if program.poll() is not None:
            fail("mavik exited at start with %d" % program.returncode)
        wait_for("the store made private", lambda: os.stat(store).st_mode & 0o777 == 0o600)

        panel = start_panel(env, started, panel_log, "0xb0c4de")
        wait_for("the icon in the tray", lambda: tray_icon(env))

        # The panel restarts: the icon goes into the new one.
        panel.terminate()
        panel.wait(timeout=DEADLINE)
        wait_for("the panel to go", lambda: not any(
            '"trayer"' in w["cls"] for w in windows(env)))
        start_panel(env, started, panel_log, "0xb0c4de")
        icon = settled_icon(env, "the icon in the restarted tray")
        # The "not connected" picture, a red no-entry sign, is drawn there.
        wait_for("the picture in the tray", lambda: red_pixels(env, icon["id"]) > 30)
        screenshot(env, artifacts, "tray.png")

        centre = (icon["x"] + icon["w"] // 2, icon["y"] + icon["h"] // 2)
        tip = hover_for_tip(env, *centre)
        xdesktop.read_exactly(env, "tip", tip["id"], [EXPECTED_TIP], artifacts, "tip-text", DEADLINE)
        screenshot(env, artifacts, "tray-tip.png")

        xclient.run(["xdotool", "click", "3"], env=env, check=True)
        menu = wait_for("the popup menu", lambda: top_level(env, 60, 400))
        # Seven rows (three of them separators) of text.
        if menu["w"] < 100:
            fail("menu too narrow: %r" % menu)
        read_menu(env, menu, artifacts, "menu-text")
        print("menu %dx%d at %d,%d" % (menu["w"], menu["h"], menu["x"], menu["y"]))
        screenshot(env, artifacts, "tray-menu.png")

        # The first row is "&Paramètres".
        open_settings(env, menu)
        screenshot(env, artifacts, "settings.png")

        # The tray stays usable while the dialog is open.
        click(env, *centre, button="3")
        menu = wait_for("the popup menu over the open dialog", lambda: top_level(env, 60, 200))
        read_menu(env, menu, artifacts, "menu-settings-open-text")
        screenshot(env, artifacts, "tray-menu-settings-open.png")

        # The last row is "&Quitter": it ends the program, open dialog and all.
        quit_from(env, menu)
        expect_exit(program, "Quitter")
        # The dialog discarded what it showed on its way out: only "&Valider"
        # stores.
        with open(os.path.join(home, "config", "Mavik", "Mavik.conf")) as store:
            if store.read() != "":
                fail("the settings dialog saved when the program ended")

        # A settings folder that cannot be written: the dialog open on the way
        # out writes nothing, so nothing is reported and the program ends.
        blocked = os.path.join(home, "not-a-folder")
        open(blocked, "w").close()
        env["XDG_CONFIG_HOME"] = blocked
        program = start_mavik(mavik, env, started, log)
        icon = settled_icon(env, "the icon of the second run")
        centre = (icon["x"] + icon["w"] // 2, icon["y"] + icon["h"] // 2)
        # No settings can be read there: a first start, which opens the
        # settings dialog by itself.
        wait_for("the settings dialog of a first start", lambda: named(env, "Paramètres"))
        click(env, *centre, button="3")
        menu = wait_for("the popup menu over the open dialog", lambda: top_level(env, 60, 200))
        quit_from(env, menu)
        # A report would hold the program until it is closed.
        expect_exit(program, "Quitter over an unwritable settings folder")
        print("PASS")
    finally:
        stop_all(started, 5)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
