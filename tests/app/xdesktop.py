"""The desktop of the desktop tests: a private Xvfb display, the trayer panel as
tray host, the mavik program on it, and what can be read of its windows.

A test that wants the windows listed when it fails sets DIAGNOSE_ENV to the
display's environment.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unicodedata

import xclient

WINDOW_LINE = re.compile(
    r'^(?P<indent>\s*)(?P<id>0x[0-9a-f]+) (?:"(?P<name>.*?)"|\(has no name\)): '
    r'\((?P<cls>.*?)\)\s+(?P<w>\d+)x(?P<h>\d+)\+-?\d+\+-?\d+\s+\+(?P<x>-?\d+)\+(?P<y>-?\d+)')

DIAGNOSE_ENV = {}


def fail(message):
    """Reports the failure (and the windows, with DIAGNOSE_ENV set) and ends the test."""
    print("FAIL: " + message, file=sys.stderr)
    if DIAGNOSE_ENV:
        print("windows:", file=sys.stderr)
        for win in windows(DIAGNOSE_ENV):
            print("  %r" % win, file=sys.stderr)
    sys.exit(1)


def wait_for(what, probe, deadline):
    """probe()'s first true result within deadline seconds; fails the test after that."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        found = probe()
        if found:
            return found
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def require_tools(tools):
    for tool in tools:
        if not shutil.which(tool):
            fail(tool + " is missing (scripts/test-packages.txt lists its package)")


def start_display(started, screen):
    """Starts Xvfb with one screen of that geometry ("800x600x24"), appends it to started
    and returns its display name (":N")."""
    read_end, write_end = os.pipe()
    # -noreset: a program started right after the last one ended must not
    # meet the server while it resets.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen,
                             "-nolisten", "tcp", "-noreset"], pass_fds=[write_end],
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


