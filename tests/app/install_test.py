#!/usr/bin/env python3
"""The installed program and its Debian package.

Installs the build tree into a throwaway prefix (cmake --install), checks the
layout and the desktop files with their own validators, reads the manual page
with man, then starts the installed program under Xvfb with a tray host
against a private Dovecot: it must find its sound, its icon file and its guide
in share/mavik/. Then builds the Debian package (cpack) and checks its
contents and lintian's verdict.

Usage: install_test.py BUILD_DIR DEMO_DOVECOT MAILBOX_DIR ARTIFACT_DIR
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

import xclient
from xdesktop import fail, require_tools, start_display, start_mavik, start_panel, stop_all, tray_icon
import xdesktop

DEADLINE = 25.0

# The installed files, relative to the prefix.
LAYOUT = [
    "bin/mavik",
    "share/mavik/attente.wav",
    "share/mavik/pasdeconnexion.ico",
    "share/mavik/mavik.html",
    "share/applications/mavik.desktop",
    "share/icons/hicolor/scalable/apps/mavik.svg",
    "share/metainfo/org.mavik.mavik.metainfo.xml",
    "share/man/man1/mavik.1.gz",
    "share/man/fr/man1/mavik.1.gz",
    "share/doc/mavik/copyright",
    "share/doc/mavik/changelog.gz",
]


def wait_for(what, probe, deadline=DEADLINE):
    return xdesktop.wait_for(what, probe, deadline)


def run(args, **kwargs):
    proc = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if proc.returncode != 0:
        fail("%s: status %d\n%s%s" % (" ".join(args), proc.returncode, proc.stdout, proc.stderr))
    return proc


def check_installed(build, prefix):
    run(["cmake", "--install", build, "--prefix", prefix])
    for path in LAYOUT:
        if not os.path.isfile(os.path.join(prefix, path)):
            fail("not installed: " + path)
    # Nothing is left beside the program.
    extra = sorted(set(os.listdir(os.path.join(prefix, "bin"))) - {"mavik"})
    if extra:
        fail("beside bin/mavik: %r" % extra)
    run(["desktop-file-validate", os.path.join(prefix, "share/applications/mavik.desktop")])
    run(["appstreamcli", "validate", "--no-net",
         os.path.join(prefix, "share/metainfo/org.mavik.mavik.metainfo.xml")])
    check_desktop_entry(os.path.join(prefix, "share/applications/mavik.desktop"))
    # The English page where man looks by default, the French one under fr/.
    for page_path, texts in (
            ("share/man/man1/mavik.1.gz", ("NAME", "mavik - POP3 mail notifier", "OPTIONS",
                                           "--version", "mode 0600")),
            ("share/man/fr/man1/mavik.1.gz", ("NOM", "mavik - notificateur de courrier POP3",
                                              "OPTIONS", "--version", "mode 0600"))):
        page = run(["man", "-l", os.path.join(prefix, page_path)],
                   env=dict(os.environ, LANG="C.UTF-8", MANWIDTH="80", MANPAGER="cat", PAGER="cat"))
        for text in texts:
            if text not in " ".join(page.stdout.split()):
                fail("%s does not show %r:\n%s" % (page_path, text, page.stdout))


def check_desktop_entry(path):
    """The entry names and describes the program in English, and in French for
    French desktops."""
    entry = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                entry[key] = value
    expected = {
        "Name": "Mavik",
        "GenericName": "Mail notifier",
        "GenericName[fr]": "Notificateur de courrier",
        "Comment": "Watches a POP3 mailbox and announces new mail in the notification area",
        "Comment[fr]": "Surveille une boîte aux lettres POP3 et annonce le nouveau courrier "
                       "dans la zone de notification",
    }
    for key, value in expected.items():
        if entry.get(key) != value:
            fail("the desktop entry's %s is %r, not %r" % (key, entry.get(key), value))


def profile(home, address, port, password, mode):
    config = os.path.join(home, "config", "Mavik")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "Mavik.conf"), "w") as f:
        f.write("[General]\nPop3=%s\nIdentifiant=alice\nMot%%20de%%20Passe=%s\nLogiciel=..\n"
                "Intervalle=1\nFiltre=%d\nTexteFiltre=x\nSecurite=0\nPort=%s\n"
                % (address, password, mode, port))


def looked_up(log, name):
    """Where the program found the data file name (its mavik.files log), or None."""
    with open(log.name) as written:
        for line in written:
            if ": " + name + " -> " in line or line.startswith(name + " -> "):
                return line.split(" -> ", 1)[1].strip()
    return None


def check_running(prefix, demo_dovecot, mailbox, artifacts, home):
    started = []
    os.makedirs(home)
    try:
        address, port, password = xdesktop.start_dovecot(
            demo_dovecot, mailbox, home, os.path.join(artifacts, "dovecot.log"), started)

        env = xdesktop.desktop_env(start_display(started, "800x600x24"), home)
        # The desktop's document opener records what it is asked to open.
        opener = os.path.join(home, "opener")
        os.makedirs(opener)
        opened = os.path.join(home, "opened")
        with open(os.path.join(opener, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" >> '%s'\n" % opened)
        os.chmod(os.path.join(opener, "xdg-open"), 0o755)
        env.update(LANG="C.UTF-8", PATH=opener + os.pathsep + env["PATH"],
                   QT_LOGGING_RULES="mavik.files.debug=true")
        xdesktop.DIAGNOSE_ENV.update(env)
        program_path = os.path.join(prefix, "bin", "mavik")
        shared = os.path.join(prefix, "share", "mavik")
        start_panel(env, started, open(os.path.join(artifacts, "trayer.log"), "w"), "0xd0d0d0")

        # First run: three messages on the first check, which plays the sound.
        profile(home, address, port, password, 0)
        log = open(os.path.join(artifacts, "installed-mavik.log"), "w")
        program = start_mavik(program_path, env, started, log)
        icon = wait_for("the icon in the tray", lambda: tray_icon(env))
        found = wait_for("the sound to be looked up", lambda: looked_up(log, "attente.wav"))
        if found != os.path.join(shared, "attente.wav"):
            fail("the sound was looked for at " + found)
        # "&À propos", then "&Aide": the guide opens with the desktop's opener.
        xclient.run(["xdotool", "mousemove", str(icon["x"] + icon["w"] // 2),
                     str(icon["y"] + icon["h"] // 2), "click", "3"], env=env, check=True)
        wait_for("the popup menu", lambda: [w for w in xdesktop.mavik_top_levels(env)
                                            if w["h"] >= 60 and w["w"] >= 60])
        xclient.run(["xdotool", "key", "agrave"], env=env, check=True)
        xclient.run(["xdotool", "key", "a"], env=env, check=True)
        wait_for("the guide to be opened", lambda: os.path.exists(opened))
        with open(opened) as f:
            url = f.read().strip()
        if url != "file://" + os.path.join(shared, "mavik.html"):
            fail("the guide opened is %r" % url)
        if program.poll() is not None:
            fail("the installed mavik exited with %d" % program.returncode)
        program.terminate()
        program.wait(timeout=DEADLINE)

        # Second run: a refused login in the subject-filter mode shows the icon file.
        profile(home, address, port, "wrong-" + password, 2)
        log = open(os.path.join(artifacts, "installed-mavik-refused.log"), "w")
        program = start_mavik(program_path, env, started, log)
        found = wait_for("the icon file to be looked up",
                         lambda: looked_up(log, "pasdeconnexion.ico"))
        if found != os.path.join(shared, "pasdeconnexion.ico"):
            fail("the icon file was looked for at " + found)
        # Had it failed to load, its error box would be up by now.
        xclient.run(["xdotool", "sleep", "1"], env=env, check=True)
        boxes = [w for w in xdesktop.mavik_top_levels(env) if w["name"] == "Mavik" and w["h"] > 50]
        if boxes:
            fail("an error box is shown: %r" % boxes)
        if program.poll() is not None:
            fail("the installed mavik exited with %d" % program.returncode)
    finally:
        stop_all(started, 10)


def check_package(build, work):
    run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", work])
    packages = glob.glob(os.path.join(work, "mavik_*.deb"))
    if len(packages) != 1:
        fail("cpack made %r" % packages)
    listing = run(["dpkg-deb", "--contents", packages[0]]).stdout
    files = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
    for path in LAYOUT:
        if "/usr/" + path not in files:
            fail("the package lacks /usr/%s:\n%s" % (path, listing))
    fields = run(["dpkg-deb", "--field", packages[0], "Depends"]).stdout
    for library in ("libqt6widgets6", "libqt6network6", "libqt6keychain1", "qt6-qpa-plugins"):
        if library not in fields:
            fail("Depends lacks %s: %s" % (library, fields))
    verdict = subprocess.run(["lintian", "--tag-display-limit", "0", packages[0]],
                             capture_output=True, text=True)
    print(verdict.stdout, end="")
    errors = [line for line in verdict.stdout.splitlines() if line.startswith("E:")]
    if verdict.returncode != 0 or errors:
        fail("lintian: status %d\n%s%s" % (verdict.returncode, verdict.stdout, verdict.stderr))


def main():
    build, demo_dovecot, mailbox, artifacts = sys.argv[1:5]
    require_tools(("Xvfb", "trayer", "xdotool", "xwininfo", "desktop-file-validate",
                   "appstreamcli", "man", "cpack", "dpkg-deb", "lintian"))
    os.makedirs(artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="mavik-install-")
    try:
        prefix = os.path.join(work, "prefix")
        check_installed(build, prefix)
        check_running(prefix, demo_dovecot, mailbox, artifacts, os.path.join(work, "home"))
        check_package(build, os.path.join(work, "package"))
        print("PASS")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
