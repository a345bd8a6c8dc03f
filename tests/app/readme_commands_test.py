#!/usr/bin/env python3
"""The README's first commands, in the README's order, on a fresh clone.

A new user starts with scripts/run, then installs the program and makes the
Debian package with the commands the README gives for that. This test copies
the files of the source tree that git lists (tracked, and new ones that are
not ignored: what a clone of this tree holds, without build/ or .cache/) into
a throwaway folder and runs there, one after the other:

  - the README's "scripts/run" line with --version added, so that the program
    it starts prints its version and ends at once (no display needed);
  - the README's install line and package line as written, with HOME in the
    throwaway folder (the install prefix is ~/.local).

Each must succeed. scripts/test and scripts/demo are left out: the whole test
suite and a desktop session are not what is checked here, and scripts/demo
builds the program through the same target as scripts/run.

The clone is built from scratch, as a new user's is (scripts/run configures
build/ without tests and builds the program only: under a minute with 6 jobs,
which MAVIK_JOBS changes). The output of each command is kept in ARTIFACT_DIR.

Usage: readme_commands_test.py SOURCE_DIR ARTIFACT_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Each command's deadline: the run line builds everything the program links.
COMMAND_DEADLINE = 600


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def readme_commands(readme):
    """The README's indented command lines, comments removed, in order."""
    commands = []
    with open(readme, encoding="utf-8") as f:
        for line in f:
            if line.startswith("    ") and line.strip():
                commands.append(line.split("#", 1)[0].strip())
    return commands


def clone(source, target):
    """Copies the files git lists in source (as they are in the work tree)."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True, check=True).stdout
    for name in listed.decode().split("\0"):
        path = os.path.join(source, name)
        if not name or not os.path.lexists(path):
            continue  # removed from the work tree, not yet from the index
        os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
        shutil.copy2(path, os.path.join(target, name), follow_symlinks=False)


def main():
    source, artifacts = sys.argv[1:3]
    os.makedirs(artifacts, exist_ok=True)
    commands = readme_commands(os.path.join(source, "README.md"))
    steps = []
    for wanted in ("scripts/run", "cmake --install build", "cpack -G DEB"):
        found = [c for c in commands if wanted in c]
        if len(found) != 1:
            fail("the README's command lines hold %r %d times: %r" % (wanted, len(found), commands))
        steps.append(found[0])
    # The README's order: the program first, then installing, then the package.
    if [commands.index(step) for step in steps] != sorted(commands.index(step) for step in steps):
        fail("the README's commands are not in the order run, install, package: %r" % commands)
    if steps[0] != "scripts/run":
        fail("the README runs %r" % steps[0])
    steps[0] += " --version"

    work = tempfile.mkdtemp(prefix="mavik-readme-")
    try:
        tree = os.path.join(work, "mavik")
        home = os.path.join(work, "home")
        os.makedirs(home)
        clone(source, tree)
        if os.path.exists(os.path.join(tree, "build")):
            fail("the clone has a build folder already")
        env = dict(os.environ, HOME=home)
        env.setdefault("MAVIK_JOBS", str(min(6, os.cpu_count() or 1)))
        outputs = []
        for number, step in enumerate(steps, 1):
            try:
                proc = subprocess.run(["bash", "-c", step], cwd=tree, env=env, capture_output=True,
                                      text=True, timeout=COMMAND_DEADLINE)
            except subprocess.TimeoutExpired:
                fail("%r did not end within %d s" % (step, COMMAND_DEADLINE))
            with open(os.path.join(artifacts, "%d-%s.log" % (number, re.sub(r"\W+", "-", step).strip("-"))),
                      "w") as log:
                log.write("$ %s\n%s\n--- standard error:\n%s" % (step, proc.stdout, proc.stderr))
            if proc.returncode != 0:
                fail("%r: status %d\n%s%s" % (step, proc.returncode, proc.stdout[-4000:], proc.stderr[-4000:]))
            outputs.append(proc.stdout)

        if outputs[0].splitlines()[-1:] != ["Mavik 1.0, notificateur de courrier POP3"]:
            fail("scripts/run --version did not end with the version:\n" + outputs[0][-2000:])
        prefix = os.path.join(home, ".local")
        # What the build makes besides the program, which the install takes.
        for path in ("bin/mavik", "share/man/man1/mavik.1.gz", "share/man/fr/man1/mavik.1.gz",
                     "share/doc/mavik/changelog.gz", "share/mavik/mavik.html"):
            if not os.path.isfile(os.path.join(prefix, path)):
                fail("the install left out %s" % path)
        if not os.path.isfile(os.path.join(tree, "build", "mavik_1.0_amd64.deb")):
            fail("no build/mavik_1.0_amd64.deb, as the README says:\n" + outputs[2])
        print("PASS")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