def desktop_env(display, home):
    """The environment of the programs on the display: the caller's, less its session bus
    and Wayland, with home (and its runtime and config folders) as theirs. No session bus
    (and none started for the display): no credential store of anyone's is reached."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "WAYLAND_"))}
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime, mode=0o700)
    env.update(DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=runtime,
               XDG_CONFIG_HOME=os.path.join(home, "config"), QT_QPA_PLATFORM="xcb",
               DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(home, "no-bus"))
    return env


def stop_all(started, timeout):
    """Ends the started processes that still run, last started first."""
    for proc in reversed(started):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def windows(env):
    """Every window of the display: dicts with depth, id, name, class, geometry."""
    # A window that goes away while xwininfo walks the tree (a tool tip, a
    # menu) ends the listing with an X error (BadWindow, BadDrawable and the
    # like, whichever request met it first): the listing is taken again.
    end = time.monotonic() + 10
    while True:
        proc = xclient.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True)
        if proc.returncode == 0 or time.monotonic() > end:
            break
    proc.check_returncode()
    out = proc.stdout
    result = []
    for line in out.splitlines():
        m = WINDOW_LINE.match(line)
        if m:
            result.append(dict(depth=len(m["indent"]), id=m["id"], name=m["name"] or "",
                               cls=m["cls"], w=int(m["w"]), h=int(m["h"]), x=int(m["x"]),
                               y=int(m["y"])))
    return result


def mavik_top_levels(env):
    """Mavik's top-level windows, mapped or not, in the display's order."""
    found = windows(env)
    top = min(w["depth"] for w in found)
    return [win for win in found if win["depth"] == top and '"mavik"' in win["cls"]]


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


def start_dovecot(demo_dovecot, mailbox, home, log, started, others=(), flags=()):
    """Starts the throwaway Dovecot of tests/app/demo on mailbox for the user
    alice with a new password, and for each (user, password) of others, its
    output to log (a path, or an open file shared with other output); returns
    (address, port, password) once it answers, or fails the test."""
    if isinstance(log, str):
        log = open(log, "w")
    ready = os.path.join(home, "dovecot.ready")
    password = os.urandom(9).hex()
    users = ["alice", password]
    for user, secret in others:
        users += [user, secret]
    server = subprocess.Popen([demo_dovecot] + list(flags) + [mailbox, ready] + users, stdout=log,
                              stderr=subprocess.STDOUT)
    started.append(server)
    wait_for("Dovecot", lambda: os.path.exists(ready) or server.poll() is not None, 60)
    if server.poll() is not None:
        fail("Dovecot did not start (see %s)" % os.path.basename(log.name))
    address, port = open(ready).read().split()
    return address, port, password


def start_panel(env, started, log, tint):
    """Starts trayer at the top right with that background colour ("0xb0c4de"), its
    output in the open file log; appends it to started and returns it."""
    panel = xclient.start(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                           "request", "--height", "24", "--transparent", "false",
                           "--tint", tint], log,
                          lambda: any('"trayer"' in w["cls"] for w in windows(env)), env=env)
    started.append(panel)
    return panel


def start_mavik(mavik, env, started, log):
    """Starts the program, its output in the open file log, and waits until it is connected
    to the display (Qt's selection owner window exists); appends it to started and
    returns it."""
    program = xclient.start([mavik], log, lambda: any(
        "Qt Selection Owner for mavik" in w["name"] for w in windows(env)), env=env)
    started.append(program)
    return program


def capture(env, window_id):
    """(width, height, rgb bytes) of a window, from a PPM capture."""
    ppm = xclient.run(["import", "-window", window_id, "-depth", "8", "ppm:-"], env=env,
                      capture_output=True, check=True).stdout
    fields = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", ppm)
    if not fields or fields[3] != b"255":
        fail("unexpected capture format")
    return int(fields[1]), int(fields[2]), ppm[fields.end():]


def pixels(env, window_id):
    """The pixels of a window as (r, g, b) triples."""
    _, _, data = capture(env, window_id)
    return [(data[i], data[i + 1], data[i + 2]) for i in range(0, len(data) - 2, 3)]


def screenshot(env, artifacts, name):
    """The whole screen into artifacts/name; returns its path."""
    path = os.path.join(artifacts, name)
    xclient.run(["import", "-window", "root", path], env=env, check=True)
    return path


# The ways a capture is prepared for tesseract: filter, enlargement, and
# whether grey (disabled) text is made black. Each reads some lines more
# reliably than the others (a "10 h" read as "10h", a highlighted row).
OCR_VARIANTS = (("Lanczos", "400%", False, True), ("Point", "400%", False, False),
                ("Lanczos", "300%", False, False), ("Lanczos", "400%", True, False),
                ("Lanczos", "300%", True, False))


def viewable(env, window_id):
    """True while the window exists and is shown."""
    proc = xclient.run(["xwininfo", "-id", window_id], env=env, capture_output=True, text=True)
    return proc.returncode == 0 and "IsViewable" in proc.stdout


def words(line):
    """A line as the words it shows, one space between them; a typographic
    apostrophe counts as the plain one (tesseract does not tell them apart)."""
    line = unicodedata.normalize("NFC", line).replace("\u2019", "'").replace("\u2018", "'")
    return " ".join(line.split())


def ocr_readings(env, window_id, artifacts, name, crop_right=0):
    """The window's text as each OCR variant reads it: a list of line lists."""
    raw = os.path.join(artifacts, name + ".png")
    # import waits for a window that is not shown any more.
    try:
        xclient.run(["import", "-window", window_id, raw], env=env, check=True, timeout=10)
    except subprocess.TimeoutExpired:
        fail("the window %s could not be captured" % window_id)
    readings = []
    for index, (filt, size, black, sharpen) in enumerate(OCR_VARIANTS):
        big = os.path.join(artifacts, "%s-%d.png" % (name, index))
        args = ["convert", raw]
        if crop_right:
            args += ["-gravity", "East", "-chop", "%dx0" % crop_right, "+gravity"]
        args += ["-colorspace", "Gray", "-filter", filt, "-resize", size]
        if sharpen:
            args += ["-sharpen", "0x1"]
        if black:
            args += ["-threshold", "85%"]
        subprocess.run(args + [big], check=True)
        out = subprocess.run(["tesseract", big, "stdout", "-l", "fra", "--psm", "6"],
                             capture_output=True, text=True, check=True).stdout
        readings.append([words(l) for l in out.splitlines() if l.strip()])
    with open(os.path.join(artifacts, name + ".txt"), "w") as f:
        for lines in readings:
            f.write("\n".join(lines) + "\n--\n")
    return readings


def read_exactly(env, what, window_id, expected, artifacts, name, deadline, crop_right=0):
    """Waits (at most deadline seconds, capturing again while the window is still
    being drawn) until the window shows exactly the expected lines: as many lines,
    and each line read word for word by at least one OCR variant that reads that
    many lines. Fails the test with what was read otherwise."""
    expected = [words(l) for l in expected]
    end = time.monotonic() + deadline
    readings = []
    while True:
        if not viewable(env, window_id):
            fail("%s: expected exactly %r, the window closed after reading %r" % (what, expected, readings))
        readings = ocr_readings(env, window_id, artifacts, name, crop_right)
        whole = [lines for lines in readings if len(lines) == len(expected)]
        missing = [e for i, e in enumerate(expected) if not any(lines[i] == e for lines in whole)]
        if whole and not missing:
            print("%s: read exactly %r" % (what, expected))
            return
        if time.monotonic() > end:
            fail("%s: expected exactly %r, read %r" % (what, expected, readings))


def tray_item(report):
    """Mavik's item as the tests' tray host (sni_host.py) last wrote it to
    its report, or None while the report is unreadable or the tray holds
    another number of items than one."""
    try:
        with open(report) as f:
            items = json.load(f)["items"]
    except (OSError, ValueError):
        return None
    return items[0] if len(items) == 1 else None
