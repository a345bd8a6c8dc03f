"""X clients of the desktop tests on their private Xvfb display.

On a loaded machine Xvfb now and then drops a new connection during its set-up
(seen with 2 cores, about one connection in a hundred when clients follow each
other closely). A client that could not open the display has done nothing, so
it is run again; any other failure is the caller's.
"""
import re
import subprocess
import sys
import time

ATTEMPTS = 20
NO_DISPLAY = re.compile(r"(?i)(can't|cannot|unable to|could not) (open|connect to) (the )?"
                        r"(display|x server)")


def _said(output):
    if isinstance(output, bytes):
        return output.decode(errors="replace")
    return output or ""


def run(args, check=False, **kwargs):
    """subprocess.run for a short X client; run again while it could not open the display."""
    captured = kwargs.get("capture_output") or "stderr" in kwargs
    if not captured:
        kwargs["stderr"] = subprocess.PIPE
    for _ in range(ATTEMPTS):
        proc = subprocess.run(args, **kwargs)
        if proc.returncode == 0 or not NO_DISPLAY.search(_said(proc.stderr)):
            break
        time.sleep(0.1)
    if not captured and proc.stderr:
        print(_said(proc.stderr), end="", file=sys.stderr)
    if check:
        proc.check_returncode()
    return proc


def start(args, log, ready, deadline=20.0, **kwargs):
    """Starts a long-running X client with its output appended to the open file log and
    waits (at most deadline seconds) until ready() holds. Returns the process: running,
    or ended for a reason of its own for the caller to report. A client that ended
    because it could not open the display is started again."""
    end = time.monotonic() + deadline
    while True:
        log.flush()
        offset = log.tell()
        proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, **kwargs)
        while proc.poll() is None and time.monotonic() < end and not ready():
            time.sleep(0.1)
        if proc.poll() is None or time.monotonic() >= end:
            return proc
        with open(log.name, "rb") as written:
            written.seek(offset)
            if not NO_DISPLAY.search(_said(written.read())):
                return proc
